#include "window/main_window.h"

#include <string>

#include "platform/os.h"

namespace quillon {

namespace {

constexpr desktop::Size main_window_size{1180, 780};
constexpr desktop::Size main_window_min_size{760, 480};

}  // namespace

void open_main_window(const desktop::AppHandle& app, std::string_view url) {
    if (desktop::window_exists(app, main_window_label)) {
        desktop::show_window(app, main_window_label);
        desktop::focus_window(app, main_window_label);
        return;
    }
    // The token sits in the fragment, so the address parses whatever it is.
    auto parsed = parse_url(url);
    if (!parsed) os::fatal("loopback url");
    desktop::WindowSpec window{std::string(main_window_label), *parsed, "Quillon", main_window_size,
                               main_window_min_size};
    // A refused window stays absent; the next open tries again. Two threads
    // racing here get one window: the second creation finds the label taken.
    (void)desktop::create_window(app, window);
}

void refresh_main_window(const desktop::AppHandle& app, std::string_view url, bool port_changed) {
    if (!desktop::window_exists(app, main_window_label)) {
        open_main_window(app, url);
        return;
    }
    if (port_changed) {
        retarget_main_window(app, url);
        return;
    }
    desktop::run_script(app, main_window_label, "location.reload()");
}

void retarget_main_window(const desktop::AppHandle& app, std::string_view url) {
    if (auto parsed = parse_url(url)) desktop::navigate_window(app, main_window_label, *parsed);
}

void close_hook(const desktop::AppHandle& app, desktop::WindowEvent& event) {
    if (event.kind != desktop::WindowEvent::Kind::close_requested) return;
    // Closing only hides: the shell lives on in the tray.
    desktop::hide_window(app, event.label);
    event.veto = true;
}

}  // namespace quillon
