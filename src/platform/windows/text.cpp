// Windows: text between UTF-8 and UTF-16, paths to and from UTF-8, and the
// system's message for an error number.
#include <windows.h>

#include <climits>

#include "platform/windows/os_internal.h"

namespace quillon::os {

std::optional<std::wstring> widen(std::string_view text, bool strict) {
    // The conversion call returns 0 both for failure and for no input, so empty text must be
    // answered before it.
    if (text.empty()) return std::wstring();
    if (text.size() > INT_MAX) return std::nullopt;
    const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
    const int length = static_cast<int>(text.size());
    // Converts twice: this call only counts the UTF-16 units, the second writes them. With an
    // explicit length no terminator is counted, so the two bytes of "é" give 1.
    const int wide_length = MultiByteToWideChar(CP_UTF8, flags, text.data(), length, nullptr, 0);
    if (wide_length <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    MultiByteToWideChar(CP_UTF8, flags, text.data(), length, wide.data(), wide_length);
    return wide;
}

// Invalid bytes are replaced, but text longer than INT_MAX bytes comes back empty.
std::wstring widen_lossy(std::string_view text) { return widen(text, false).value_or(std::wstring()); }

std::optional<std::string> narrow(std::wstring_view text, bool strict) {
    if (text.empty()) return std::string();
    if (text.size() > INT_MAX) return std::nullopt;
    const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
    const int length = static_cast<int>(text.size());
    // The last two arguments must be null for UTF-8. As in widen, this call only measures: the one
    // unit of "é" gives 2.
    const int narrow_length = WideCharToMultiByte(CP_UTF8, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (narrow_length <= 0) return std::nullopt;
    std::string result(static_cast<std::size_t>(narrow_length), '\0');
    WideCharToMultiByte(CP_UTF8, flags, text.data(), length, result.data(), narrow_length, nullptr, nullptr);
    return result;
}

// Call it straight after the failing function, before another system call can change the last
// error.
std::string last_error_text() { return error_text(static_cast<int>(GetLastError())); }

Path path_from_utf8(std::string_view text) { return Path(widen_lossy(text)); }

// A file name may hold lone surrogates; these become U+FFFD, so such a path does not survive the
// way back through path_from_utf8.
std::string path_to_utf8(const Path& path) { return narrow(path.native(), false).value_or(""); }

std::string error_text(int code) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message;
    if (length > 0 && buffer != nullptr) {
        message = narrow(std::wstring_view(buffer, length), false).value_or("");
    }
    // FORMAT_MESSAGE_ALLOCATE_BUFFER allocates the text for us, to be released with LocalFree.
    if (buffer != nullptr) LocalFree(buffer);
    // System messages end in a line break. On an English system, code 5 gives "Access is denied.
    // (os error 5)".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    if (message.empty()) message = "Unknown error";
    return message + " (os error " + std::to_string(code) + ")";
}

}  // namespace quillon::os
