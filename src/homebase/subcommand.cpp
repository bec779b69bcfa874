// One-shot runs of the home base's subcommands (bin/relay-pair, ...) where
// the user can see and answer them.
#include <mutex>
#include <string>
#include <vector>

#include "homebase/homebase.h"

namespace quillon {

namespace {

// Nothing else would tell the user why the menu entry did nothing: a notice
// now, and the reason in the log that "Open log" shows.
void report_unshown(const desktop::AppHandle& app, const os::Path& data_dir, std::string_view name,
                    const std::string& reason) {
    std::string tool(name);
    (void)os::append_to_file(data_dir / "home-base.log", "quillon: " + tool + " did not run: " + reason + "\n");
    desktop::show_notice(app, "Quillon",
                         tool +
                             " needs a terminal window, and none could be opened. Install a terminal emulator "
                             "or set TERMINAL to one. The log has the details.");
}

}  // namespace

std::optional<std::uint32_t> run_subcommand(const desktop::AppHandle& app, ShellState& state, std::string_view name,
                                            const std::vector<std::string>& args) {
    os::ChildSpec command;
    os::Path data_dir;
    {
        std::lock_guard lock(state.mutex);
        command.program = state.node_exe;
        command.cwd = state.homebase_dir;
        data_dir = state.data_dir;
    }
    // Relative to the homebase directory, with the platform's separator.
    command.args = {os::path_to_utf8(os::Path("bin") / os::path_from_utf8(name))};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = {{"TARNWICK_DATA", os::path_to_utf8(data_dir)}};
    auto run = os::run_in_console(command);
    if (run) return run.value();
    report_unshown(app, data_dir, name, run.error());
    return std::nullopt;
}

}  // namespace quillon
