// The shell's one shared record and its one lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/os.h"

namespace quillon {

inline constexpr std::uint16_t standard_port = 8788;

// The private Node.js runtime, inside the install folder's node directory.
#ifdef _WIN32
inline constexpr const char* node_executable_name = "node.exe";
#else
inline constexpr const char* node_executable_name = "node";
#endif

// Created once at start-up and shared by reference counting. Every field is
// read and written only with `mutex` held; the mutex is not re-entrant and is
// never held across readiness waits, sleeps, tool runs or window operations.
struct ShellState {
    ShellState(os::Path data, os::Path homebase, os::Path node)
        : data_dir(std::move(data)), homebase_dir(std::move(homebase)), node_exe(std::move(node)) {}

    std::mutex mutex;
    // The home base started by this shell. Changed only by launch_home_base
    // and stop_home_base.
    std::optional<os::Process> child;
    const os::Path data_dir;
    const os::Path homebase_dir;
    const os::Path node_exe;
    // Changed only by choose_port.
    std::uint16_t port = standard_port;
};

}  // namespace quillon
