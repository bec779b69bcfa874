// The messages between the Linux shell and its window program: every kind
// read back as written, messages cut anywhere or run together as a socket
// delivers them, and what a reader must refuse. The fuzz target
// window_protocol feeds the readers arbitrary bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/window_protocol.h"

namespace {

namespace protocol = quillon::desktop::window_protocol;
using protocol::Event;
using protocol::Frame;
using protocol::Request;

std::vector<Request> every_request() {
    Request create{.kind = Request::Kind::create};
    create.window = {.label = "main",
                     .url = "http://127.0.0.1:8788/app#t=abc",
                     .title = "Quillon",
                     .inner = {1100, 760},
                     .min_inner = {480, 360},
                     .standby_html = std::string("<p>\0 starting</p>", 17),
                     .standby_first = true};
    create.data_folder = "/home/u/.local/share/app.quillon.shell/WebKitGTK";
    create.cache_folder = "/home/u/.cache/app.quillon.shell";
    create.header_menu = true;
    create.menu = {{"open", "Open Quillon"}, {"quit", "Quit (stops Quillon here)"}, {"", ""}};
    Request bare_create{.kind = Request::Kind::create};
    return {create,
            bare_create,
            {.kind = Request::Kind::show},
            {.kind = Request::Kind::focus},
            {.kind = Request::Kind::focus, .text = "launcher-42_TIME1234"},
            {.kind = Request::Kind::hide},
            {.kind = Request::Kind::navigate, .text = "http://127.0.0.1:8789/app#t=x"},
            {.kind = Request::Kind::run_script, .text = "location.reload()"},
            {.kind = Request::Kind::set_standby_page, .text = std::string(70000, 'p')},
            {.kind = Request::Kind::dialog, .text = "No terminal could start.", .title = "Quillon"},
            {.kind = Request::Kind::quit}};
}

std::vector<Event> every_event() {
    return {{.kind = Event::Kind::hello, .text = "quillon-build-0123456789abcdef"},
            {.kind = Event::Kind::no_display},
            {.kind = Event::Kind::close_requested},
            {.kind = Event::Kind::load_failed},
            {.kind = Event::Kind::served, .on = true, .requests_taken = 0xFFFFFFFF},
            {.kind = Event::Kind::served, .on = false, .requests_taken = 3},
            {.kind = Event::Kind::playing_audio, .on = true},
            {.kind = Event::Kind::menu_choice, .text = "restart"}};
}

std::string body_of(const std::string& message) { return message.substr(4); }

TEST(WindowProtocol, EveryMessageReadsBackAsWritten) {
    for (const Request& request : every_request()) {
        auto read = protocol::decode_request(body_of(protocol::encode(request)));
        ASSERT_TRUE(read.has_value()) << static_cast<int>(request.kind);
        EXPECT_TRUE(*read == request) << static_cast<int>(request.kind);
    }
    for (const Event& event : every_event()) {
        auto read = protocol::decode_event(body_of(protocol::encode(event)));
        ASSERT_TRUE(read.has_value()) << static_cast<int>(event.kind);
        EXPECT_TRUE(*read == event) << static_cast<int>(event.kind);
    }
}

// A socket hands over what it has: several messages at once, or a message
// in pieces cut at any byte.
TEST(WindowProtocol, FramesComeWholeHoweverTheBytesArrive) {
    std::string stream;
    for (const Request& request : every_request()) stream += protocol::encode(request);
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
        std::string received;
        std::string body;
        std::vector<Request> read;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            received += stream.substr(at, piece);
            while (protocol::take_frame(received, body) == Frame::whole) {
                auto request = protocol::decode_request(body);
                ASSERT_TRUE(request.has_value());
                read.push_back(*request);
            }
        }
        EXPECT_TRUE(received.empty());
        ASSERT_EQ(read.size(), every_request().size()) << "in pieces of " << piece;
        for (std::size_t i = 0; i < read.size(); ++i) EXPECT_TRUE(read[i] == every_request()[i]);
    }
}

TEST(WindowProtocol, ALengthOverTheLimitIsRefusedBeforeItsBytesCome) {
    std::string body;
    std::string at_limit = protocol::encode(
        Request{.kind = Request::Kind::run_script, .text = std::string(protocol::max_message - 5, 's')});
    std::string received = at_limit;
    EXPECT_EQ(protocol::take_frame(received, body), Frame::whole);
    EXPECT_EQ(body.size(), protocol::max_message);

    std::string over = protocol::encode(
        Request{.kind = Request::Kind::run_script, .text = std::string(protocol::max_message - 4, 's')});
    received = over.substr(0, 4);
    EXPECT_EQ(protocol::take_frame(received, body), Frame::oversized);
    received = std::string("\xFF\xFF\xFF\xFF", 4);
    EXPECT_EQ(protocol::take_frame(received, body), Frame::oversized);
    received = std::string("\x05\x00\x00", 3);
    EXPECT_EQ(protocol::take_frame(received, body), Frame::partial);
}

// What a reader refuses: each case breaks one message a field at a time.
TEST(WindowProtocol, MalformedBodiesAreRefused) {
    std::string navigate = body_of(protocol::encode(Request{.kind = Request::Kind::navigate, .text = "http://a/"}));
    std::string served = body_of(protocol::encode(Event{.kind = Event::Kind::served, .on = true}));
    std::string create = body_of(protocol::encode(every_request()[0]));
    // Ends with the count of its menu's entries: none.
    std::string empty_menu = body_of(protocol::encode(Request{.kind = Request::Kind::create, .header_menu = true}));
    const std::string requests[] = {
        "",
        std::string(1, '\0'),                     // no such kind
        std::string(1, '\x0A'),                   // one past the last
        navigate.substr(0, navigate.size() - 1),  // its text cut short
        navigate + "x",                           // a byte left over
        navigate.substr(0, 3),                    // its length cut short
        std::string(1, '\x02') + "x",             // show takes no fields
        create.substr(0, create.size() - 1),
        // A menu of a billion entries in a few bytes.
        empty_menu.substr(0, empty_menu.size() - 4) + "\xFF\xFF\xFF\x3F",
    };
    for (const std::string& body : requests) EXPECT_FALSE(protocol::decode_request(body).has_value()) << body.size();

    std::string flag_two = served;
    flag_two[1] = '\2';
    const std::string events[] = {
        "",
        std::string(1, '\0'),
        std::string(1, '\x08'),
        served.substr(0, served.size() - 1),
        served + std::string(1, '\0'),
        flag_two,
    };
    for (const std::string& body : events) EXPECT_FALSE(protocol::decode_event(body).has_value()) << body.size();
}

}  // namespace
