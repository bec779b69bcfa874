// The main window: the home base's web interface in a webview, labelled
// "main". Closing it only hides it. The window is handed the address it
// shows; it knows nothing of the home base.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.h"

namespace quillon {

inline constexpr std::string_view main_window_label = "main";

// Shows and focuses the main window, or creates it on `url` (the home base's
// page), which is used only then. Ends the shell with "loopback url" when
// `url` does not parse. Any thread.
void open_main_window(const desktop::AppHandle& app, std::string_view url);

// After a restart: creates the window on `url` when absent, navigates it to
// `url` when the port changed, else reloads its page. Never shows a hidden
// window. Any thread.
void refresh_main_window(const desktop::AppHandle& app, std::string_view url, bool port_changed);

// Navigates the main window to `url` when there is one; creates nothing and
// never shows it. Any thread.
void retarget_main_window(const desktop::AppHandle& app, std::string_view url);

// The window-event hook: a close request hides the window and is vetoed.
void close_hook(const desktop::AppHandle& app, desktop::WindowEvent& event);

// Parses an absolute URL as the WHATWG URL Standard does for the shell's own
// addresses (scheme http, IPv4 literal host, port, path, fragment) and
// returns its serialization; nullopt when it does not parse.
std::optional<std::string> parse_url(std::string_view input);

}  // namespace quillon
