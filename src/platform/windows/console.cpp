// Programs the user sees and answers, and the log viewer, on Windows: a
// console window of their own, and Notepad. How a child is started is
// processes.cpp.
#include "platform/os.h"

namespace quillon::os {

Result<std::optional<std::uint32_t>> run_in_console(const ChildSpec& command) {
    ChildSpec in_console = command;
    in_console.stdin_null = false;
    in_console.stdout_to = nullptr;
    in_console.stderr_to = nullptr;
    in_console.console = Console::new_console;
    auto child = spawn(in_console);
    if (!child) return std::optional<std::uint32_t>();
    return wait(child.value());
}

bool show_text_file(const Path& file) {
    ChildSpec viewer;
    viewer.program = "notepad.exe";
    viewer.args = {path_to_utf8(file)};
    return spawn_detached(viewer);
}

}  // namespace quillon::os
