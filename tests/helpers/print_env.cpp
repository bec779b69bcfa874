// Stand-in child for the environment tests: writes every variable of its
// environment, in the order the system holds them, to standard output as one
// line of hexadecimal UTF-8 "NAME=value".
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
extern char** environ;
#endif

namespace {

std::vector<std::string> environment() {
    std::vector<std::string> entries;
#ifdef _WIN32
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
        const int length = WideCharToMultiByte(CP_UTF8, 0, entry, -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(length), '\0');
        WideCharToMultiByte(CP_UTF8, 0, entry, -1, text.data(), length, nullptr, nullptr);
        text.pop_back();
        entries.push_back(text);
    }
    FreeEnvironmentStringsW(block);
#else
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
#endif
    return entries;
}

}  // namespace

int main() {
    for (const std::string& entry : environment()) {
        for (unsigned char c : entry) std::printf("%02x", c);
        std::printf("\n");
    }
    return 0;
}
