// What the Linux shell and its window program (lib/quillon-window) say to
// each other over the socket pair the shell starts it with: the shell's
// requests, the window program's events.
//
// A message is its length (4 bytes, little-endian) and then that many bytes:
// a kind (1 byte) and its fields, strings as a 4-byte length and the bytes,
// numbers as 4 bytes little-endian, flags as one byte 0 or 1. Anything else,
// a length over max_message, or bytes left over after the fields, is a
// malformed message: its reader ends the conversation.
//
// The window program's first message, in every build, is hello with its
// build stamp; a shell sends nothing to a program of another build.
//
// Portable and without state: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

namespace quillon::desktop::window_protocol {

// The window program finds its end of the socket pair here.
constexpr int socket_fd = 3;
// Scripts and pages sent are a few kilobytes; nothing needs more.
constexpr std::size_t max_message = 1 << 20;

struct Request {
    enum class Kind : std::uint8_t {
        // The window, shown and focused; the first request but for a dialog.
        create = 1,
        show,
        focus,
        hide,
        navigate,
        run_script,
        set_standby_page,
        // A notice in a dialog of its own; a program with no window ends
        // when it closes.
        dialog,
        // Destroys the window's view and ends the program.
        quit,
    };
    Kind kind = Kind::show;
    // create: the window (its label unused), where the web engine keeps its
    // data and cache, and the tray's menu for its header bar when
    // `header_menu`.
    WindowSpec window{};
    std::string data_folder{};
    std::string cache_folder{};
    bool header_menu = false;
    std::vector<MenuItem> menu{};
    // navigate: the address; run_script: the script; set_standby_page: the
    // page; dialog: its text; focus: a startup id or activation token, or
    // empty.
    std::string text{};
    // dialog: its title.
    std::string title{};

    bool operator==(const Request&) const;
};

struct Event {
    enum class Kind : std::uint8_t {
        hello = 1,
        // Sent instead of anything else when the display cannot be opened;
        // the program ends.
        no_display,
        // The user asked to close the window; it stays as it is.
        close_requested,
        load_failed,
        served,
        playing_audio,
        // An entry of the header bar's menu was chosen.
        menu_choice,
    };
    Kind kind = Kind::hello;
    // hello: the build stamp; menu_choice: the entry's id.
    std::string text{};
    // served, playing_audio: the new value.
    bool on = false;
    // served: how many requests the program had taken when it changed, so
    // that a change from before a navigation is not taken for its result.
    std::uint32_t requests_taken = 0;

    bool operator==(const Event&) const;
};

// A whole message, length included.
std::string encode(const Request& request);
std::string encode(const Event& event);

// One message's bytes after its length; nullopt when malformed.
std::optional<Request> decode_request(std::string_view body);
std::optional<Event> decode_event(std::string_view body);

enum class Frame { whole, partial, oversized };

// Takes the first whole message's body out of `received` (bytes as read
// from the socket) into `body`. partial: more bytes are needed; oversized:
// its length is over max_message.
Frame take_frame(std::string& received, std::string& body);

}  // namespace quillon::desktop::window_protocol
