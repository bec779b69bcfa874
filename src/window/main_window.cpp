#include "window/main_window.h"

#include <string>

#include "homebase/homebase.h"
#include "platform/os.h"

namespace quillon {

namespace {

constexpr desktop::Size main_window_size{1180, 780};
constexpr desktop::Size main_window_min_size{760, 480};

}  // namespace

std::string home_base_url(ShellState& state) {
    std::string token;
    std::uint16_t port;
    {
        std::lock_guard lock(state.mutex);
        token = read_token(state.data_dir);
        port = state.port;
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/app";
    if (!token.empty()) url += "#t=" + token;
    return url;
}

void open_main_window(const desktop::AppHandle& app, ShellState& state) {
    if (desktop::window_exists(app, main_window_label)) {
        desktop::show_window(app, main_window_label);
        desktop::focus_window(app, main_window_label);
        return;
    }
    // The token sits in the fragment, so the address parses whatever it is.
    auto url = parse_url(home_base_url(state));
    if (!url) os::fatal("loopback url");
    desktop::WindowSpec window{std::string(main_window_label), *url, "Quillon", main_window_size, main_window_min_size};
    // A refused window stays absent; the next open tries again. Two threads
    // racing here get one window: the second creation finds the label taken.
    (void)desktop::create_window(app, window);
}

void refresh_main_window(const desktop::AppHandle& app, ShellState& state, bool port_changed) {
    if (!desktop::window_exists(app, main_window_label)) {
        open_main_window(app, state);
        return;
    }
    if (port_changed) {
        if (auto url = parse_url(home_base_url(state))) desktop::navigate_window(app, main_window_label, *url);
        return;
    }
    desktop::run_script(app, main_window_label, "location.reload()");
}

void close_hook(const desktop::AppHandle& app, desktop::WindowEvent& event) {
    if (event.kind != desktop::WindowEvent::Kind::close_requested) return;
    // Closing only hides: the shell lives on in the tray.
    desktop::hide_window(app, event.label);
    event.veto = true;
}

}  // namespace quillon
