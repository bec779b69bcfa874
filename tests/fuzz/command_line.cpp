// The Windows command line the shell builds for CreateProcessW, split again
// by the rules Microsoft documents for the C runtime's argv (which
// CommandLineToArgvW shares for what the shell writes): every program and
// argument the shell can be asked to pass must come back unchanged.
//
// Input: the program, then each argument, each ended by "\|"; one byte is
// one UTF-16 code unit (only a few ASCII characters matter to the rules).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/command_line.h"

namespace {

bool blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// argv[0] is the program: quotes group blanks and are dropped, with no
// escapes. Then, per argument: blanks outside quotes separate; 2n
// backslashes before a quote give n backslashes and the quote opens or
// closes a quoted part; 2n+1 give n backslashes and a literal quote; a pair
// of quotes inside a quoted part gives a literal quote and ends the part;
// other backslashes are literal; a line ending inside quotes ends the last
// argument.
std::vector<std::wstring> split_command_line(std::wstring_view line) {
    std::vector<std::wstring> argv;
    std::size_t i = 0;
    std::wstring program;
    for (bool quoted = false; i < line.size() && (quoted || !blank(line[i])); ++i) {
        if (line[i] == L'"')
            quoted = !quoted;
        else
            program += line[i];
    }
    argv.push_back(program);
    for (;;) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i == line.size()) return argv;
        std::wstring arg;
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(line[i]))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == L'\\') ++backslashes, ++i;
            if (i == line.size() || line[i] != L'"') {
                arg.append(backslashes, L'\\');
                if (i < line.size() && (quoted || !blank(line[i]))) arg += line[i++];
                continue;
            }
            arg.append(backslashes / 2, L'\\');
            if (backslashes % 2 == 1) {
                arg += L'"';
            } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
                arg += L'"';
                quoted = false;
                ++i;
            } else {
                quoted = !quoted;
            }
            ++i;
        }
        argv.push_back(arg);
    }
}

std::wstring widen(const std::string& bytes) {
    std::wstring wide;
    for (unsigned char byte : bytes) wide += static_cast<wchar_t>(byte);
    return wide;
}

}  // namespace

// The examples of Microsoft's page on parsing C command-line arguments.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    struct Example {
        const wchar_t* line;
        std::vector<std::wstring> argv;
    };
    const Example examples[] = {
        {LR"("a b c" d e)", {L"a b c", L"d", L"e"}},
        {LR"("ab\"c" "\\" d)", {LR"(ab"c)", LR"(\)", L"d"}},
        {LR"(a\\\b d"e f"g h)", {LR"(a\\\b)", L"de fg", L"h"}},
        {LR"(a\\\"b c d)", {LR"(a\"b)", L"c", L"d"}},
        {LR"(a\\\\"b c" d e)", {LR"(a\\b c)", L"d", L"e"}},
        {LR"(a"b"" c d)", {LR"(ab")", L"c", L"d"}},
    };
    for (const Example& example : examples) {
        std::vector<std::wstring> expected{L"C:\\Program Files\\p.exe"};
        expected.insert(expected.end(), example.argv.begin(), example.argv.end());
        FUZZ_CHECK(split_command_line(std::wstring(LR"("C:\Program Files\p.exe" )") + example.line) == expected);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // spawn refuses an empty program, a quote in it and a NUL anywhere.
    std::wstring program = widen(input.ConsumeRandomLengthString());
    std::erase(program, L'"');
    std::erase(program, L'\0');
    if (program.empty()) program = L"node.exe";
    std::vector<std::wstring> args;
    while (input.remaining_bytes() > 0) {
        args.push_back(widen(input.ConsumeRandomLengthString()));
        std::erase(args.back(), L'\0');
    }

    std::vector<std::wstring> argv = split_command_line(quillon::os::windows_command_line(program, args));
    std::vector<std::wstring> expected{program};
    expected.insert(expected.end(), args.begin(), args.end());
    FUZZ_CHECK(argv == expected);
    return 0;
}
