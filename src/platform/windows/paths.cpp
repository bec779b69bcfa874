// Windows: where things are (the install's node.exe, the local application
// data folder) and the environment variables the shell reads. The environment
// block a child gets is made in processes.cpp.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/windows/os_internal.h"

namespace quillon::os {

// ---- Paths -----------------------------------------------------------------

Path node_executable(const Path& install_dir) { return install_dir / L"node" / L"node.exe"; }

// Tries buffers of 260, 520, 1040 and so on up to 33280 characters, and gives nullopt when the
// call fails or even the largest is too small.
std::optional<Path> executable_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), size);
        if (length == 0) return std::nullopt;
        // A path that does not fit is cut and the returned length equals the buffer size, so only
        // a smaller length proves the path whole.
        if (length < size) {
            buffer.resize(length);
            return Path(buffer).parent_path();
        }
        if (buffer.size() >= 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<Path> local_data_dir() {
    wchar_t* folder = nullptr;
    std::optional<Path> result;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder))) {
        result = Path(folder);
    }
    // The folder string is ours to free whether or not the call succeeded; freeing null does
    // nothing.
    CoTaskMemFree(folder);
    return result;
}

// ---- Environment -----------------------------------------------------------

std::optional<std::string> env_var(std::string_view name) {
    auto wide_name = widen(name, true);
    // An embedded NUL would end the name early at c_str() and look up a different variable.
    if (!wide_name || wide_name->empty() || wide_name->find(L'\0') != std::wstring::npos) {
        return std::nullopt;
    }
    std::wstring value;
    DWORD capacity = 128;
    for (;;) {
        value.resize(capacity);
        // A length of zero means either unset or set to nothing. Clearing the last error first
        // tells them apart: nullopt for unset, an empty string for empty.
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name->c_str(), value.data(), capacity);
        if (length == 0) {
            if (GetLastError() != ERROR_SUCCESS) return std::nullopt;
            return std::string();
        }
        // A 200-character value returns 201 against the first capacity of 128; the second pass
        // returns 200, which is below 201, and ends the loop.
        if (length < capacity) {
            value.resize(length);
            return narrow(value, true);
        }
        capacity = length;  // the size needed, terminator included
    }
}

std::optional<std::string> computer_name() { return env_var("COMPUTERNAME"); }

}  // namespace quillon::os
