// Process start-up: assembling the application, the setup that runs once the
// event loop is ready, and what happens at exit.
#pragma once

#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/result.h"

namespace quillon {

// Whether the command line (program path included) holds "--tray" as a
// whole argument, matched case-sensitively.
bool has_tray_flag(const std::vector<std::string>& args);

// Runs once on the UI thread: resolves the directories, creates ShellState,
// builds the tray and starts supervision. Never opens a window or touches
// the network.
Status setup_shell(const desktop::AppHandle& app, bool tray_only);

// The run-event hook: at exit, stops the home base this shell started.
void exit_hook(const desktop::AppHandle& app, desktop::RunEvent event);

// Builds and runs the application; returns the process exit code.
int run_shell(const std::vector<std::string>& args);

}  // namespace quillon
