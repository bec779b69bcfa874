// One-shot runs of the home base's subcommands (bin/relay-pair, ...) where
// the user can see and answer them.
#include <mutex>
#include <string>
#include <vector>

#include "homebase/homebase.h"

namespace quillon {

std::optional<std::uint32_t> run_subcommand(ShellState& state, std::string_view name,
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
    return os::run_in_console(command);
}

}  // namespace quillon
