// Windows: loopback connections to the home base over Winsock, and whether
// the listener on a port runs as this user (the TCP tables with their owning
// processes, parsed in listener_table.cpp, and each owner's token).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "platform/listener_table.h"
#include "platform/windows/os_internal.h"

namespace quillon::os {

namespace {

// Starts Winsock once for the process, whichever thread comes first. The result is remembered, so
// after a failed start every later connect_loopback gives nullopt without trying again.
bool winsock_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        WSADATA data;
        ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ready;
}

SOCKET as_socket(std::intptr_t native) { return static_cast<SOCKET>(native); }

bool set_blocking(SOCKET socket, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    return ioctlsocket(socket, static_cast<long>(FIONBIO), &non_blocking) == 0;
}

// Waits until a non-blocking connect has finished; true when it succeeded.
bool finish_connect(SOCKET socket, std::chrono::milliseconds timeout) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    const auto count = std::max<std::int64_t>(timeout.count(), 0);
    // Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. A negative
    // timeout counts as zero and only checks the present state.
    timeval limit{static_cast<long>(count / 1000), static_cast<long>(count % 1000 * 1000)};
    // Winsock ignores the first argument. Zero means the time ran out, and a negative result is an
    // error.
    if (select(0, nullptr, &writable, &failed, &limit) <= 0) return false;
    // Winsock reports a failed connect through the exception set, not the writable one.
    if (FD_ISSET(socket, &failed)) return false;
    int error = 0;
    int length = sizeof(error);
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        return false;
    }
    return error == 0;
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : native_(other.native_) { other.native_ = -1; }
Socket& Socket::operator=(Socket&& other) noexcept {
    std::swap(native_, other.native_);
    return *this;
}
Socket::~Socket() {
    // -1 marks a socket that was moved from; it is also the value of INVALID_SOCKET.
    if (native_ != -1) closesocket(as_socket(native_));
}

// Connects in non-blocking mode so that the timeout can be kept, then switches back, since
// send_all and receive_once count on a blocking socket.
std::optional<Socket> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    if (!winsock_ready()) return std::nullopt;
    const SOCKET raw =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (raw == INVALID_SOCKET) return std::nullopt;
    // From here on the Socket owns the handle, so each early return below closes it.
    Socket socket(static_cast<std::intptr_t>(raw));
    if (!set_blocking(raw, false)) return std::nullopt;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // WSAEWOULDBLOCK only says that the connect is under way; any other error is final.
        if (WSAGetLastError() != WSAEWOULDBLOCK) return std::nullopt;
        if (!finish_connect(raw, timeout)) return std::nullopt;
    }
    if (!set_blocking(raw, true)) return std::nullopt;
    return socket;
}

bool set_receive_timeout(Socket& socket, std::chrono::milliseconds timeout) {
    // Zero means no time limit to Winsock. The upper bound keeps a huge value from wrapping:
    // 4294967297 ms would otherwise become 1 ms.
    const DWORD milliseconds = static_cast<DWORD>(std::clamp<std::int64_t>(timeout.count(), 0, MAXDWORD));
    return setsockopt(as_socket(socket.native()), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds),
                      sizeof(milliseconds)) == 0;
}

bool send_all(Socket& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // send takes an int length, so more than INT_MAX bytes go out in several calls.
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
        const int sent = send(as_socket(socket.native()), bytes.data(), chunk, 0);
        if (sent == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEINTR) continue;
            // Earlier rounds may already have sent part of the bytes, so after false the stream
            // cannot be resumed from the start.
            return false;
        }
        if (sent == 0) return false;
        // A send may take fewer bytes than offered: if 600 of 1000 were sent, the next round
        // offers the remaining 400.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string receive_once(Socket& socket, std::size_t max_bytes) {
    std::string buffer(std::min<std::size_t>(max_bytes, INT_MAX), '\0');
    const int got = recv(as_socket(socket.native()), buffer.data(), static_cast<int>(buffer.size()), 0);
    // A closed connection, an error and a receive timeout all give an empty string; the caller
    // cannot tell them apart.
    if (got <= 0) return {};
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
}

namespace {

// This process's TOKEN_USER, or another's; empty when its token may not be
// read.
std::vector<BYTE> token_user(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    // This call only asks for the size. TOKEN_USER is followed by the SID it points to, so the
    // size is not fixed.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
    CloseHandle(token);
    return user;
}

// The SID lies inside `user`, which must not be empty and must outlive the returned pointer.
PSID user_sid(std::vector<BYTE>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

bool process_runs_as(DWORD pid, PSID sid) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // A process that cannot be opened counts as not running as this user.
    if (process == nullptr) return false;
    std::vector<BYTE> user = token_user(process);
    CloseHandle(process);
    return !user.empty() && EqualSid(user_sid(user), sid);
}

// The TCP listeners of one address family with their owning processes;
// empty when the table cannot be had.
std::vector<BYTE> tcp_listener_table(ULONG family) {
    DWORD size = 0;
    std::vector<BYTE> table;
    // The table may grow between asking its size and reading it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        table.resize(size);
        // The first round passes no buffer and a size of zero, so it only learns the size. If the
        // table has grown by the next call, `size` holds the new need and the loop tries again.
        const DWORD result = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                                 TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (result == NO_ERROR) return table;
        if (result != ERROR_INSUFFICIENT_BUFFER) break;
    }
    return {};
}

// The processes listening on `port` for connections to 127.0.0.1; nullopt
// when a table cannot be had.
std::optional<std::vector<std::uint32_t>> loopback_listener_pids(std::uint16_t port) {
    std::vector<BYTE> ipv4 = tcp_listener_table(AF_INET);
    std::vector<BYTE> ipv6 = tcp_listener_table(AF_INET6);
    auto pids = tcp_table_loopback_listeners(ipv4, false, port);
    auto pids6 = tcp_table_loopback_listeners(ipv6, true, port);
    if (!pids || !pids6) return std::nullopt;
    pids->insert(pids->end(), pids6->begin(), pids6->end());
    return pids;
}

}  // namespace

bool loopback_listener_is_ours(std::uint16_t port) {
    auto pids = loopback_listener_pids(port);
    std::vector<BYTE> us = token_user(GetCurrentProcess());
    // The check for an empty list is needed because all_of is true for no elements, which would
    // turn "nobody listens" into a yes.
    if (!pids || pids->empty() || us.empty()) return false;
    // Several processes can share a port, and any of them might take the connection, so every one
    // must run as this user.
    return std::all_of(pids->begin(), pids->end(), [&](DWORD pid) { return process_runs_as(pid, user_sid(us)); });
}

}  // namespace quillon::os
