// Helpers shared by the Windows files of the operating-system layer: handles
// kept as integers in os.h's types, and UTF-8 to and from UTF-16. Each
// concern keeps the rest of its helpers to itself. Any thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os.h"

namespace quillon::os {

inline HANDLE as_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
inline std::intptr_t as_native(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }
inline bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// UTF-8 to UTF-16. Strict: nullopt on invalid UTF-8. Lenient: U+FFFD in its place.
std::optional<std::wstring> widen(std::string_view text, bool strict);
std::wstring widen_lossy(std::string_view text);

// UTF-16 to UTF-8. Strict: nullopt on lone surrogates. Lenient: U+FFFD in their place.
std::optional<std::string> narrow(std::wstring_view text, bool strict);

// error_text of GetLastError().
std::string last_error_text();

}  // namespace quillon::os
