// Stand-in child for the command-line tests: writes each of its arguments
// (program excluded) to standard output as one line of hexadecimal UTF-8, so
// that blanks, quotes and line breaks come back unambiguously.
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
    // The narrow argv of the C runtime is in the ANSI code page; read the
    // command line as the system splits it instead.
    (void)argc;
    (void)argv;
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; wide != nullptr && i < count; ++i) {
        const int length = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(length), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), length, nullptr, nullptr);
        arg.pop_back();
        args.push_back(arg);
    }
    LocalFree(wide);
    return args;
#else
    return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    for (const std::string& arg : arguments(argc, argv)) {
        for (unsigned char c : arg) std::printf("%02x", c);
        std::printf("\n");
    }
    return 0;
}
