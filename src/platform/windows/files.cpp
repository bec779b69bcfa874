// Windows: files and folders of the data directory, the home base's log, and
// the handles that carry them to a child.
#include <windows.h>

#include <algorithm>

#include "platform/windows/os_internal.h"

namespace quillon::os {

namespace {

bool is_existing_directory(const Path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

File::File(File&& other) noexcept : native_(other.native_) { other.native_ = -1; }
File& File::operator=(File&& other) noexcept {
    std::swap(native_, other.native_);
    return *this;
}
File::~File() {
    if (is_open()) CloseHandle(as_handle(native_));
}
bool File::is_open() const { return native_ != -1; }

Status create_dir_all(const Path& dir) {
    if (dir.empty()) return Ok{};
    // A root (Q:\) is its own parent: the climb ends there, whether or
    // not the drive exists.
    const Path parent = dir.parent_path();
    const bool root = parent == dir;
    if (!dir.has_filename() && !root) return create_dir_all(parent);
    if (CreateDirectoryW(dir.c_str(), nullptr)) return Ok{};
    DWORD error = GetLastError();
    if (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) {
        if (!parent.empty() && !root) {
            Status made = create_dir_all(parent);
            if (!made) return made;
            if (CreateDirectoryW(dir.c_str(), nullptr)) return Ok{};
            error = GetLastError();
        }
    }
    // Someone else may have made it meanwhile; a file of that name is an error.
    if (is_existing_directory(dir)) return Ok{};
    return Error{error_text(static_cast<int>(error))};
}

std::optional<std::int64_t> last_write_time(const Path& path) {
    // Opening the file itself (no FILE_FLAG_OPEN_REPARSE_POINT) follows links;
    // backup semantics lets the same call open a directory.
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!ok) return std::nullopt;
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                     info.ftLastWriteTime.dwLowDateTime);
}

FileWrite write_file(const Path& path, std::string_view bytes) {
    FileWrite result;
    File file(as_native(
        CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)));
    if (!file.is_open()) {
        result.status = Error{last_error_text()};
        return result;
    }
    // CREATE_ALWAYS succeeds either way and says which it was.
    result.created = GetLastError() != ERROR_ALREADY_EXISTS;
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(as_handle(file.native()), bytes.data(), chunk, &written, nullptr)) {
            result.status = Error{last_error_text()};
            return result;
        }
        if (written == 0) {
            result.status = Error{"failed to write whole buffer"};
            return result;
        }
        bytes.remove_prefix(written);
    }
    return result;
}

std::optional<std::string> read_file(const Path& path, std::size_t max_bytes) {
    File file(as_native(
        CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
    if (!file.is_open() || GetFileType(as_handle(file.native())) != FILE_TYPE_DISK) return std::nullopt;
    std::string content;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(as_handle(file.native()), buffer, sizeof(buffer), &got, nullptr) || got == 0) {
            return content;
        }
        if (got > max_bytes - content.size()) return std::nullopt;
        content.append(buffer, got);
    }
}

Result<File> open_append(const Path& path) {
    // Write access without FILE_WRITE_DATA: the system puts every write at the
    // current end of the file, whoever else writes to it.
    const DWORD access = FILE_GENERIC_WRITE & ~static_cast<DWORD>(FILE_WRITE_DATA);
    File file(
        as_native(CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)));
    if (!file.is_open()) return Error{last_error_text()};
    return file;
}

Status append_to_file(const Path& path, std::string_view bytes) {
    auto file = open_append(path);
    if (!file) return Error{file.error()};
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(as_handle(file.value().native()), bytes.data(), chunk, &written, nullptr)) {
            return Error{last_error_text()};
        }
        if (written == 0) return Error{"failed to write whole buffer"};
        bytes.remove_prefix(written);
    }
    return Ok{};
}

Result<File> duplicate(const File& file) {
    HANDLE copy = nullptr;
    const HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, as_handle(file.native()), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return Error{last_error_text()};
    }
    return File(as_native(copy));
}

}  // namespace quillon::os
