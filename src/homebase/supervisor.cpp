// Keeps one home base available: the start-up decision, the watch loop that
// relaunches a home base that died, and restarts asked for from the menu.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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

std::uint16_t current_port(ShellState& state) {
    std::lock_guard lock(state.mutex);
    return state.port;
}

// A port selection probes without the lock, which would let a restart
// launch beside it, or on a port it has just found busy. So it is marked
// in the record, and restarts asked for meanwhile are queued for its end.
// Caller holds the lock.
os::Path begin_port_selection(ShellState& state) {
    state.probing = true;
    return state.data_dir;
}

struct SelectionEnd {
    Status launched = Ok{};  // Ok also when a healthy home base is reused
    std::uint16_t port = standard_port;
    std::optional<bool> queued_restart_probe_first;
};

SelectionEnd end_port_selection(ShellState& state, PortChoice choice) {
    std::lock_guard lock(state.mutex);
    SelectionEnd end;
    state.port = choice.port;
    // A quit during the probe has the last word.
    if (choice.launch && !state.exiting) end.launched = launch_home_base(state);
    state.probing = false;
    end.port = state.port;
    end.queued_restart_probe_first = std::exchange(state.pending_restart_probe_first, std::nullopt);
    return end;
}

// The child that the watcher is waiting for: its launch count, and since
// when it has been watched.
struct Watched {
    std::uint64_t launch = 0;
    std::chrono::steady_clock::time_point since;
    std::optional<os::ExitWatch> exit;
};

// Sleeps until the slot holds a child, and returns a watch on it.
Watched next_child(ShellState& state) {
    std::unique_lock lock(state.mutex);
    state.child_launched.wait(lock, [&] { return state.child.has_value(); });
    return {state.launches, std::chrono::steady_clock::now(), os::watch_exit(*state.child)};
}

enum class Pass { done, port_busy };

// After the watched child ended: launch again on the same port. A child
// replaced or stopped meanwhile is someone else's business. A child that
// ended while something else holds its port is left in the slot until the
// port is free; a relaunch that fails leaves the slot empty, which ends the
// watching until a restart.
Pass relaunch_if_ended(ShellState& state, std::uint64_t launch) {
    std::lock_guard lock(state.mutex);
    if (!state.child || state.launches != launch) return Pass::done;
    if (os::poll(*state.child) == os::PollStatus::running) return Pass::done;
    if (port_in_use(state.port)) return Pass::port_busy;
    (void)launch_home_base(state);
    return Pass::done;
}

// Wakes when the child ends, not on a timer, and relaunches at once, but no
// sooner than 3 s after the child was launched, so a home base that keeps
// failing is not restarted in a tight loop. Without an exit watch it falls
// back to looking every 3 s.
void watch_home_base(ShellState& state) {
    for (;;) {
        Watched child = next_child(state);
        if (!child.exit || !os::wait_for_exit(*child.exit)) std::this_thread::sleep_for(watch_interval);
        std::this_thread::sleep_until(child.since + watch_interval);
        while (relaunch_if_ended(state, child.launch) == Pass::port_busy) std::this_thread::sleep_for(watch_interval);
    }
}

void supervise(const desktop::AppHandle& app, const std::shared_ptr<ShellState>& state, bool tray_only) {
    os::Path data_dir;
    std::uint16_t port_before = 0;
    {
        std::lock_guard lock(state->mutex);
        data_dir = begin_port_selection(*state);
        port_before = state->port;
    }
    SelectionEnd end = end_port_selection(*state, choose_port(data_dir));
    if (!end.launched) report_first_launch_failure(end.launched.error());
    if (end.queued_restart_probe_first) restart_home_base(app, state, *end.queued_restart_probe_first);

    if (end.launched) (void)wait_for_port(current_port(*state), startup_readiness_budget_seconds);
    // "Open Quillon" may have made the window during the probe, on the port
    // the probe then found taken.
    if (end.port != port_before) retarget_main_window(app, home_base_url(*state));
    // Without a tray host the window is the only way in.
    if (!tray_only || !desktop::wait_for_tray_icon(app)) open_main_window(app, home_base_url(*state));

    watch_home_base(*state);
}

void start_refresh(const desktop::AppHandle& app, std::shared_ptr<ShellState> state, std::uint16_t port,
                   bool port_changed) {
    os::start_detached_thread([app, state = std::move(state), port, port_changed] {
        if (wait_for_port(port, restart_readiness_budget_seconds))
            refresh_main_window(app, home_base_url(*state), port_changed);
    });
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
    os::start_detached_thread([app, state = std::move(state), tray_only] { supervise(app, state, tray_only); });
}

void restart_home_base(const desktop::AppHandle& app, std::shared_ptr<ShellState> state, bool probe_first) {
    std::uint16_t port_before = 0;
    std::uint16_t port_after = 0;
    os::Path data_dir;
    {
        std::lock_guard lock(state->mutex);
        if (state->probing) {
            state->pending_restart_probe_first = state->pending_restart_probe_first.value_or(false) || probe_first;
            return;
        }
        port_before = state->port;
        stop_home_base(*state);
        if (probe_first) {
            data_dir = begin_port_selection(*state);
        } else {
            (void)launch_home_base(*state);
            port_after = state->port;
        }
    }
    std::optional<bool> queued;
    if (probe_first) {
        // A healthy home base on 8788 is reused and the slot stays empty.
        SelectionEnd end = end_port_selection(*state, choose_port(data_dir));
        port_after = end.port;
        queued = end.queued_restart_probe_first;
    }
    start_refresh(app, state, port_after, port_after != port_before);
    if (queued) restart_home_base(app, std::move(state), *queued);
}

EnvStamp env_stamp(const os::Path& data_dir) { return os::last_write_time(data_dir / ".env"); }

}  // namespace quillon
