// Programs the user sees and answers, and the log viewer, on Linux. There
// are no console windows: a terminal emulator stands in for one. How a
// child is started and stopped is processes.cpp.
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/os.h"

namespace quillon::os {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often the private folder is looked at while a terminal starts and
// while the tool runs.
constexpr auto start_poll = 100ms;
constexpr auto run_poll = 500ms;
// A terminal that hands its window to a server returns at once; the server
// gets this long to start the tool before the terminal counts as failed.
constexpr auto handed_over_start_grace = 15s;

struct Terminal {
    Path program;
    // Options that make it run the command given as separate arguments
    // after them, and not return before that command has ended.
    std::vector<std::string> before_command;
};

struct KnownTerminal {
    std::string_view name;
    std::vector<std::string> before_command;
};

// gnome-terminal hands its windows to a server and returns at once unless
// told to --wait; xfce4-terminal and konsole likewise pass new windows to a
// running instance unless kept apart. kitty takes the program as its first
// plain argument; foot too, after "--" so that the program's own options
// are not read as foot's.
const std::vector<KnownTerminal>& known_terminals() {
    static const std::vector<KnownTerminal> terminals{
        {"gnome-terminal", {"--wait", "--"}},
        {"konsole", {"--separate", "-e"}},
        {"xfce4-terminal", {"--disable-server", "-x"}},
        {"kitty", {}},
        {"alacritty", {"-e"}},
        {"foot", {"--"}},
        {"xterm", {"-e"}},
    };
    return terminals;
}

bool is_executable_file(const Path& path) {
    std::error_code error;
    auto status = fs::status(path, error);
    if (error || !fs::is_regular_file(status)) return false;
    constexpr auto any_exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    return (status.permissions() & any_exec) != fs::perms::none;
}

// Empty PATH entries (the current directory) are skipped.
std::optional<Path> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        Path path = path_from_utf8(name);
        if (is_executable_file(path)) return path;
        return std::nullopt;
    }
    std::string search = env_var("PATH").value_or("");
    std::string_view rest = search;
    while (!rest.empty()) {
        std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty()) continue;
        Path candidate = path_from_utf8(dir) / path_from_utf8(name);
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// x-terminal-emulator and $TERMINAL often lead, through links or a
// "<name>.wrapper" script, to a known terminal that would not wait for the
// program when called through them; that terminal is then called directly.
Terminal terminal_at(const Path& path) {
    std::error_code error;
    Path target = fs::canonical(path, error);
    std::string name = path_to_utf8((error ? path : target).filename());
    constexpr std::string_view wrapper_suffix = ".wrapper";
    if (name.ends_with(wrapper_suffix)) name.resize(name.size() - wrapper_suffix.size());
    for (const KnownTerminal& known : known_terminals()) {
        if (known.name != name) continue;
        if (path_to_utf8(path.filename()) == known.name) return {path, known.before_command};
        if (auto direct = find_program(known.name)) return {*direct, known.before_command};
    }
    // The calling convention every x-terminal-emulator provides.
    return {path, {"-e"}};
}

bool has_display() {
    return !env_var("DISPLAY").value_or("").empty() || !env_var("WAYLAND_DISPLAY").value_or("").empty();
}

// The names looked for, in order of preference.
std::vector<std::string> terminal_names() {
    std::vector<std::string> names;
    if (auto chosen = env_var("TERMINAL"); chosen && !chosen->empty()) names.push_back(*chosen);
    names.push_back("x-terminal-emulator");
    for (const KnownTerminal& known : known_terminals()) names.emplace_back(known.name);
    return names;
}

// Runs inside the terminal window. Its arguments: the record folder, the
// working directory, the number of NAME=value settings, those settings, then
// the program and its arguments. It first records its own pid as "started"
// (which fails once the shell has given up on this terminal and removed the
// folder: then nothing runs). A terminal's server may not pass our
// environment on, so the settings are made here. Terminals do not pass their
// command's exit status on, so the program's own goes to "status". Closing
// the window hangs the program up; the wrapper outlives it to record that.
// Each record is one line written at once; only a whole line counts. No
// command but the program is run: the terminal's PATH may lack them.
constexpr const char* terminal_wrapper_script =
    "dir=$1; echo $$ > \"$dir/started\" || exit; "
    "cd \"$2\" || exit; count=$3; shift 3; "
    "while [ \"$count\" -gt 0 ]; do export \"$1\"; shift; count=$((count - 1)); done; "
    "trap : HUP INT QUIT TERM; "
    "\"$@\"; echo $? > \"$dir/status\"";

// A record: one line holding a number; nullopt while it is not whole.
std::optional<std::uint32_t> read_number(const Path& file) {
    auto text = read_file(file);
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    if (!digits.ends_with('\n')) return std::nullopt;
    digits.remove_suffix(1);
    std::uint32_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

// A zombie has ended too.
bool process_alive(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    auto stat = read_file(Path("/proc") / std::to_string(pid) / "stat");
    if (!stat) return true;
    std::size_t paren = stat->rfind(')');
    return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] != 'Z';
}

std::optional<Path> make_private_temp_dir() {
    std::error_code error;
    Path base = fs::temp_directory_path(error);
    if (error) return std::nullopt;
    std::string pattern = path_to_utf8(base / "quillon-tool-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) return std::nullopt;  // mode 0700
    return path_from_utf8(pattern);
}

std::optional<std::uint32_t> run_and_wait(const ChildSpec& command) {
    auto child = spawn(command);
    if (!child) return std::nullopt;
    return wait(child.value());
}

// Starts the terminal on the wrapper, which records into `records`, and
// waits until the wrapper has started in it: the wrapper's pid. The error
// says how the terminal failed. The terminal is reaped whenever it ends.
Result<pid_t> start_wrapper(const Terminal& terminal, const std::vector<std::string>& wrapper, const Path& records) {
    ChildSpec in_terminal;
    in_terminal.program = terminal.program;
    in_terminal.args = terminal.before_command;
    in_terminal.args.push_back("/bin/sh");
    in_terminal.args.push_back("-c");
    in_terminal.args.push_back(terminal_wrapper_script);
    in_terminal.args.push_back("sh");
    in_terminal.args.push_back(path_to_utf8(records));
    in_terminal.args.insert(in_terminal.args.end(), wrapper.begin(), wrapper.end());
    auto started = spawn(in_terminal);
    if (!started) return Error{"could not be started: " + started.error()};
    auto process = std::make_shared<Process>(std::move(started.value()));

    std::optional<Clock::time_point> returned_at;
    for (;;) {
        if (auto pid = read_number(records / "started")) {
            if (!returned_at) start_detached_thread([process] { (void)wait(*process); });
            return static_cast<pid_t>(*pid);
        }
        if (!returned_at) {
            PollStatus state = poll(*process);
            if (state == PollStatus::failed) return Error{"could not be waited for"};
            if (state == PollStatus::exited) {
                std::uint32_t code = wait(*process).value_or(1);
                if (code != 0)
                    return Error{"ended with exit status " + std::to_string(code) + " before the tool started"};
                returned_at = Clock::now();
            }
        } else if (Clock::now() - *returned_at > handed_over_start_grace) {
            return Error{"returned without starting the tool"};
        }
        std::this_thread::sleep_for(start_poll);
    }
}

// Waits, without limit, for the tool under the wrapper to end: its exit
// status, or nullopt when the wrapper went without recording one.
std::optional<std::uint32_t> wait_for_tool(const Path& records, pid_t wrapper) {
    for (;;) {
        if (auto status = read_number(records / "status")) return status;
        if (!process_alive(wrapper)) return read_number(records / "status");
        std::this_thread::sleep_for(run_poll);
    }
}

Result<std::optional<std::uint32_t>> run_in_terminal(const ChildSpec& command) {
    // A missing program is reported at once instead of in a window that
    // flashes up and closes.
    if (!is_executable_file(command.program)) return std::optional<std::uint32_t>();
    auto private_dir = make_private_temp_dir();
    if (!private_dir) return std::optional<std::uint32_t>();

    std::error_code ignored;
    Path cwd = command.cwd.empty() ? fs::current_path(ignored) : command.cwd;
    std::vector<std::string> wrapper{path_to_utf8(cwd), std::to_string(command.env.size())};
    for (const auto& [name, value] : command.env) wrapper.push_back(name + "=" + value);
    wrapper.push_back(path_to_utf8(command.program));
    wrapper.insert(wrapper.end(), command.args.begin(), command.args.end());

    // Each terminal records into a folder of its own, removed when it is
    // given up on: a late start there can no longer run the tool twice.
    std::vector<std::string> failures;
    std::vector<Path> tried;
    for (const std::string& name : terminal_names()) {
        auto path = find_program(name);
        if (!path) continue;
        Terminal terminal = terminal_at(*path);
        Path resolved = fs::canonical(terminal.program, ignored);
        if (std::find(tried.begin(), tried.end(), resolved) != tried.end()) continue;
        tried.push_back(resolved);

        Path records = *private_dir / std::to_string(tried.size());
        fs::create_directory(records, ignored);
        auto wrapper_pid = start_wrapper(terminal, wrapper, records);
        if (!wrapper_pid) {
            failures.push_back(path_to_utf8(terminal.program) + " " + wrapper_pid.error());
            fs::remove_all(records, ignored);
            continue;
        }
        // Removed only now that the tool has ended.
        auto status = wait_for_tool(records, wrapper_pid.value());
        fs::remove_all(*private_dir, ignored);
        return status;
    }
    fs::remove_all(*private_dir, ignored);
    std::string reason = "no terminal emulator could run it";
    if (failures.empty()) {
        reason += ": none was found (looked for";
        for (const std::string& name : terminal_names()) reason += " " + name;
        return Error{reason + ")"};
    }
    for (std::size_t i = 0; i < failures.size(); ++i) reason += (i == 0 ? ": " : "; ") + failures[i];
    return Error{reason};
}

}  // namespace

Result<std::optional<std::uint32_t>> run_in_console(const ChildSpec& command) {
    if (has_display()) return run_in_terminal(command);
    // No display: the shell's own streams.
    ChildSpec on_own_streams = command;
    on_own_streams.stdin_null = false;
    on_own_streams.stdout_to = nullptr;
    on_own_streams.stderr_to = nullptr;
    on_own_streams.console = Console::inherit;
    return run_and_wait(on_own_streams);
}

bool show_text_file(const Path& file) {
    ChildSpec viewer;
    viewer.program = "xdg-open";
    viewer.args = {path_to_utf8(file)};
    return spawn_detached(viewer);
}

}  // namespace quillon::os
