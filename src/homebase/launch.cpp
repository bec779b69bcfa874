// Launching the home base and stopping it.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "homebase/homebase.h"

namespace quillon {

namespace {

Status start_node(ShellState& state) {
    if (Status made = os::create_dir_all(state.data_dir); !made) return made;
    if (Status env = ensure_env_file(state.data_dir, state.port); !env) return env;
    rotate_log(state.data_dir);
    auto log = open_log(state.data_dir);
    if (!log) return Error{log.error()};
    auto log_copy = os::duplicate(log.value());
    if (!log_copy) return Error{log_copy.error()};

    os::ChildSpec command;
    command.program = state.node_exe;
    command.args = {"src/index.js"};
    command.cwd = state.homebase_dir;
    command.env = {
        {"TARNWICK_DATA", os::path_to_utf8(state.data_dir)},
        {"PORT", std::to_string(state.port)},
        {"BIND", "127.0.0.1"},
        {"QUILLON_SHELL", "1"},
        {"NODE_ENV", "production"},
    };
    command.stdin_null = true;
    command.stdout_to = &log.value();
    command.stderr_to = &log_copy.value();
    command.console = os::Console::none;

    // Our two log handles close on return; the child keeps its own copies.
    auto child = os::spawn(command);
    if (!child) return Error{"could not start node: " + child.error()};
    state.child = std::move(child.value());
    ++state.launches;
    return Ok{};
}

}  // namespace

Status launch_home_base(ShellState& state) {
    // First, so that a launch failing further on leaves none of ours running.
    stop_home_base(state);
    if (state.exiting) return Error{"the shell is quitting"};

    Status started = start_node(state);
    ++state.attempts;
    state.attempted_at = std::chrono::steady_clock::now();
    state.launch_error = started ? std::nullopt : std::optional<std::string>(started.error());
    state.listening = false;
    state.reusing = false;
    state.changed.notify_all();
    return started;
}

void stop_home_base_for_exit(ShellState& state) {
    state.exiting = true;
    state.changed.notify_all();
    stop_home_base(state);
}

void stop_home_base(ShellState& state) {
    if (!state.child) return;
    os::Process child = std::move(*state.child);
    state.child.reset();
    // A child that has already ended refuses; the wait still collects it.
    (void)os::terminate(child);
    (void)os::wait(child);
}

}  // namespace quillon
