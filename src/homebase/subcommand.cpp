// One-shot runs of the home base's tools (bin/relay-pair, ...) where the user
// can see and answer them.
#include <charconv>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "homebase/homebase.h"

#ifndef _WIN32
#include <cstdlib>
#include <system_error>
#endif

namespace quillon {

namespace {

std::optional<std::uint32_t> run_and_wait(const os::ChildSpec& command) {
    auto child = os::spawn(command);
    if (!child) return std::nullopt;
    return os::wait(child.value());
}

#ifndef _WIN32

namespace fs = std::filesystem;

struct Terminal {
    os::Path program;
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

bool is_executable_file(const os::Path& path) {
    std::error_code error;
    auto status = fs::status(path, error);
    if (error || !fs::is_regular_file(status)) return false;
    constexpr auto any_exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    return (status.permissions() & any_exec) != fs::perms::none;
}

// Empty PATH entries (the current directory) are skipped.
std::optional<os::Path> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        os::Path path = os::path_from_utf8(name);
        if (is_executable_file(path)) return path;
        return std::nullopt;
    }
    std::string search = os::env_var("PATH").value_or("");
    std::string_view rest = search;
    while (!rest.empty()) {
        std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty()) continue;
        os::Path candidate = os::path_from_utf8(dir) / os::path_from_utf8(name);
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// x-terminal-emulator and $TERMINAL often lead, through links or a
// "<name>.wrapper" script, to a known terminal that would not wait for the
// tool when called through them; that terminal is then called directly.
Terminal terminal_at(const os::Path& path) {
    std::error_code error;
    os::Path target = fs::canonical(path, error);
    std::string name = os::path_to_utf8((error ? path : target).filename());
    constexpr std::string_view wrapper_suffix = ".wrapper";
    if (name.ends_with(wrapper_suffix)) name.resize(name.size() - wrapper_suffix.size());
    for (const KnownTerminal& known : known_terminals()) {
        if (known.name != name) continue;
        if (os::path_to_utf8(path.filename()) == known.name) return {path, known.before_command};
        if (auto direct = find_program(known.name)) return {*direct, known.before_command};
    }
    // The calling convention every x-terminal-emulator provides.
    return {path, {"-e"}};
}

std::optional<Terminal> find_terminal() {
    bool has_display =
        !os::env_var("DISPLAY").value_or("").empty() || !os::env_var("WAYLAND_DISPLAY").value_or("").empty();
    if (!has_display) return std::nullopt;
    std::vector<std::string> candidates;
    if (auto chosen = os::env_var("TERMINAL")) candidates.push_back(*chosen);
    candidates.push_back("x-terminal-emulator");
    for (const KnownTerminal& known : known_terminals()) candidates.emplace_back(known.name);
    for (const std::string& candidate : candidates) {
        if (auto path = find_program(candidate)) return terminal_at(*path);
    }
    return std::nullopt;
}

// Runs inside the terminal window. Its arguments: the status file, the
// working directory, the data directory, then the program and its arguments.
// Terminals do not pass their command's exit status on, so the tool's own is
// written to the status file; it stays missing when the tool never ran or
// the window was closed on it.
constexpr const char* terminal_wrapper_script =
    "status_file=$1; cd \"$2\" || exit; TARNWICK_DATA=$3; export TARNWICK_DATA; shift 3; "
    "\"$@\"; echo $? > \"$status_file\"";

std::optional<std::uint32_t> read_exit_status(const os::Path& status_file) {
    auto text = os::read_file(status_file);
    if (!text) return std::nullopt;
    std::string_view digits = trim_white_space(*text);
    std::uint32_t status = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return status;
}

std::optional<os::Path> make_private_temp_dir() {
    std::error_code error;
    os::Path base = fs::temp_directory_path(error);
    if (error) return std::nullopt;
    std::string pattern = os::path_to_utf8(base / "quillon-tool-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) return std::nullopt;  // mode 0700
    return os::path_from_utf8(pattern);
}

std::optional<std::uint32_t> run_in_terminal(const Terminal& terminal, const os::Path& node,
                                             const os::Path& homebase_dir, const os::Path& data_dir,
                                             const std::vector<std::string>& tool_args) {
    // A missing runtime is reported at once instead of in a window that
    // flashes up and closes.
    if (!is_executable_file(node)) return std::nullopt;
    auto private_dir = make_private_temp_dir();
    if (!private_dir) return std::nullopt;
    os::Path status_file = *private_dir / "status";

    os::ChildSpec command;
    command.program = terminal.program;
    command.args = terminal.before_command;
    command.args.insert(command.args.end(),
                        {"/bin/sh", "-c", terminal_wrapper_script, "sh", os::path_to_utf8(status_file),
                         os::path_to_utf8(homebase_dir), os::path_to_utf8(data_dir), os::path_to_utf8(node)});
    command.args.insert(command.args.end(), tool_args.begin(), tool_args.end());

    // The terminal's own exit status says nothing about the tool; only that
    // it has ended, after which the status file is complete.
    std::optional<std::uint32_t> status;
    if (run_and_wait(command)) status = read_exit_status(status_file);
    std::error_code ignored;
    fs::remove_all(*private_dir, ignored);
    return status;
}

#endif  // !_WIN32

}  // namespace

std::optional<std::uint32_t> run_subcommand(ShellState& state, std::string_view name,
                                            const std::vector<std::string>& args) {
    os::Path node;
    os::Path homebase_dir;
    os::Path data_dir;
    {
        std::lock_guard lock(state.mutex);
        node = state.node_exe;
        homebase_dir = state.homebase_dir;
        data_dir = state.data_dir;
    }

    // Relative to the homebase directory, with the platform's separator.
    std::vector<std::string> tool_args{os::path_to_utf8(os::Path("bin") / os::path_from_utf8(name))};
    tool_args.insert(tool_args.end(), args.begin(), args.end());

#ifndef _WIN32
    if (auto terminal = find_terminal()) return run_in_terminal(*terminal, node, homebase_dir, data_dir, tool_args);
#endif

    os::ChildSpec command;
    command.program = node;
    command.args = std::move(tool_args);
    command.cwd = homebase_dir;
    command.env = {{"TARNWICK_DATA", os::path_to_utf8(data_dir)}};
#ifdef _WIN32
    command.console = os::Console::new_console;
#else
    command.console = os::Console::inherit;  // no display or no terminal emulator
#endif
    return run_and_wait(command);
}

}  // namespace quillon
