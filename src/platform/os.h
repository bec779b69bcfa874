// The operating-system layer: paths, environment, files, processes and
// loopback sockets. One implementation per OS, a file per concern in linux/
// and windows/.
//
// Every function here is safe to call from any thread. Texts are UTF-8;
// paths are std::filesystem::path (wide on Windows), converted with
// path_from_utf8 / path_to_utf8.
//
// An error text is the system's message for the error followed by its
// number, e.g. "No such file or directory (os error 2)".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace quillon::os {

using Path = std::filesystem::path;

Path path_from_utf8(std::string_view text);
std::string path_to_utf8(const Path& path);

// The system's message for an OS error number (errno / GetLastError),
// followed by " (os error N)".
std::string error_text(int code);

// ---- Paths -----------------------------------------------------------------

// Directory holding the running executable.
std::optional<Path> executable_dir();

// The private Node.js runtime inside the install folder: node/node.exe on
// Windows, node/node elsewhere.
Path node_executable(const Path& install_dir);

// Per-user local application-data folder.
// Windows: the known folder for local app data (FOLDERID_LocalAppData).
// Linux: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::optional<Path> local_data_dir();

// ---- Environment -----------------------------------------------------------

// One variable of the process environment; nullopt when it is unset or its
// value is not valid Unicode.
std::optional<std::string> env_var(std::string_view name);

// The name the user knows this computer by.
// Windows: COMPUTERNAME, or nullopt when unset or not valid Unicode.
// Linux has no COMPUTERNAME by default: COMPUTERNAME when set (nullopt when
// it is not valid UTF-8), else the host name, else nullopt. The caller
// supplies the final fallback.
std::optional<std::string> computer_name();

// ---- Files -----------------------------------------------------------------

// An open file; closed when destroyed. Move-only.
class File {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const;
    // The native descriptor (int) or HANDLE, as an integer.
    std::intptr_t native() const { return native_; }
    explicit File(std::intptr_t native) : native_(native) {}

private:
    std::intptr_t native_ = -1;
};

// Creates the directory and any missing parents; an existing directory is
// fine. Linux: directories created here get mode 0700.
Status create_dir_all(const Path& dir);

// Last-write time of a file, following links, as the file system reports it
// (Windows: FILETIME ticks; Linux: nanoseconds since the epoch). nullopt when
// the metadata cannot be read.
std::optional<std::int64_t> last_write_time(const Path& path);

// What write_file did: its status, and whether the file is new, made by
// this call (false when one was already there and was truncated).
struct FileWrite {
    Status status = Ok{};
    bool created = false;
};

// Creates or truncates the file and writes all of `bytes`: partial writes are
// repeated, interrupted writes retried, and a write that makes no progress
// fails with "failed to write whole buffer". What was written stays on a
// failure. Linux: a created file gets mode 0600.
FileWrite write_file(const Path& path, std::string_view bytes);

// Reads the whole of a regular file. nullopt when it cannot be opened, is
// not a regular file (a pipe would block, a device may never end) or holds
// more than max_bytes; a read error part-way ends the read and returns what
// was read before it.
std::optional<std::string> read_file(const Path& path, std::size_t max_bytes = SIZE_MAX);

// Opens for appending (every write goes to the end), creating the file if
// missing and never truncating it. Windows: shared for read, write and delete.
// The handle is not inheritable.
Result<File> open_append(const Path& path);

// Appends all of `bytes` to the file, opened as open_append opens it.
Status append_to_file(const Path& path, std::string_view bytes);

// A second, non-inheritable handle to the same open file.
Result<File> duplicate(const File& file);

// ---- Processes -------------------------------------------------------------

enum class Console {
    none,         // Windows: CREATE_NO_WINDOW. Linux: nothing to do.
    new_console,  // Windows: CREATE_NEW_CONSOLE. Linux: nothing to do (see run_in_console).
    inherit,      // no creation flags at all
};

struct ChildSpec {
    // A bare name is searched for: Linux on PATH, Windows by CreateProcessW's
    // program search.
    Path program;
    std::vector<std::string> args;  // not including the program itself
    Path cwd;                       // empty: the shell's own
    // Added to the shell's own environment, each replacing a variable of the
    // same name (Windows: names compare case-insensitively).
    std::vector<std::pair<std::string, std::string>> env;
    bool stdin_null = false;          // false: inherited
    const File* stdout_to = nullptr;  // nullptr: inherited
    const File* stderr_to = nullptr;  // nullptr: inherited
    Console console = Console::inherit;
};

enum class PollStatus { running, exited, failed };

// A started child process; its handles are released when destroyed (which
// neither ends nor waits for the process). Move-only.
class Process {
public:
    Process() = default;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    // Linux: the pid. Windows: the process id.
    std::uint32_t id() const { return id_; }

private:
    friend struct ProcessAccess;
    std::uint32_t id_ = 0;
    std::intptr_t process_ = -1;  // Windows: process HANDLE; Linux: pidfd, -1 without one
    std::intptr_t thread_ = -1;   // Windows: main-thread HANDLE
    bool reaped_ = false;         // Linux: waitpid has collected it
    std::uint32_t exit_code_ = 0;
};

// Starts the program. The child inherits exactly its three standard streams:
// Linux: every other descriptor is close-on-exec. Windows: CreateProcessW with
// a PROC_THREAD_ATTRIBUTE_HANDLE_LIST, a command line quoted by the
// CommandLineToArgvW rules and a sorted Unicode environment block.
// The error is the system's description of the failure.
Result<Process> spawn(const ChildSpec& command);

// Starts the program and lets it go: no handle is kept and it is never waited
// for by the caller. Linux: reaped in the background so no zombie remains.
bool spawn_detached(const ChildSpec& command);

// Has the child ended? Never waits. Linux: waitpid(WNOHANG), which reaps it.
PollStatus poll(Process& process);

// Ends the child without warning: Windows TerminateProcess with exit code 1,
// Linux SIGKILL through its pidfd, or to its pid only while it is still an
// unreaped child of the shell. False when the system refused (e.g. it had
// already ended) or the child is no longer the shell's to signal.
bool terminate(Process& process);

// Waits without limit for the child to end; its exit code, or nullopt when
// waiting failed. Linux: a child killed by a signal reports 128 + signal.
std::optional<std::uint32_t> wait(Process& process);

// Learns of a child's end without reaping it or holding its slot, so that
// one thread can sleep until the child ends while another may stop it.
// Linux: a pidfd. Windows: a second handle to the process. Closed when
// destroyed. Move-only.
class ExitWatch {
public:
    explicit ExitWatch(std::intptr_t native) : native_(native) {}
    ExitWatch(ExitWatch&& other) noexcept;
    ExitWatch& operator=(ExitWatch&& other) noexcept;
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;
    ~ExitWatch();

    std::intptr_t native() const { return native_; }

private:
    std::intptr_t native_ = -1;
};

// nullopt when the system cannot watch it (Linux before 5.3) or the process
// has been reaped already. Call it where nothing can reap the child meanwhile.
std::optional<ExitWatch> watch_exit(const Process& process);

// Blocks without limit until the watched process has ended; false when the
// wait failed.
bool wait_for_exit(const ExitWatch& watch);

// Runs the program where the user can see and answer it, and waits without
// limit for it to end: its exit code, or nullopt when it could not be
// started or waited for. The error: no way was found to show it to the user
// at all; it says what was tried and how each try failed. Its standard
// streams and `console` are chosen here.
// Windows: a console window of its own (CREATE_NEW_CONSOLE); never an error.
// Linux has no console windows: when DISPLAY or WAYLAND_DISPLAY is set, a
// terminal emulator: $TERMINAL, x-terminal-emulator, then gnome-terminal,
// konsole, xfce4-terminal, kitty, alacritty, foot and xterm, each called as
// it runs a program with arguments and, where it can, keeps its own process
// (gnome-terminal --wait, ...). One that cannot be started, or ends with a
// non-zero status before the program started, is passed over for the next.
// The program runs under a /bin/sh wrapper, given it and its arguments as
// separate arguments, that records first its own start and then the
// program's exit status in a private temporary directory (mode 0700); the
// wait is for that record, whatever the terminal does, and the directory is
// removed once the program has ended. With no display the program runs on
// the shell's own standard streams.
Result<std::optional<std::uint32_t>> run_in_console(const ChildSpec& command);

// Shows a text file in the system's viewer and lets it go: Windows
// notepad.exe, Linux xdg-open, each found on the search path and given the
// path as its only argument. False when it could not be started.
bool show_text_file(const Path& file);

// ---- Loopback sockets ------------------------------------------------------

// A connected TCP socket; closed when destroyed. Move-only.
class Socket {
public:
    Socket() = default;
    explicit Socket(std::intptr_t native) : native_(native) {}
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    std::intptr_t native() const { return native_; }

private:
    std::intptr_t native_ = -1;
};

// TCP connection to 127.0.0.1:port: a non-blocking connect, then a wait of
// at most `timeout` for it to complete. nullopt on refusal, time-out or any
// error. Windows: a closed loopback port does not refuse quickly (about 2 s),
// so there the time-out is the usual "not listening" answer.
std::optional<Socket> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

// SO_RCVTIMEO; false when it could not be set.
bool set_receive_timeout(Socket& socket, std::chrono::milliseconds timeout);

// Sends every byte; interrupted sends are repeated. False on any other error
// or a send that writes nothing.
bool send_all(Socket& socket, std::string_view bytes);

// One receive of at most max_bytes. An error, time-out or closed connection
// gives an empty string.
std::string receive_once(Socket& socket, std::size_t max_bytes);

// Does the TCP listener that takes connections to 127.0.0.1:port belong to
// the current user? True only when at least one listening socket would take
// them (bound to 127.0.0.1 or 0.0.0.0, or in IPv6 to :: or ::ffff:127.0.0.1)
// and every such socket belongs to this user; false when nothing listens or
// ownership cannot be established. Reads the system's socket tables and
// never connects to the port.
// Linux: the LISTEN rows of /proc/net/tcp and /proc/net/tcp6 (the caller's
// network namespace); a socket's uid must equal the effective uid.
// Windows: GetExtendedTcpTable's IPv4 and IPv6 listeners with their owning
// processes; each process's token user must equal this process's. A process
// that may not be opened or queried (another user's, the system's) is not
// ours. Wine 8 names no owning process in these tables (its sockets live in
// wineserver), so there the answer is always false.
bool loopback_listener_is_ours(std::uint16_t port);

// ---- Threads and fatal stops -----------------------------------------------

// Starts a detached thread; a thread that cannot be started stops the shell.
void start_detached_thread(std::function<void()> body);

// Writes the message and a line break to standard error, runs the fatal
// cleanup (once, even when it stops fatally itself) and ends the process with
// exit code 1. Any thread.
[[noreturn]] void fatal(std::string_view message);

// What every fatal stop does before the process ends, so that no fatal path
// can leave behind what must not outlive the shell. Set it before the
// threads that may call fatal start; it runs on the thread that called fatal.
void set_fatal_cleanup(std::function<void()> cleanup);

}  // namespace quillon::os
