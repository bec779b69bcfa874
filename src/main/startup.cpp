#include "main/startup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.h"
#include "homebase/homebase.h"
#include "platform/os.h"
#include "tray/tray.h"
#include "window/main_window.h"

namespace quillon {

namespace {

using namespace std::chrono_literals;

constexpr auto quit_timeout = 10s;

}  // namespace

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

std::string hand_over_action(const std::vector<std::string>& args) { return has_flag(args, "--tray") ? "" : "open"; }

Status setup_shell(const desktop::AppHandle& app, bool tray_only) {
    auto resource_dir = os::executable_dir();
    if (!resource_dir) os::fatal("resource dir: the executable's folder cannot be found");
    auto local_data = os::local_data_dir();
    if (!local_data) os::fatal("local data dir: the per-user data folder cannot be found");

    auto data_dir = *local_data / os::path_from_utf8(app::description.identifier);
    // A failure shows again, with its reason, when the launch creates it.
    (void)os::create_dir_all(data_dir);

    auto state = std::make_shared<ShellState>(data_dir, *resource_dir / "homebase", os::node_executable(*resource_dir));
    desktop::manage(app, state);

    // Whatever ends the shell fatally from here on stops the home base first:
    // nothing else would, and it would hold 8788 unwatched.
    os::set_fatal_cleanup([state] {
        std::lock_guard lock(state->mutex);
        stop_home_base_for_exit(*state);
    });

    Status tray = build_tray(app, state);
    if (!tray) return tray;

    start_supervision(app, state, tray_only);
    return Ok{};
}

void window_event_hook(const desktop::AppHandle& app, desktop::WindowEvent& event) {
    close_hook(app, event);
    if (event.kind != desktop::WindowEvent::Kind::load_failed || event.label != main_window_label) return;
    if (auto state = desktop::managed<ShellState>(app)) load_page_again_later(app, std::move(state));
}

void exit_hook(const desktop::AppHandle& app, desktop::RunEvent event) {
    if (event != desktop::RunEvent::exit) return;
    auto state = desktop::managed<ShellState>(app);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    stop_home_base_for_exit(*state);
}

void remote_action_hook(const desktop::AppHandle& app, const std::string& action) {
    if (auto state = desktop::managed<ShellState>(app)) dispatch_menu_action(app, state, action);
}

int run_shell(const std::vector<std::string>& args) {
    if (has_flag(args, "--quit")) {
        auto ended = desktop::quit_running_app(app::description, quit_timeout);
        if (!ended) {
            std::fprintf(stderr, "%s\n", ended.error().c_str());
            return 2;
        }
        return ended.value() ? 0 : 1;
    }
    bool tray_only = has_flag(args, "--tray");
    desktop::AppConfig config;
    config.setup = [tray_only](const desktop::AppHandle& app) { return setup_shell(app, tray_only); };
    config.on_window_event = window_event_hook;
    config.on_run_event = exit_hook;
    config.on_remote_action = remote_action_hook;
    config.hand_over_action = hand_over_action(args);

    auto app = desktop::build_app(app::description, std::move(config));
    if (!app) os::fatal(std::string(app::description.product_name) + ": " + app.error());
    return desktop::run_app(app.value());
}

}  // namespace quillon
