// The listening check and the choice of port, against real listeners on
// 127.0.0.1:8788-8799 (run in a private network namespace).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/loopback_server.h"
#include "core/test_support.h"
#include "homebase/homebase.h"
#include "platform/os.h"

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#endif

namespace {

using namespace std::chrono_literals;
using quillon::test::listener_owners_known;
using quillon::test::LoopbackServer;
using Pieces = std::vector<std::string>;

constexpr const char* expected_request =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8788\r\nAuthorization: Bearer t0k-EN_1\r\n"
    "Connection: close\r\n\r\n";

// A default Listener, as busy() gets it for 8789-8799, keeps its port taken without answering.
// Cases that need an answer give the pieces to send.
struct Listener {
    Pieces reply;  // empty: accepts and never answers
    // Pause between two pieces. It has to outlast the reader's first read, or both pieces would be
    // seen as one.
    std::chrono::milliseconds gap = 0ms;
};

// One row of the table: what listens and which token is stored, then the result and the traffic
// expected from choose_port. port and launch hold for a system that can name a listener's owner;
// the loop below adjusts them for one that cannot.
struct PortCase {
    const char* name;
    std::map<std::uint16_t, Listener> listeners;
    const char* token;  // written to .token when not empty
    std::uint16_t port;
    bool launch;
    // Whether 8788 must have received exactly the health request (true) or
    // not one byte (false).
    bool health_request_sent;
};

// Both ends are included, so 8789 to 8799 gives eleven entries. last must stay below 65535: the
// 16-bit counter would wrap to 0 there and the loop would not end.
std::map<std::uint16_t, Listener> busy(std::uint16_t first, std::uint16_t last, Listener listener) {
    std::map<std::uint16_t, Listener> listeners;
    for (auto port = first; port <= last; ++port) listeners[port] = listener;
    return listeners;
}

const Listener ok_200{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}};
const Listener unauthorized_401{{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"}};

TEST(ChoosePort, DecidesFromWhatListensAndWhat8788Answers) {
    // With 8788 refusing the token and 8789-8799 taken, the scan finds no free port. The last row
    // expects it to settle on 8799 and still ask for a launch.
    auto all_busy = busy(8789, 8799, {});
    all_busy[8788] = unauthorized_401;
    const PortCase cases[] = {
        {"nothing on 8788", {}, "t0k-EN_1", 8788, true, false},
        {"healthy home base is reused", {{8788, ok_200}}, "t0k-EN_1", 8788, false, true},
        {"200 to anything counts as healthy", {{8788, {{"HTTP/1.1 200"}}}}, "t0k-EN_1", 8788, false, true},
        {"token refused", {{8788, unauthorized_401}}, "t0k-EN_1", 8789, true, true},
        {"HTTP/1.0 is not healthy", {{8788, {{"HTTP/1.0 200 OK\r\n\r\n"}}}}, "t0k-EN_1", 8789, true, true},
        {"closed without a reply", {{8788, {{""}}}}, "t0k-EN_1", 8789, true, true},
        // The status line arrives in two pieces: the one read sees 8 bytes.
        {"status line in pieces", {{8788, {{"HTTP/1.1", " 200 OK\r\n\r\n"}, 1000ms}}}, "t0k-EN_1", 8789, true, true},
        {"empty token sends nothing", {{8788, ok_200}}, "", 8789, true, false},
        {"fallback home base never probed", {{8788, unauthorized_401}, {8789, ok_200}}, "t0k-EN_1", 8790, true, true},
        {"every port busy", all_busy, "t0k-EN_1", 8799, true, true},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.name);
        quillon::test::TempDir dir;
        auto state = quillon::test::make_state(dir.path());
        // The file ends in a newline but expected_request has none after the token, so the match
        // below also shows that choose_port strips it. For an empty token no file is written here
        // at all.
        if (*c.token) quillon::test::write_text(state->data_dir / ".token", std::string(c.token) + "\n");
        std::map<std::uint16_t, std::unique_ptr<LoopbackServer>> servers;
        for (const auto& [port, listener] : c.listeners) {
            servers[port] = std::make_unique<LoopbackServer>(port, listener.reply, listener.gap);
            // A port that something else already holds would change the outcome of the scan, so
            // the case ends here instead of failing later with a misleading result.
            ASSERT_TRUE(servers[port]->listening()) << port;
        }
        auto [chosen, launch] = quillon::choose_port(state->data_dir);

        // A listener of unknown owner is treated as unhealthy: nothing is
        // sent and the scan decides (the reused cases have 8789 free).
        bool owner_known = listener_owners_known();
        // Only rows that expect reuse change when the owner is unknown: "healthy home base is
        // reused" goes from 8788 without a launch to 8789 with one. Rows that already expect a
        // launch keep their port.
        EXPECT_EQ(chosen, owner_known || c.launch ? c.port : 8789);
        EXPECT_EQ(launch, c.launch || !owner_known);
        for (auto& [port, server] : servers) {
            server->stop();
            // The listening check makes a connection of its own that carries no bytes, so joining
            // all connections leaves exactly the request, if one was sent.
            std::string bytes;
            for (const std::string& connection : server->received()) bytes += connection;
            // Other ports must stay silent even when they would answer well: in "fallback home
            // base never probed" 8789 offers a 200, yet it is only found busy and 8790 is chosen.
            if (port == 8788 && c.health_request_sent && owner_known)
                EXPECT_EQ(bytes, expected_request);
            else
                EXPECT_EQ(bytes, "") << "port " << port << " was sent something";
        }
    }
}

TEST(ChoosePort, GivesUpOnASilentServerAfterTheReceiveTimeout) {
    // With an unknown owner no request goes out, so there would be no reply to wait for and the
    // lower time bound would fail.
    if (!listener_owners_known()) GTEST_SKIP() << "the system does not tell whose listener it is";
    quillon::test::TempDir dir;
    auto state = quillon::test::make_state(dir.path());
    quillon::test::write_text(state->data_dir / ".token", "t0k-EN_1");
    LoopbackServer silent(8788);
    ASSERT_TRUE(silent.listening());

    auto start = std::chrono::steady_clock::now();
    auto choice = quillon::choose_port(state->data_dir);
    auto took = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(choice.launch);
    EXPECT_EQ(choice.port, 8789);
    // The lower bound shows that the reply was really awaited. The upper one is wide because it
    // only has to show that the wait ends, even on a slow machine.
    EXPECT_GE(took, 2900ms) << "did not wait for the reply";
    EXPECT_LT(took, 30s) << "did not give up";
    silent.stop();
    // An assertion, because the next line indexes the second entry.
    ASSERT_EQ(silent.received().size(), 2u);  // the listening check, then the request
    EXPECT_EQ(silent.received()[1], expected_request);
}

TEST(PortInUse, TellsAListenerFromAFreePort) {
    EXPECT_FALSE(quillon::port_in_use(8791));
    LoopbackServer server(8791);
    ASSERT_TRUE(server.listening());
    EXPECT_TRUE(quillon::port_in_use(8791));
    server.stop();
    EXPECT_FALSE(quillon::port_in_use(8791));
    // Three checks were made, but only the middle one met a running server, hence one connection.
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0], "") << "the listening check sends nothing";
}

// ---- Whose listener is it? ---------------------------------------------------

#ifdef _WIN32
using NativeSocket = SOCKET;
// SOCKET is unsigned, so failure is found by comparing with this value; a test for a negative
// number would never succeed.
constexpr NativeSocket no_socket = INVALID_SOCKET;
void close_native(NativeSocket s) { closesocket(s); }
#else
using NativeSocket = int;
constexpr NativeSocket no_socket = -1;
void close_native(NativeSocket s) { close(s); }
#endif

// A listening socket of this process on an ephemeral port. IPv6 sockets
// take IPv4 connections too (IPV6_V6ONLY off), as Node's do.
class OwnListener {
public:
    // Any failure leaves port_ at 0, which the test checks before it relies on the listener.
    OwnListener(int family, const char* address) {
#ifdef _WIN32
        WSADATA data;
        // Winsock has to be started before inet_pton and socket are used.
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        // Zeroed storage also leaves the port at 0, which makes bind pick a free one.
        sockaddr_storage storage{};
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
        socklen_t length = family == AF_INET ? sizeof *ipv4 : sizeof *ipv6;
        storage.ss_family = static_cast<decltype(storage.ss_family)>(family);
        if (inet_pton(family, address, family == AF_INET ? static_cast<void*>(&ipv4->sin_addr) : &ipv6->sin6_addr) != 1)
            return;
        socket_ = socket(family, SOCK_STREAM, IPPROTO_TCP);
        if (socket_ == no_socket) return;
        int off = 0;
        if (family == AF_INET6)
            setsockopt(socket_, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
        // getsockname comes last because the port is known only after bind; it overwrites storage
        // with the address actually in use.
        if (bind(socket_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(socket_, 4) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
            stop();
            return;
        }
        port_ = ntohs(family == AF_INET ? ipv4->sin_port : ipv6->sin6_port);
    }
    ~OwnListener() { stop(); }
    OwnListener(const OwnListener&) = delete;
    OwnListener& operator=(const OwnListener&) = delete;

    std::uint16_t port() const { return port_; }  // 0 when not listening
    // May be called repeatedly, so the destructor can follow an explicit stop. port_ keeps its
    // value, which lets the test ask about the same port after the socket is closed.
    void stop() {
        if (socket_ != no_socket) close_native(socket_);
        socket_ = no_socket;
    }

private:
    NativeSocket socket_ = no_socket;
    std::uint16_t port_ = 0;
};

TEST(LoopbackListenerIsOurs, OnlyForOurListenerThatTakes127001) {
    struct Case {
        int family;
        const char* address;
        bool ours;
    };
    const Case cases[] = {
        {AF_INET, "127.0.0.1", true},
        {AF_INET, "0.0.0.0", true},
        {AF_INET6, "::", true},
        {AF_INET6, "::ffff:127.0.0.1", true},
        // Ours, but a connection to 127.0.0.1 reaches someone else.
        {AF_INET6, "::1", false},
        {AF_INET, "127.0.0.2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        OwnListener listener(c.family, c.address);
        ASSERT_NE(listener.port(), 0) << "could not listen";
        // Where owners cannot be told, the answer must be false for every address, including those
        // that are ours.
        EXPECT_EQ(quillon::os::loopback_listener_is_ours(listener.port()), c.ours && listener_owners_known());
        listener.stop();
        EXPECT_FALSE(quillon::os::loopback_listener_is_ours(listener.port())) << "nothing listens any more";
    }
}

#ifndef _WIN32
// A listener of the user nobody, in a child process that drops root's
// rights: it answers "HTTP/1.1 200 OK" to any request and reports
// everything it received when it is stopped.
class ForeignListener {
public:
    explicit ForeignListener(std::uint16_t port) {
        // Child to parent: one 'L' once it listens, then, after the stop, all bytes it received.
        int report[2];
        int hold[2];  // the child runs until the parent closes its end
        if (pipe2(report, O_CLOEXEC) != 0) return;
        if (pipe2(hold, O_CLOEXEC) != 0) {
            close(report[0]);
            close(report[1]);
            return;
        }
        pid_ = fork();
        // The child leaves through _exit on every path, so it never returns into the test runner
        // or runs the parent's exit handlers and buffered output a second time.
        if (pid_ == 0) {
            close(report[0]);
            // If the child kept its copy of the write end, its read below would never see end of
            // file and it would not stop.
            close(hold[1]);
            constexpr uid_t nobody = 65534;
            // Groups go before the user id, because after setuid the process no longer has the
            // right to change them.
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
            LoopbackServer server(port, {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
            if (!server.listening()) _exit(3);
            char byte = 'L';
            if (write(report[1], &byte, 1) != 1) _exit(4);
            // Blocks until the parent closes hold_, which makes read return 0. Only an interrupted
            // read is repeated.
            while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
            }
            server.stop();
            std::string received;
            for (const std::string& connection : server.received()) received += connection;
            // A pipe may take fewer bytes than offered, so the part already written is cut off and
            // the rest tried again.
            for (std::string_view rest = received; !rest.empty();) {
                ssize_t written = write(report[1], rest.data(), rest.size());
                if (written <= 0) _exit(5);
                rest.remove_prefix(static_cast<std::size_t>(written));
            }
            _exit(0);
        }
        // With the parent's copy closed, a child that exits early gives end of file here instead
        // of leaving the read below blocked.
        close(report[1]);
        close(hold[0]);
        report_ = report[0];
        hold_ = hold[1];
        char byte = 0;
        listening_ = pid_ > 0 && read(report_, &byte, 1) == 1 && byte == 'L';
    }
    ~ForeignListener() { stop(); }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    bool listening() const { return listening_; }

    // Ends the child; everything it was sent, over all connections.
    std::string stop() {
        std::string received;
        // Closing this end tells the child to finish. The report is then read to its end before
        // waitpid, since a child blocked on a full pipe would never exit. A second call returns an
        // empty string.
        if (hold_ >= 0) close(hold_);
        hold_ = -1;
        char buffer[4096];
        for (ssize_t n; report_ >= 0 && (n = read(report_, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        if (report_ >= 0) close(report_);
        report_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return received;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
    int hold_ = -1;
    bool listening_ = false;
};

TEST(LoopbackListenerIsOurs, NotForAnotherUsersListener) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    ForeignListener foreign(8792);
    ASSERT_TRUE(foreign.listening());
    EXPECT_FALSE(quillon::os::loopback_listener_is_ours(8792));
    EXPECT_EQ(foreign.stop(), "");
}

TEST(ChoosePort, SendsNothingToAnotherUsersListenerOn8788) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    quillon::test::TempDir dir;
    auto state = quillon::test::make_state(dir.path());
    // The token has to be there: without one nothing is sent to any listener, and the test would
    // pass without the owner being looked at.
    quillon::test::write_text(state->data_dir / ".token", "t0k-EN_1");
    ForeignListener foreign(8788);
    ASSERT_TRUE(foreign.listening());

    auto choice = quillon::choose_port(state->data_dir);

    EXPECT_TRUE(choice.launch);
    // The listener would answer 200 and be reused if it were asked, so 8789 with a launch shows
    // that its owner was decisive.
    EXPECT_EQ(choice.port, 8789);
    EXPECT_EQ(foreign.stop(), "") << "the other user's listener was sent something";
}
#endif

}  // namespace
