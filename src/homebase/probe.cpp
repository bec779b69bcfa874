// Is something listening, and is it a home base that takes our token?
#include <chrono>
#include <string>
#include <string_view>

#include "homebase/homebase.h"

namespace quillon {

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t first_fallback_port = 8789;
constexpr std::uint16_t last_fallback_port = 8799;

constexpr auto listen_check_timeout = 400ms;
constexpr auto health_connect_timeout = 600ms;
constexpr auto health_receive_timeout = 3000ms;
// One read only: a status line that arrives in pieces counts as unhealthy.
constexpr std::size_t health_reply_limit = 64;
constexpr std::string_view healthy_reply_prefix = "HTTP/1.1 200";

bool standard_port_is_healthy(std::string_view token) {
    auto socket = os::connect_loopback(standard_port, health_connect_timeout);
    if (!socket) return false;
    os::set_receive_timeout(*socket, health_receive_timeout);
    if (!os::send_all(*socket, health_request(token))) return false;
    return read_health_answer(*socket);
}

}  // namespace

std::string health_request(std::string_view token) {
    std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:";
    request += std::to_string(standard_port);
    request += "\r\nAuthorization: Bearer ";
    request += token;
    request += "\r\nConnection: close\r\n\r\n";
    return request;
}

bool read_health_answer(os::Socket& socket) {
    return os::receive_once(socket, health_reply_limit).starts_with(healthy_reply_prefix);
}

bool port_in_use(std::uint16_t port) { return os::connect_loopback(port, listen_check_timeout).has_value(); }

PortChoice choose_port(const os::Path& data_dir) {
    if (!port_in_use(standard_port)) return {standard_port, true};
    // An empty token would tell us nothing, so nothing is sent to whoever
    // holds the port. Nor is the token sent when another user of this
    // computer holds it: they could use it on our home base.
    std::string token = read_token(data_dir);
    if (!token.empty() && os::loopback_listener_is_ours(standard_port) && standard_port_is_healthy(token))
        return {standard_port, false};
    // Fallback ports are only checked for a listener: whatever listens there
    // is never asked anything, let alone reused.
    for (std::uint16_t port = first_fallback_port; port <= last_fallback_port; ++port) {
        if (!port_in_use(port)) return {port, true};
    }
    return {last_fallback_port, true};
}

}  // namespace quillon
