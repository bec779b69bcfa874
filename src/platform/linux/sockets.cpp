// Linux: loopback connections to the home base, and whether the listener on
// a port belongs to this user (read from /proc/net/tcp and tcp6, parsed in
// listener_table.cpp).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/listener_table.h"
#include "platform/os.h"

namespace quillon::os {

namespace {

// Carries one TCP exchange with a port on this machine and checks who listens there.
// connect_loopback yields a blocking socket, whose reads set_receive_timeout can bound before
// send_all and receive_once move the bytes. The Socket owns its descriptor and closes it when
// destroyed. The ownership check is independent of these calls: it opens no connection and
// compares the listeners' user ids with the effective one.
int fd_of(const Socket& socket) { return static_cast<int>(socket.native()); }

}  // namespace

Socket::Socket(Socket&& other) noexcept : native_(other.native_) { other.native_ = -1; }

// The swap leaves the old descriptor in `other`, whose destructor closes it.
Socket& Socket::operator=(Socket&& other) noexcept {
    std::swap(native_, other.native_);
    return *this;
}

Socket::~Socket() {
    if (native_ != -1) ::close(fd_of(*this));
}

std::optional<Socket> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    // Non-blocking, so that connect returns at once and the poll below can keep to the timeout.
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int fd = fd_of(socket);
    if (fd < 0) return std::nullopt;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return std::nullopt;
        // Fixed once: a poll restarted after a signal waits only for what is left.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        pollfd waiting{fd, POLLOUT, 0};
        int ready;
        do {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Clamped at 0, because poll takes a negative timeout as waiting forever.
            ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return std::nullopt;
        // A failed connect also ends the poll; only SO_ERROR tells it from a successful one.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return std::nullopt;
    }
    // Blocking again: send_all and receive_once take EAGAIN for a failure.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
    return socket;
}

bool set_receive_timeout(Socket& socket, std::chrono::milliseconds timeout) {
    timeval value{};
    // 1500 ms becomes 1 s and 500000 µs; zero means no timeout at all.
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    return ::setsockopt(fd_of(socket), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

bool send_all(Socket& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // With MSG_NOSIGNAL, a peer that has gone gives an error here instead of a SIGPIPE.
        ssize_t sent = ::send(fd_of(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// An empty result stands for end of stream, error and timeout alike.
std::string receive_once(Socket& socket, std::size_t max_bytes) {
    std::string buffer(max_bytes, '\0');
    ssize_t received;
    do {
        received = ::recv(fd_of(socket), buffer.data(), buffer.size(), 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) return {};
    buffer.resize(static_cast<std::size_t>(received));
    return buffer;
}

bool loopback_listener_is_ours(std::uint16_t port) {
    auto ipv4 = read_file("/proc/net/tcp");
    auto owners = ipv4 ? proc_net_loopback_listeners(*ipv4, false, port) : std::nullopt;
    if (!owners) return false;
    // Without IPv6 there is no tcp6 table, and no IPv6 listener either.
    auto ipv6 = read_file("/proc/net/tcp6");
    std::error_code error;
    // A table that exists but cannot be read may hide a listener, so the answer is no.
    if (!ipv6 && std::filesystem::exists("/proc/net/tcp6", error)) return false;
    if (ipv6) {
        auto owners6 = proc_net_loopback_listeners(*ipv6, true, port);
        if (!owners6) return false;
        owners->insert(owners->end(), owners6->begin(), owners6->end());
    }
    // all_of holds for an empty list, hence the first test. Owners 1000 and 0 under user 1000 give
    // false.
    return !owners->empty() &&
           std::all_of(owners->begin(), owners->end(), [](std::uint32_t uid) { return uid == ::geteuid(); });
}

}  // namespace quillon::os
