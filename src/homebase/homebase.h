// Keeping the home base (the local Node.js server behind "mission control")
// running: its files in the data directory, launching and stopping it,
// probing ports, supervising it and running its one-shot tools.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/shell_state.h"
#include "platform/desktop.h"
#include "platform/os.h"
#include "platform/result.h"

namespace quillon {

// ---- Data directory files --------------------------------------------------

// Writes a first-run .env ("PORT=…\nBIND=127.0.0.1\nNAME=…\n") unless the
// file's metadata can be read. Linux: created 0600, as the home base may keep
// its token there.
Status ensure_env_file(const os::Path& data_dir, std::uint16_t port);

// The access token: .token trimmed, else the last TOKEN= line of .env.
// Empty when there is none; never fails. Read afresh at every use.
std::string read_token(const os::Path& data_dir);

// home-base.log opened for appending.
Result<os::File> open_log(const os::Path& data_dir);

// Removes Unicode White_Space at both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// ---- Launch and stop (caller holds state.mutex) ----------------------------

// Stops the previous child, then starts node on src/index.js in the homebase
// directory with its output appended to home-base.log.
Status launch_home_base(ShellState& state);

// Terminates the child (exit code 1, no warning), waits for it and empties
// the slot. Nothing happens when the slot is empty.
void stop_home_base(ShellState& state);

// ---- Probe and port selection ----------------------------------------------

// Whether 127.0.0.1:port accepts a TCP connection within 400 ms. Any thread,
// no lock.
bool port_in_use(std::uint16_t port);

// Sets state.port. True: launch our own home base on it. False: a healthy
// home base answers on 8788 with this user's token and is reused. Caller
// holds state.mutex; takes up to about 8.4 s.
bool choose_port(ShellState& state);

// ---- Supervisor ------------------------------------------------------------

// Polls port_in_use every 300 ms until it is true or `budget_seconds` whole
// seconds have passed.
bool wait_for_port(std::uint16_t port, std::uint64_t budget_seconds);

// Starts the detached supervision thread: reuse or launch, wait, open the
// main window unless tray_only, then watch the child every 3 s.
void start_supervision(const desktop::AppHandle& app, std::shared_ptr<ShellState> state, bool tray_only);

// Stops and relaunches the home base (after a port selection when
// probe_first), then refreshes the main window from a refresh thread once the
// port listens. Takes the lock itself; never call it with the lock held.
void restart_home_base(const desktop::AppHandle& app, std::shared_ptr<ShellState> state, bool probe_first);

// Last-write time of .env, or nullopt when its metadata cannot be read.
using EnvStamp = std::optional<std::int64_t>;
EnvStamp env_stamp(const os::Path& data_dir);

// ---- Tools -----------------------------------------------------------------

// Runs `node bin/<name> <args…>` in the homebase directory with TARNWICK_DATA
// added to the environment, and waits without limit for it to exit. Its exit
// code, or nullopt when it could not be started or waited for.
// Windows: the tool gets a console window of its own (CREATE_NEW_CONSOLE).
// Linux has no console windows: when DISPLAY or WAYLAND_DISPLAY is set, the
// tool runs in a terminal emulator window ($TERMINAL, x-terminal-emulator,
// gnome-terminal, konsole, xfce4-terminal, xterm; the first found on PATH),
// each called so that it returns only when its command has ended
// (gnome-terminal --wait, ...). A /bin/sh wrapper given the program and its
// arguments as separate arguments writes the tool's own exit status to a
// file in a private temporary directory (mode 0700); a terminal that returns
// before the tool ends, or a window closed on the tool, gives nullopt. With
// no display or no terminal emulator the tool runs on the shell's own
// standard streams. Takes the lock only to copy the paths.
std::optional<std::uint32_t> run_subcommand(ShellState& state, std::string_view name,
                                            const std::vector<std::string>& args);

}  // namespace quillon
