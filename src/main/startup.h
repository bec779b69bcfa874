// Process start-up: assembling the application, the setup that runs once the
// event loop is ready, and what happens at exit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "platform/result.h"

namespace quillon {

// Whether the command line (program path included) holds `flag` ("--tray",
// "--quit") as a whole argument, matched case-sensitively.
bool has_flag(const std::vector<std::string>& args, std::string_view flag);

// What a start asks of the shell already running in this session: "open"
// (its main window, as "Open Quillon" does), or nothing with "--tray".
std::string hand_over_action(const std::vector<std::string>& args);

// Runs once on the UI thread: resolves the directories, creates ShellState,
// builds the tray and starts supervision. Never opens a window or touches
// the network. Without a tray host the main window opens even when
// `tray_only`: it is then the only way in.
Status setup_shell(const desktop::AppHandle& app, bool tray_only);

// The window-event hook: a close request hides the window, and a failed load
// of the home base's page is tried again while the home base listens.
void window_event_hook(const desktop::AppHandle& app, desktop::WindowEvent& event);

// The run-event hook: at exit, stops the home base this shell started.
void exit_hook(const desktop::AppHandle& app, desktop::RunEvent event);

// A later start in this session, or the desktop, asked for "open" or
// "quit": carried out as the menu entry of that id.
void remote_action_hook(const desktop::AppHandle& app, const std::string& action);

// Builds and runs the application; returns the process exit code. A second
// start in the same session hands over to the running shell and returns 0.
// "--quit" asks the running shell to quit and waits up to 10 s for it to
// end: 0 when none ran or it ended, 1 when it runs on, 2 (with the reason on
// standard error) when it cannot be reached.
int run_shell(const std::vector<std::string>& args);

}  // namespace quillon
