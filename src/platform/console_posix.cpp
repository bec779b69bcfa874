// Programs the user sees and answers, and the log viewer, on Linux. There
// are no console windows: a terminal emulator stands in for one.
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/os.h"

namespace quillon::os {

namespace {

namespace fs = std::filesystem;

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
// running instance unless kept apart.
const std::vector<KnownTerminal>& known_terminals() {
    static const std::vector<KnownTerminal> terminals{
        {"gnome-terminal", {"--wait", "--"}},
        {"konsole", {"--separate", "-e"}},
        {"xfce4-terminal", {"--disable-server", "-x"}},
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

std::optional<Terminal> find_terminal() {
    bool has_display = !env_var("DISPLAY").value_or("").empty() || !env_var("WAYLAND_DISPLAY").value_or("").empty();
    if (!has_display) return std::nullopt;
    std::vector<std::string> candidates;
    if (auto chosen = env_var("TERMINAL")) candidates.push_back(*chosen);
    candidates.push_back("x-terminal-emulator");
    for (const KnownTerminal& known : known_terminals()) candidates.emplace_back(known.name);
    for (const std::string& candidate : candidates) {
        if (auto path = find_program(candidate)) return terminal_at(*path);
    }
    return std::nullopt;
}

// Runs inside the terminal window. Its arguments: the status file, the
// working directory, the number of NAME=value settings, those settings, then
// the program and its arguments. A terminal's server may not pass our
// environment on, so the settings are made here. Terminals do not pass their
// command's exit status on either, so the program's own is written to the
// status file; it stays missing when the program never ran or the window was
// closed on it.
constexpr const char* terminal_wrapper_script =
    "status_file=$1; cd \"$2\" || exit; count=$3; shift 3; "
    "while [ \"$count\" -gt 0 ]; do export \"$1\"; shift; count=$((count - 1)); done; "
    "\"$@\"; echo $? > \"$status_file\"";

std::optional<std::uint32_t> read_exit_status(const Path& status_file) {
    auto text = read_file(status_file);
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    while (digits.ends_with('\n')) digits.remove_suffix(1);
    std::uint32_t status = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return status;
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

std::optional<std::uint32_t> run_in_terminal(const Terminal& terminal, const ChildSpec& command) {
    // A missing program is reported at once instead of in a window that
    // flashes up and closes.
    if (!is_executable_file(command.program)) return std::nullopt;
    auto private_dir = make_private_temp_dir();
    if (!private_dir) return std::nullopt;
    Path status_file = *private_dir / "status";

    std::error_code ignored;
    Path cwd = command.cwd.empty() ? fs::current_path(ignored) : command.cwd;
    ChildSpec in_terminal;
    in_terminal.program = terminal.program;
    in_terminal.args = terminal.before_command;
    in_terminal.args.insert(in_terminal.args.end(),
                            {"/bin/sh", "-c", terminal_wrapper_script, "sh", path_to_utf8(status_file),
                             path_to_utf8(cwd), std::to_string(command.env.size())});
    for (const auto& [name, value] : command.env) in_terminal.args.push_back(name + "=" + value);
    in_terminal.args.push_back(path_to_utf8(command.program));
    in_terminal.args.insert(in_terminal.args.end(), command.args.begin(), command.args.end());

    // The terminal's own exit status says nothing about the program; only
    // that it has ended, after which the status file is complete.
    std::optional<std::uint32_t> status;
    if (run_and_wait(in_terminal)) status = read_exit_status(status_file);
    fs::remove_all(*private_dir, ignored);
    return status;
}

}  // namespace

std::optional<std::uint32_t> run_in_console(const ChildSpec& command) {
    if (auto terminal = find_terminal()) return run_in_terminal(*terminal, command);
    // No display or no terminal emulator: the shell's own streams.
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
