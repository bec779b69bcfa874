// The command line CreateProcessW is given. Portable, so that the quoting
// can be checked on every system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillon::os {

// The program in quotes (it may not hold a quote itself), then each argument
// quoted so that CommandLineToArgvW and the C runtimes, which follow the same
// rules, give it back unchanged.
std::wstring windows_command_line(std::wstring_view program, const std::vector<std::wstring>& args);

}  // namespace quillon::os
