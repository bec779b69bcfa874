// The shell's one shared record and its one lock, owned by the home base
// supervision.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/os.h"

namespace quillon {

inline constexpr std::uint16_t standard_port = 8788;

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
    // Counts successful launches, so that the watcher can tell its child from
    // a replacement; with `child_launched` it wakes the watcher when the slot
    // is filled.
    std::uint64_t launches = 0;
    std::condition_variable child_launched;
    const os::Path data_dir;
    const os::Path homebase_dir;
    const os::Path node_exe;
    // Set from the result of choose_port.
    std::uint16_t port = standard_port;
    // A port selection runs without the lock; while it does, restarts are
    // queued here instead of launching beside it. The pending restart probes
    // first when any of the queued ones asked to.
    bool probing = false;
    std::optional<bool> pending_restart_probe_first;
    // Set by quit and at exit: no home base is launched after it.
    bool exiting = false;
};

}  // namespace quillon
