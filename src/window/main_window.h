// The main window: the home base's web interface in a webview, labelled
// "main". Closing it only hides it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "main/shell_state.h"
#include "platform/desktop.h"

namespace quillon {

inline constexpr std::string_view main_window_label = "main";

// "http://127.0.0.1:{port}/app#t={token}", or without the fragment when there
// is no token. Takes the lock: never call it with the lock held.
std::string home_base_url(ShellState& state);

// Shows and focuses the main window, or creates it on the home base URL.
// Any thread, lock not held.
void open_main_window(const desktop::AppHandle& app, ShellState& state);

// After a restart: creates the window when absent, navigates it to the new
// home base URL when the port changed, else reloads its page. Never shows a
// hidden window. Any thread, lock not held.
void refresh_main_window(const desktop::AppHandle& app, ShellState& state, bool port_changed);

// The window-event hook: a close request hides the window and is vetoed.
void close_hook(const desktop::AppHandle& app, desktop::WindowEvent& event);

// Parses an absolute URL as the WHATWG URL Standard does for the shell's own
// addresses (scheme http, IPv4 literal host, port, path, fragment) and
// returns its serialization; nullopt when it does not parse.
std::optional<std::string> parse_url(std::string_view input);

}  // namespace quillon
