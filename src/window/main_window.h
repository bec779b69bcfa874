// The main window: the home base's web interface in a webview, labelled
// "main". Closing it only hides it. The window is handed the address it
// shows; it knows nothing of the home base.
#pragma once

#include <string>
#include <string_view>

#include "platform/desktop.h"
#include "platform/url.h"

namespace quillon {

inline constexpr std::string_view main_window_label = "main";

// What the main window is to show: the home base's page while it listens,
// else the shell's own page saying `note`, which is also what a failed load
// of `url` leaves in the window.
struct MainWindowPage {
    std::string url;
    bool listening = false;
    std::string note;
};

// Shows and focuses the main window, or creates it: on the page's address
// when the home base listens, else on the shell's own page. Ends the shell
// with "loopback url" when the address does not parse. Any thread.
void open_main_window(const desktop::AppHandle& app, const MainWindowPage& page);

// After a restart: creates the window when absent, navigates it to the
// page's address when the port changed, else reloads the home base's page
// (or loads it, in place of the shell's own). Never shows a hidden window.
// Any thread.
void refresh_main_window(const desktop::AppHandle& app, const MainWindowPage& page, bool port_changed);

// The home base's state changed: the shell's own page says the new note, and
// once the home base listens the window leaves that page for the home base's.
// A page the home base served stays as it is. Creates nothing. Any thread.
void follow_home_base(const desktop::AppHandle& app, const MainWindowPage& page);

// The shell's own page: `note` in the product's look, local and without
// scripts. Its text fades in only after 1.5 s, so a home base that listens
// within about a second replaces it unseen (the readiness poll and the load
// of its page take the rest).
std::string shell_page(std::string_view note);

// Navigates the main window to `url` when there is one; creates nothing and
// never shows it. Any thread.
void retarget_main_window(const desktop::AppHandle& app, std::string_view url);

// The window-event hook: a close request hides the window and is vetoed.
void close_hook(const desktop::AppHandle& app, desktop::WindowEvent& event);

}  // namespace quillon
