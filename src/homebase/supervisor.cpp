// Keeps one home base available: the start-up decision, the watch loop that
// relaunches a home base that died, and restarts asked for from the menu.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "homebase/homebase.h"
#include "window/main_window.h"

namespace quillon {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t startup_readiness_budget_seconds = 40;
constexpr std::uint64_t restart_readiness_budget_seconds = 30;
constexpr auto readiness_pause = 300ms;
constexpr auto watch_interval = 3s;

void report_first_launch_failure(const std::string& error) {
    std::string line = "mission control: " + error + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// One pass of the watch loop. A child that ended while something else holds
// its port is left in the slot and looked at again next pass; a relaunch
// that fails leaves the slot empty, which ends the watching until a restart.
void relaunch_if_ended(ShellState& state) {
    std::lock_guard lock(state.mutex);
    if (!state.child) return;
    if (os::poll(*state.child) == os::PollStatus::running) return;
    if (port_in_use(state.port)) return;
    (void)launch_home_base(state);
}

void supervise(const desktop::AppHandle& app, ShellState& state, bool tray_only) {
    std::unique_lock lock(state.mutex);
    bool launch_failed = false;
    if (choose_port(state)) {
        Status launched = launch_home_base(state);
        if (!launched) {
            report_first_launch_failure(launched.error());
            launch_failed = true;
        }
    }
    std::uint16_t port = state.port;
    lock.unlock();

    if (!launch_failed) (void)wait_for_port(port, startup_readiness_budget_seconds);
    if (!tray_only) open_main_window(app, state);

    for (;;) {
        std::this_thread::sleep_for(watch_interval);
        relaunch_if_ended(state);
    }
}

}  // namespace

bool wait_for_port(std::uint16_t port, std::uint64_t budget_seconds) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        if (static_cast<std::uint64_t>(elapsed.count()) >= budget_seconds) return false;
        if (port_in_use(port)) return true;
        std::this_thread::sleep_for(readiness_pause);
    }
}

void start_supervision(const desktop::AppHandle& app, std::shared_ptr<ShellState> state, bool tray_only) {
    os::start_detached_thread([app, state = std::move(state), tray_only] { supervise(app, *state, tray_only); });
}

void restart_home_base(const desktop::AppHandle& app, std::shared_ptr<ShellState> state, bool probe_first) {
    std::uint16_t port_before = 0;
    std::uint16_t port_after = 0;
    {
        std::lock_guard lock(state->mutex);
        port_before = state->port;
        stop_home_base(*state);
        // With probe_first a healthy home base on 8788 is reused and the
        // slot stays empty.
        if (!probe_first || choose_port(*state)) (void)launch_home_base(*state);
        port_after = state->port;
    }
    bool port_changed = port_after != port_before;
    os::start_detached_thread([app, state = std::move(state), port_after, port_changed] {
        if (wait_for_port(port_after, restart_readiness_budget_seconds)) refresh_main_window(app, *state, port_changed);
    });
}

EnvStamp env_stamp(const os::Path& data_dir) { return os::last_write_time(data_dir / ".env"); }

}  // namespace quillon
