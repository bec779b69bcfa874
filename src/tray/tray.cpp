#include "tray/tray.h"

#include <mutex>
#include <string>
#include <vector>

#include "homebase/homebase.h"
#include "platform/os.h"
#include "window/main_window.h"

namespace quillon {

namespace {

std::vector<desktop::MenuItem> tray_menu() {
    return {
        {"open", "Open Quillon"},
        {"pair", "Show pairing code..."},
        {"takeover", "Take over from Tarnwick (WSL)..."},
        {"restart", "Restart mission control"},
        {"log", "Open log"},
        {"quit", "Quit (stops Quillon here)"},
    };
}

os::Path data_dir_of(ShellState& state) {
    std::lock_guard lock(state.mutex);
    return state.data_dir;
}

// relay-pair may rewrite .env; a changed stamp means the home base must
// restart to read it. What the tool exits with does not matter.
void pair(const desktop::AppHandle& app, const std::shared_ptr<ShellState>& state) {
    os::Path data_dir = data_dir_of(*state);
    EnvStamp before = env_stamp(data_dir);
    (void)run_subcommand(app, *state, "relay-pair", {"--setup", "--wait"});
    if (env_stamp(data_dir) != before) restart_home_base(app, state, false);
}

void take_over(const desktop::AppHandle& app, const std::shared_ptr<ShellState>& state) {
    if (run_subcommand(app, *state, "quillon-take-over", {"--wait"}) == 0u) restart_home_base(app, state, true);
}

void open_log(ShellState& state) { (void)os::show_text_file(data_dir_of(state) / "home-base.log"); }

void quit(const desktop::AppHandle& app, ShellState& state) {
    {
        std::lock_guard lock(state.mutex);
        stop_home_base_for_exit(state);
    }
    desktop::request_exit(app, 0);
}

}  // namespace

Status build_tray(const desktop::AppHandle& app, std::shared_ptr<ShellState> state) {
    auto icon = desktop::default_window_icon(app);
    if (!icon) os::fatal("icon");
    desktop::TraySpec tray{icon, "Quillon", tray_menu(),
                           [state = std::move(state)](const desktop::AppHandle& handle, const std::string& id) {
                               dispatch_menu_action(handle, state, id);
                           }};
    return desktop::add_tray_icon(app, std::move(tray));
}

void dispatch_menu_action(const desktop::AppHandle& app, const std::shared_ptr<ShellState>& state,
                          std::string_view id) {
    if (id == "open") {
        open_main_window(app, home_base_page(*state));
    } else if (id == "pair") {
        // The tools wait for the user: they run on threads of their own.
        os::start_detached_thread([app, state] { pair(app, state); });
    } else if (id == "takeover") {
        os::start_detached_thread([app, state] { take_over(app, state); });
    } else if (id == "restart") {
        restart_home_base(app, state, false);
    } else if (id == "log") {
        open_log(*state);
    } else if (id == "quit") {
        quit(app, *state);
    }
}

}  // namespace quillon
