#include "platform/command_line.h"

namespace quillon::os {

namespace {

// Quotes around anything empty or holding blanks or quotes, a backslash
// before each quote, and the backslashes in front of a quote or of the
// closing quote doubled.
void append_argument(std::wstring& line, std::wstring_view arg) {
    line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(2 * backslashes + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

}  // namespace

// The program is always quoted: the system reads the first token up to the
// next quote with no escapes.
std::wstring windows_command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
    std::wstring line = L"\"";
    line += program;
    line += L'"';
    for (const std::wstring& arg : args) append_argument(line, arg);
    return line;
}

}  // namespace quillon::os
