// Keeping the home base (the local Node.js server behind "mission control")
// running: its files in the data directory, launching and stopping it,
// probing ports, supervising it, the address of its page and runs of its
// one-shot subcommands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "homebase/shell_state.h"
#include "platform/desktop.h"
#include "platform/os.h"
#include "platform/result.h"
#include "window/main_window.h"

namespace quillon {

// ---- Data directory files --------------------------------------------------

// Writes a first-run .env ("PORT=…\nBIND=127.0.0.1\nNAME=…\n") unless the
// file's metadata can be read. Linux: created 0600, as the home base may keep
// its token there.
Status ensure_env_file(const os::Path& data_dir, std::uint16_t port);

// The access token: .token trimmed, else the last TOKEN= line of .env.
// Empty when there is none; never fails. Read afresh at every use.
std::string read_token(const os::Path& data_dir);

// What read_token finds in each file's bytes: .token trimmed, or the
// trimmed and unquoted value of the last TOKEN= line of .env. Empty for
// text that is not UTF-8.
std::string_view token_in_token_file(std::string_view content);
std::string_view token_in_env_file(std::string_view content);

// home-base.log opened for appending.
Result<os::File> open_log(const os::Path& data_dir);

// Moves a home-base.log larger than log_rotation_size to home-base.log.1,
// replacing an older one, so that the next open_log begins a new file. A
// failure leaves the log as it is.
inline constexpr std::uintmax_t log_rotation_size = 10 * 1024 * 1024;
void rotate_log(const os::Path& data_dir);

// Removes Unicode White_Space at both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// ---- Launch and stop (caller holds state.mutex) ----------------------------

// Stops the previous child, then starts node on src/index.js in the homebase
// directory with its output appended to home-base.log.
Status launch_home_base(ShellState& state);

// Terminates the child (exit code 1, no warning), waits for it and empties
// the slot. Nothing happens when the slot is empty.
void stop_home_base(ShellState& state);

// For quit and exit: stops the home base for good, so that no launch
// already on its way (a restart, the end of a port selection) starts another.
void stop_home_base_for_exit(ShellState& state);

// ---- Probe and port selection ----------------------------------------------

// Whether 127.0.0.1:port accepts a TCP connection within 400 ms. Any thread,
// no lock.
bool port_in_use(std::uint16_t port);

// Where the home base is to be: the port, and whether to launch our own on
// it (false: a healthy home base answers on 8788 with this user's token and
// is reused).
struct PortChoice {
    std::uint16_t port = standard_port;
    bool launch = true;
};

// Probes 8788 and the fallback ports 8789-8799. Takes no lock and up to
// about 8.4 s; any thread.
PortChoice choose_port(const os::Path& data_dir);

// The health request that carries the token to 8788, and the reader of its
// answer: healthy when one read of at most 64 bytes begins "HTTP/1.1 200".
std::string health_request(std::string_view token);
bool read_health_answer(os::Socket& socket);

// ---- Supervisor ------------------------------------------------------------

// Polls port_in_use every 300 ms until it is true or `budget_seconds` whole
// seconds have passed.
bool wait_for_port(std::uint16_t port, std::uint64_t budget_seconds);

// Starts the detached supervision thread: reuse or launch, open the main
// window at once unless tray_only and the tray icon is shown (waiting for a
// tray host as desktop::wait_for_tray_icon does), then follow every launch
// (its own and the restarts'): the window is told once the home base listens
// and whenever what its page says changes, and a home base that ended, or
// could not be launched, is launched again at the pace of state.pace. A
// reused home base is looked at every 3 s; once it no longer listens the
// window leaves its page, and at the same pace the port is selected again
// and the shell launches its own. Nothing is launched while a port selection
// runs: what it launches or reuses is followed instead. Quit and the exit
// hook (stop_home_base_for_exit) end it.
void start_supervision(const desktop::AppHandle& app, std::shared_ptr<ShellState> state, bool tray_only);

// Stops and relaunches the home base (after a port selection when
// probe_first), then refreshes the main window from a refresh thread once the
// port listens; that wait ends early when the new child does. The count of
// short runs starts afresh. While a port selection runs elsewhere the restart is queued
// and carried out right after it, so this never waits for a probe. Takes the
// lock itself; never call it with the lock held.
void restart_home_base(const desktop::AppHandle& app, std::shared_ptr<ShellState> state, bool probe_first);

// A load of the home base's page failed while it listened (a connection cut
// or refused for a moment, a home base not our own that went away): the
// window tries the page again after 3 s, then after 10, 30 and 60 s, 60 s
// from then on, until a load succeeds; a home base that begins to listen
// anew, or a restart, starts the pauses again. One try waits at a time.
// Nothing while it does not listen: the watcher moves the window once it
// does. Takes the lock itself.
void load_page_again_later(const desktop::AppHandle& app, std::shared_ptr<ShellState> state);

// Last-write time of .env, or nullopt when its metadata cannot be read.
using EnvStamp = std::optional<std::int64_t>;
EnvStamp env_stamp(const os::Path& data_dir);

// ---- The page --------------------------------------------------------------

// "http://127.0.0.1:{port}/app#t={token}", or without the fragment when there
// is no token; built afresh from the port and .token at every call. Takes
// the lock: never call it with the lock held.
std::string home_base_url(ShellState& state);

// The address, whether the home base listens, and what the shell's own page
// says meanwhile: that it is starting, that it keeps stopping and relaunches
// are slowed, or why the last launch failed. Takes the lock.
MainWindowPage home_base_page(ShellState& state);

// The same address for a given port and token.
std::string home_base_url(std::uint16_t port, std::string_view token);

// ---- Subcommands -----------------------------------------------------------

// Runs `node bin/<name> <args…>` in the homebase directory with TARNWICK_DATA
// added to the environment, in a console of its own (os::run_in_console), and
// waits without limit for it to exit. Its exit code, or nullopt when it could
// not be started or waited for. When it cannot be shown to the user at all,
// the user is told in a notice and the reason goes to home-base.log. Takes
// the lock only to copy the paths.
std::optional<std::uint32_t> run_subcommand(const desktop::AppHandle& app, ShellState& state, std::string_view name,
                                            const std::vector<std::string>& args);

}  // namespace quillon
