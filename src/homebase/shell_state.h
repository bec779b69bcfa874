// The shell's one shared record and its one lock, owned by the home base
// supervision.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/os.h"

namespace quillon {

inline constexpr std::uint16_t standard_port = 8788;

// How the supervisor paces relaunches of a home base that keeps ending. The
// tests shorten it; nothing else changes it.
struct RelaunchPace {
    // A relaunch comes no sooner than this after the launch before it.
    std::chrono::milliseconds least_run{3000};
    // A run that listened this long was a good one: the count of short runs
    // starts again.
    std::chrono::milliseconds settled{60000};
    // Short runs relaunched without a pause; after them the pauses below,
    // the last one repeated.
    unsigned unpaced_runs = 5;
    std::chrono::milliseconds pauses[3] = {std::chrono::milliseconds(10000), std::chrono::milliseconds(30000),
                                           std::chrono::milliseconds(60000)};
};

// Created once at start-up and shared by reference counting. Every field is
// read and written only with `mutex` held; the mutex is not re-entrant and is
// never held across network waits, sleeps, subcommand runs or window
// operations, nor across os::fatal, whose cleanup takes it to stop the home
// base.
struct ShellState {
    ShellState(os::Path data, os::Path homebase, os::Path node)
        : data_dir(std::move(data)), homebase_dir(std::move(homebase)), node_exe(std::move(node)) {}

    std::mutex mutex;
    // The home base started by this shell. Changed only by launch_home_base
    // and stop_home_base.
    std::optional<os::Process> child;
    // Counts successful launches.
    std::uint64_t launches = 0;
    // Counts launch attempts, failed ones too, so that the watcher can tell
    // its own run from a restart's. With `changed`, which is also notified
    // when `exiting` is set and when a port selection ends, it wakes the
    // watcher.
    std::uint64_t attempts = 0;
    std::chrono::steady_clock::time_point attempted_at;
    // The error of the last attempt; nullopt when it launched.
    std::optional<std::string> launch_error;
    std::condition_variable changed;
    // Whether the home base in use listens, as the supervisor last saw it.
    bool listening = false;
    // Counts port selections that found a healthy home base on 8788 and
    // reused it, which wakes the watcher as a launch attempt does; `reusing`
    // stays set while that home base, which the shell did not launch, is the
    // one in use. A launch clears it.
    std::uint64_t reuses = 0;
    bool reusing = false;
    // Consecutive runs that ended, or failed to launch, before they had
    // listened for `pace.settled`. Restarts set it back to 0.
    unsigned short_runs = 0;
    RelaunchPace pace;
    const os::Path data_dir;
    const os::Path homebase_dir;
    const os::Path node_exe;
    // Set from the result of choose_port.
    std::uint16_t port = standard_port;
    // A port selection runs without the lock; while it does, restarts are
    // queued here instead of launching beside it, and the watcher launches
    // nothing: it follows what the selection launched or reused. The pending
    // restart probes first when any of the queued ones asked to.
    bool probing = false;
    std::optional<bool> pending_restart_probe_first;
    // Set by quit and at exit: no home base is launched after it.
    bool exiting = false;
    // Loads of the home base's page that failed while it listened, since it
    // last began to listen, and whether the next try is waiting.
    unsigned failed_page_loads = 0;
    bool page_load_waiting = false;
};

}  // namespace quillon
