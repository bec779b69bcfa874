// The process entry: the command line as UTF-8, then the shell.
#include <string>
#include <vector>

#include "main/startup.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

namespace {

// Unpaired surrogates become U+FFFD; an argument that is not valid text
// cannot equal "--tray" anyway.
std::string to_utf8(const wchar_t* text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr);
    utf8.pop_back();
    return utf8;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; argv && i < count; ++i) args.push_back(to_utf8(argv[i]));
    LocalFree(argv);
    return quillon::run_shell(args);
}

#else

int main(int argc, char** argv) { return quillon::run_shell(std::vector<std::string>(argv, argv + argc)); }

#endif
