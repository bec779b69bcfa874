// A tiny TCP server on 127.0.0.1 for the tests and the stand-in home base,
// written on the OS sockets directly so that it shares no code with the
// socket layer under test.
//
// It handles one connection at a time on its own thread and records what
// each connection sent. Without a reply it reads until the client closes,
// so it is a busy port, or a server that accepts and never answers. With a
// reply it reads the request head (up to the blank line), sends the reply
// piece by piece with `gap` between pieces, ends its side of the connection
// and waits for the client to close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quillon::test {

// Wine 8 keeps every Winsock socket inside wineserver, so its TCP tables name
// no owning process and no listener is known to be ours: the shell then
// never sends its token and never reuses a home base.
inline bool listener_owners_known() {
#ifdef _WIN32
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
#else
    return true;
#endif
}

class LoopbackServer {
public:
    // `bound` runs between bind and listen: what it does is done before
    // anyone can connect.
    explicit LoopbackServer(std::uint16_t port, std::vector<std::string> reply = {},
                            std::chrono::milliseconds gap = std::chrono::milliseconds(0),
                            const std::function<void()>& bound = {})
        : reply_(std::move(reply)), gap_(gap) {
#ifdef _WIN32
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (listener_ == invalid_socket) return;
#ifndef _WIN32
        // Lets a test take a port back while old connections linger in
        // TIME_WAIT, as Node's servers do. (On Windows it would let two
        // listeners share a port.)
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool is_bound = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (is_bound && bound) bound();
        if (!is_bound || listen(listener_, 64) != 0) {
            close_socket(listener_);
            listener_ = invalid_socket;
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }

    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool listening() const { return listener_ != invalid_socket; }

    // Ends the server thread and closes the port.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ != invalid_socket) close_socket(listener_);
        listener_ = invalid_socket;
    }

    // What each accepted connection sent, in the order of acceptance.
    std::vector<std::string> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        return received_.size();
    }

private:
#ifdef _WIN32
    using NativeSocket = SOCKET;
    static constexpr NativeSocket invalid_socket = INVALID_SOCKET;
    static void close_socket(NativeSocket s) { closesocket(s); }
#else
    using NativeSocket = int;
    static constexpr NativeSocket invalid_socket = -1;
    static void close_socket(NativeSocket s) { close(s); }
#endif

    // Waits up to 50 ms for `s` to become readable.
    static bool readable(NativeSocket s) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval wait{0, 50'000};
        return select(static_cast<int>(s + 1), &set, nullptr, nullptr, &wait) > 0;
    }

    // Reads what is there into the connection's record; false at the end of
    // the stream or on an error.
    bool read_some(NativeSocket s, std::size_t index) {
        char buffer[4096];
        auto n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        std::lock_guard lock(mutex_);
        received_[index].append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    bool head_complete(std::size_t index) const {
        std::lock_guard lock(mutex_);
        return received_[index].find("\r\n\r\n") != std::string::npos;
    }

    void send_piece(NativeSocket s, const std::string& piece) {
#ifdef _WIN32
        send(s, piece.data(), static_cast<int>(piece.size()), 0);
#else
        send(s, piece.data(), piece.size(), MSG_NOSIGNAL);
#endif
    }

    void serve_connection(NativeSocket s, std::size_t index) {
        bool open = true;
        if (!reply_.empty()) {
            while (open && !stopping_ && !head_complete(index)) {
                if (readable(s)) open = read_some(s, index);
            }
            if (open && !stopping_) {
                int on = 1;
                setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
                for (std::size_t i = 0; i < reply_.size(); ++i) {
                    if (i > 0) std::this_thread::sleep_for(gap_);
                    send_piece(s, reply_[i]);
                }
#ifdef _WIN32
                shutdown(s, SD_SEND);
#else
                shutdown(s, SHUT_WR);
#endif
            }
        }
        while (open && !stopping_) {
            if (readable(s)) open = read_some(s, index);
        }
        close_socket(s);
    }

    // Accepts the next connection and opens its record.
    NativeSocket accept_next(std::size_t& index) {
        NativeSocket s = accept(listener_, nullptr, nullptr);
        if (s == invalid_socket) return s;
        std::lock_guard lock(mutex_);
        index = received_.size();
        received_.emplace_back();
        return s;
    }

    void serve() {
        std::size_t index = 0;
        while (!stopping_) {
            if (!readable(listener_)) continue;
            NativeSocket s = accept_next(index);
            if (s != invalid_socket) serve_connection(s, index);
        }
        // Connections made but not yet accepted count too: what they sent is
        // read for up to a second each.
        while (readable(listener_)) {
            NativeSocket s = accept_next(index);
            if (s == invalid_socket) break;
            for (int wait = 0; wait < 20; ++wait) {
                if (readable(s) && !read_some(s, index)) break;
            }
            close_socket(s);
        }
    }

    const std::vector<std::string> reply_;
    const std::chrono::milliseconds gap_;
    NativeSocket listener_ = invalid_socket;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

}  // namespace quillon::test
