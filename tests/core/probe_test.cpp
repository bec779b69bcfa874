// The listening check and the choice of port, against real listeners on
// 127.0.0.1:8788-8799 (run in a private network namespace).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/loopback_server.h"
#include "core/supervision_support.h"
#include "homebase/homebase.h"

namespace {

using namespace std::chrono_literals;
using quillon::test::LoopbackServer;
using Pieces = std::vector<std::string>;

constexpr const char* expected_request =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8788\r\nAuthorization: Bearer t0k-EN_1\r\n"
    "Connection: close\r\n\r\n";

struct Listener {
    Pieces reply;  // empty: accepts and never answers
    std::chrono::milliseconds gap = 0ms;
};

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

std::map<std::uint16_t, Listener> busy(std::uint16_t first, std::uint16_t last, Listener listener) {
    std::map<std::uint16_t, Listener> listeners;
    for (auto port = first; port <= last; ++port) listeners[port] = listener;
    return listeners;
}

const Listener ok_200{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}};
const Listener unauthorized_401{{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"}};

TEST(ChoosePort, DecidesFromWhatListensAndWhat8788Answers) {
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
        if (*c.token) quillon::test::write_text(state->data_dir / ".token", std::string(c.token) + "\n");
        std::map<std::uint16_t, std::unique_ptr<LoopbackServer>> servers;
        for (const auto& [port, listener] : c.listeners) {
            servers[port] = std::make_unique<LoopbackServer>(port, listener.reply, listener.gap);
            ASSERT_TRUE(servers[port]->listening()) << port;
        }
        state->port = 1;

        bool launch = quillon::choose_port(*state);

        EXPECT_EQ(state->port, c.port);
        EXPECT_EQ(launch, c.launch);
        for (auto& [port, server] : servers) {
            server->stop();
            std::string bytes;
            for (const std::string& connection : server->received()) bytes += connection;
            if (port == 8788 && c.health_request_sent)
                EXPECT_EQ(bytes, expected_request);
            else
                EXPECT_EQ(bytes, "") << "port " << port << " was sent something";
        }
    }
}

TEST(ChoosePort, GivesUpOnASilentServerAfterTheReceiveTimeout) {
    quillon::test::TempDir dir;
    auto state = quillon::test::make_state(dir.path());
    quillon::test::write_text(state->data_dir / ".token", "t0k-EN_1");
    LoopbackServer silent(8788);
    ASSERT_TRUE(silent.listening());

    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(quillon::choose_port(*state));
    auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(state->port, 8789);
    EXPECT_GE(took, 2900ms) << "did not wait for the reply";
    EXPECT_LT(took, 30s) << "did not give up";
    silent.stop();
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
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0], "") << "the listening check sends nothing";
}

}  // namespace
