// The shell's side of its window processes (Linux): starting the window
// program over a socket pair, sending it requests, reading its events and
// reaping it. The program is driven only once its hello names this build.
// A malformed or oversized message, or one that never gets read, ends the
// process with a line on standard error; the shell goes on.
// UI thread (the GLib main loop's) only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/window_protocol.h"

namespace quillon::desktop::window_process {

struct Process;

struct Handlers {
    // Each event after a hello of this build.
    std::function<void(const window_protocol::Event& event)> on_event;
    // The hello named another build: nothing was sent to it, and it is
    // ended without a word to on_end.
    std::function<void()> on_another_build;
    // It has ended and been reaped (waitpid's status); the Process is gone.
    std::function<void(int status)> on_end;
};

// Starts `program` with its end of the socket pair as
// window_protocol::socket_fd and `environment` as its environment.
Result<Process*> start(const std::string& program, const std::vector<std::string>& environment, Handlers handlers);

// Held until the program's hello.
void send(Process& process, const window_protocol::Request& request);

// Asks it to quit (its view goes first) and kills it if it has not ended
// after a few seconds; it is reaped when it ends. Its handlers are not
// called again.
void let_go(Process& process);

// The shell is going: asks every window process to quit, waits a moment for
// them, kills what is left and reaps them all.
void end_all();

}  // namespace quillon::desktop::window_process
