// Keeps one home base available: the start-up decision, the watch loop that
// relaunches a home base that died (or replaces a reused one that went away),
// and restarts asked for from the menu.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "homebase/homebase.h"
#include "window/main_window.h"

namespace quillon {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t restart_readiness_budget_seconds = 30;
constexpr std::uint64_t no_budget = std::numeric_limits<std::uint64_t>::max();
constexpr auto readiness_pause = 300ms;
constexpr auto watch_interval = 3s;
// Before each new try of a page load that failed while the home base
// listened; the last one repeats.
constexpr std::chrono::seconds page_load_pauses[] = {3s, 10s, 30s, 60s};

using Clock = std::chrono::steady_clock;

void report_first_launch_failure(const std::string& error) {
    std::string line = "mission control: " + error + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// A port selection probes without the lock, which would let a restart or
// the watcher launch beside it, or on a port it has just found busy. So it
// is marked in the record: restarts asked for meanwhile are queued for its
// end, and the watcher waits for it. Caller holds the lock.
os::Path begin_port_selection(ShellState& state) {
    state.probing = true;
    return state.data_dir;
}

struct SelectionEnd {
    Status launched = Ok{};  // Ok also when a healthy home base is reused
    bool reused = false;
    std::uint16_t port = standard_port;
    std::optional<bool> queued_restart_probe_first;
};

SelectionEnd end_port_selection(ShellState& state, PortChoice choice) {
    std::lock_guard lock(state.mutex);
    SelectionEnd end;
    state.port = choice.port;
    // A quit during the probe has the last word.
    if (choice.launch && !state.exiting) end.launched = launch_home_base(state);
    end.reused = !choice.launch;
    if (end.reused) {
        // A home base is reused only when it answered: it listens.
        state.listening = true;
        state.reusing = true;
        ++state.reuses;
    }
    state.probing = false;
    state.changed.notify_all();
    end.port = state.port;
    end.queued_restart_probe_first = std::exchange(state.pending_restart_probe_first, std::nullopt);
    return end;
}

// After a selection at start-up or by the watcher: a restart queued during
// it runs now, and a window made before it on another port is moved.
void after_port_selection(const desktop::AppHandle& app, const std::shared_ptr<ShellState>& state,
                          const SelectionEnd& end, std::uint16_t port_before) {
    if (end.queued_restart_probe_first) restart_home_base(app, state, *end.queued_restart_probe_first);
    if (end.port != port_before) retarget_main_window(app, home_base_url(*state));
}

// Polls port_in_use every 300 ms until it is true, the budget is used up or
// `goes_on` turns false.
bool wait_for_port_while(std::uint16_t port, std::uint64_t budget_seconds, const std::function<bool()>& goes_on) {
    auto start = Clock::now();
    for (;;) {
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
        if (static_cast<std::uint64_t>(elapsed.count()) >= budget_seconds) return false;
        if (port_in_use(port)) return true;
        if (!goes_on()) return false;
        std::this_thread::sleep_for(readiness_pause);
    }
}

// Whether the child of launch attempt `attempt` is still in the slot and
// running. A poll that fails counts as an end.
bool still_running(ShellState& state, std::uint64_t attempt) {
    std::lock_guard lock(state.mutex);
    return state.attempts == attempt && state.child && os::poll(*state.child) == os::PollStatus::running;
}

// The readiness wait of one launch: it ends early when that child ends, for
// nothing will listen then.
bool wait_for_home_base(ShellState& state, std::uint64_t attempt, std::uint16_t port, std::uint64_t budget_seconds) {
    return wait_for_port_while(port, budget_seconds, [&] { return still_running(state, attempt); });
}

std::uint64_t current_attempt(ShellState& state) {
    std::lock_guard lock(state.mutex);
    return state.attempts;
}

void tell_window(const desktop::AppHandle& app, ShellState& state) { follow_home_base(app, home_base_page(state)); }

// One launch attempt, or one reuse of a home base the shell did not launch,
// as the watcher follows it.
struct Run {
    std::uint64_t attempt = 0;
    std::uint64_t reuse = 0;
    bool reused = false;
    // For a reused home base: when it was found.
    Clock::time_point launched;
    std::uint16_t port = standard_port;
    bool failed = false;
    std::optional<os::ExitWatch> exit;
    std::optional<Clock::time_point> listened;
    Clock::time_point ended;
};

// Whether a launch, a reuse or a quit came after `run`. Caller holds the
// lock.
bool taken_over(const ShellState& state, const Run& run) {
    return state.exiting || state.attempts != run.attempt || state.reuses != run.reuse;
}

// Sleeps until there is a launch attempt after `attempt`, or a reuse after
// `reuse`, to follow; nullopt once the shell is quitting.
std::optional<Run> next_run(ShellState& state, std::uint64_t attempt, std::uint64_t reuse) {
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.exiting || state.attempts != attempt || state.reuses != reuse; });
    if (state.exiting) return std::nullopt;
    Run run;
    run.attempt = state.attempts;
    run.reuse = state.reuses;
    run.reused = state.reusing;
    run.port = state.port;
    if (run.reused) {
        run.launched = run.ended = Clock::now();
        return run;
    }
    run.launched = run.ended = state.attempted_at;
    run.failed = state.launch_error.has_value();
    if (state.child) run.exit = os::watch_exit(*state.child);
    return run;
}

// Until the child ends: it is marked listening, and the window told, once
// its port listens. Without an exit watch it is looked at every 3 s.
void follow_child(const desktop::AppHandle& app, ShellState& state, Run& run) {
    if (wait_for_home_base(state, run.attempt, run.port, no_budget)) {
        run.listened = Clock::now();
        {
            std::lock_guard lock(state.mutex);
            if (state.attempts == run.attempt) {
                state.listening = true;
                state.failed_page_loads = 0;
            }
        }
        tell_window(app, state);
        if (!run.exit || !os::wait_for_exit(*run.exit)) {
            while (still_running(state, run.attempt)) std::this_thread::sleep_for(watch_interval);
        }
    }
    run.ended = Clock::now();
}

// A reused home base has no child to watch: its port is looked at every 3 s
// until it no longer listens, or something else takes its place.
void follow_reused(ShellState& state, Run& run) {
    run.listened = run.launched;
    std::unique_lock lock(state.mutex);
    while (!state.changed.wait_for(lock, watch_interval, [&] { return taken_over(state, run); })) {
        lock.unlock();
        bool listens = port_in_use(run.port);
        lock.lock();
        if (!listens) break;
    }
    run.ended = Clock::now();
}

// When the next launch is due after a run ended. A short run (one that ended
// before it had listened for pace.settled, or never launched) adds to the
// count; the first few are relaunched at once, though no sooner than
// pace.least_run after their launch, later ones after growing pauses, so
// that a home base that dies at every start does not burn CPU, battery and
// disk for nothing. Caller holds the lock.
Clock::time_point relaunch_due(ShellState& state, const Run& run) {
    const RelaunchPace& pace = state.pace;
    bool short_run = !run.listened || run.ended - *run.listened < pace.settled;
    state.short_runs = short_run ? state.short_runs + 1 : 0;
    if (state.short_runs <= pace.unpaced_runs) return std::max(run.ended, run.launched + pace.least_run);
    std::size_t step = std::min<std::size_t>(state.short_runs - pace.unpaced_runs - 1, std::size(pace.pauses) - 1);
    return run.ended + pace.pauses[step];
}

// Follows every launch, ours and the restarts', and every reuse. A home base
// of ours that ended is launched again on the same port once its port is
// free; a reused one that no longer listens is replaced by ours wherever a
// new port selection puts it. A launch that fails is a short run too, tried
// again on the same schedule. A restart or a quit ends any waiting at once;
// a child stopped by a restart is left to it.
void watch_home_base(const desktop::AppHandle& app, const std::shared_ptr<ShellState>& shared) {
    ShellState& state = *shared;
    std::uint64_t attempt = 0;
    std::uint64_t reuse = 0;
    for (;;) {
        std::optional<Run> run = next_run(state, attempt, reuse);
        if (!run) return;
        attempt = run->attempt;
        reuse = run->reuse;
        if (run->reused)
            follow_reused(state, *run);
        else if (!run->failed)
            follow_child(app, state, *run);

        std::unique_lock lock(state.mutex);
        auto superseded = [&] { return taken_over(state, *run); };
        if (superseded()) continue;
        if (!run->reused && !run->failed && !state.child) continue;
        Clock::time_point due = relaunch_due(state, *run);
        state.listening = false;
        lock.unlock();
        tell_window(app, state);
        // The page of a home base that went away would stay as it was: the
        // load fails and shows the shell's page until ours listens.
        if (run->reused) retarget_main_window(app, home_base_url(state));
        lock.lock();
        if (state.changed.wait_until(lock, due, superseded)) continue;
        // Another program may hold the port meanwhile: looked at every 3 s,
        // without the lock, until it is free.
        while (!run->reused) {
            std::uint16_t port = state.port;
            lock.unlock();
            bool busy = port_in_use(port);
            lock.lock();
            if (!busy || superseded() || state.changed.wait_for(lock, watch_interval, superseded)) break;
        }
        // A port selection under way launches or reuses a home base itself,
        // which is followed in place of this one.
        state.changed.wait(lock, [&] { return state.exiting || !state.probing; });
        if (superseded()) continue;
        if (!run->reused) {
            // An error shows on the window's page; a failed relaunch is
            // followed like any other.
            (void)launch_home_base(state);
            continue;
        }
        std::uint16_t port_before = state.port;
        os::Path data_dir = begin_port_selection(state);
        lock.unlock();
        SelectionEnd end = end_port_selection(state, choose_port(data_dir));
        after_port_selection(app, shared, end, port_before);
        // Another one found on 8788: no launch will move the window to it.
        if (end.reused) tell_window(app, state);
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
    // "Open Quillon" may have made the window during the probe.
    after_port_selection(app, state, end, port_before);
    // At once: the window shows the shell's own page until the home base
    // listens, and the watcher moves it on then. Without a tray host the
    // window is the only way in.
    if (!tray_only || !desktop::wait_for_tray_icon(app)) open_main_window(app, home_base_page(*state));

    watch_home_base(app, state);
}

void start_refresh(const desktop::AppHandle& app, std::shared_ptr<ShellState> state, std::uint64_t attempt,
                   std::uint16_t port, bool port_changed) {
    os::start_detached_thread([app, state = std::move(state), attempt, port, port_changed] {
        // A reused home base has no child to follow.
        bool ready = attempt == 0 ? wait_for_port(port, restart_readiness_budget_seconds)
                                  : wait_for_home_base(*state, attempt, port, restart_readiness_budget_seconds);
        if (!ready) return;
        MainWindowPage page = home_base_page(*state);
        page.listening = true;
        refresh_main_window(app, page, port_changed);
    });
}

}  // namespace

bool wait_for_port(std::uint16_t port, std::uint64_t budget_seconds) {
    return wait_for_port_while(port, budget_seconds, [] { return true; });
}

void start_supervision(const desktop::AppHandle& app, std::shared_ptr<ShellState> state, bool tray_only) {
    os::start_detached_thread([app, state = std::move(state), tray_only] { supervise(app, state, tray_only); });
}

void restart_home_base(const desktop::AppHandle& app, std::shared_ptr<ShellState> state, bool probe_first) {
    std::uint16_t port_before = 0;
    std::uint16_t port_after = 0;
    // 0: a reused home base, which has no child to follow; nullopt: the launch
    // failed, and the watcher's retry will move the window.
    std::optional<std::uint64_t> attempt = 0;
    os::Path data_dir;
    {
        std::lock_guard lock(state->mutex);
        if (state->probing) {
            state->pending_restart_probe_first = state->pending_restart_probe_first.value_or(false) || probe_first;
            return;
        }
        // The user asked: whatever kept failing may have been mended.
        state->short_runs = 0;
        state->failed_page_loads = 0;
        port_before = state->port;
        stop_home_base(*state);
        if (probe_first) {
            data_dir = begin_port_selection(*state);
        } else {
            attempt = launch_home_base(*state) ? std::optional(state->attempts) : std::nullopt;
            port_after = state->port;
        }
    }
    std::optional<bool> queued;
    if (probe_first) {
        // A healthy home base on 8788 is reused and the slot stays empty.
        SelectionEnd end = end_port_selection(*state, choose_port(data_dir));
        port_after = end.port;
        queued = end.queued_restart_probe_first;
        if (!end.reused) attempt = end.launched ? std::optional(current_attempt(*state)) : std::nullopt;
    }
    if (attempt) start_refresh(app, state, *attempt, port_after, port_after != port_before);
    if (queued) restart_home_base(app, std::move(state), *queued);
}

void load_page_again_later(const desktop::AppHandle& app, std::shared_ptr<ShellState> state) {
    std::chrono::seconds pause;
    {
        std::lock_guard lock(state->mutex);
        if (!state->listening || state->exiting || state->page_load_waiting) return;
        state->page_load_waiting = true;
        pause = page_load_pauses[std::min<std::size_t>(state->failed_page_loads++, std::size(page_load_pauses) - 1)];
    }
    os::start_detached_thread([app, state = std::move(state), pause] {
        std::unique_lock lock(state->mutex);
        state->changed.wait_for(lock, pause, [&] { return state->exiting; });
        state->page_load_waiting = false;
        // Gone down meanwhile: the watcher moves the window once it listens.
        if (state->exiting || !state->listening) return;
        lock.unlock();
        tell_window(app, *state);
    });
}

EnvStamp env_stamp(const os::Path& data_dir) { return os::last_write_time(data_dir / ".env"); }

}  // namespace quillon
