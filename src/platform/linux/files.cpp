// Linux: files and folders of the data directory, the home base's log, and
// the descriptors that carry them to a child.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/os_internal.h"

namespace quillon::os {

namespace {

Status errno_status() { return Error{error_text(errno)}; }

}  // namespace

File::File(File&& other) noexcept : native_(other.native_) { other.native_ = -1; }

File& File::operator=(File&& other) noexcept {
    std::swap(native_, other.native_);
    return *this;
}

// close() is not retried on EINTR: Linux has released the descriptor anyway.
File::~File() {
    if (is_open()) ::close(fd_of(*this));
}

bool File::is_open() const { return native_ != -1; }

Status create_dir_all(const Path& dir) {
    if (dir.empty()) return Ok{};
    if (::mkdir(dir.c_str(), 0700) == 0) return Ok{};
    int code = errno;
    struct stat info {};
    if (code == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return Ok{};
    if (code != ENOENT || dir.parent_path() == dir) return Error{error_text(code)};

    Status parent = create_dir_all(dir.parent_path());
    if (!parent) return parent;
    if (::mkdir(dir.c_str(), 0700) == 0) return Ok{};
    // Another process may have created it meanwhile.
    code = errno;
    if (code == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return Ok{};
    return Error{error_text(code)};
}

std::optional<std::int64_t> last_write_time(const Path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

FileWrite write_file(const Path& path, std::string_view bytes) {
    FileWrite result;
    // Exclusive first: only that tells a new file from one that was there.
    File file(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    result.created = file.is_open();
    if (!file.is_open() && errno == EEXIST)
        file = File(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
    if (!file.is_open()) {
        result.status = errno_status();
        return result;
    }
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_of(file), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            result.status = errno_status();
            return result;
        }
        if (written == 0) {
            result.status = Error{"failed to write whole buffer"};
            return result;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return result;
}

std::optional<std::string> read_file(const Path& path, std::size_t max_bytes) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!file.is_open() || ::fstat(fd_of(file), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(fd_of(file), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        if (static_cast<std::size_t>(count) > max_bytes - content.size()) return std::nullopt;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    return content;
}

// 0600 like the other files of the data directory: the home base's output is
// the user's own business.
Result<File> open_append(const Path& path) {
    File file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!file.is_open()) return Error{error_text(errno)};
    return file;
}

Status append_to_file(const Path& path, std::string_view bytes) {
    auto file = open_append(path);
    if (!file) return Error{file.error()};
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_of(file.value()), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno_status();
        if (written == 0) return Error{"failed to write whole buffer"};
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return Ok{};
}

Result<File> duplicate(const File& file) {
    File copy(::fcntl(fd_of(file), F_DUPFD_CLOEXEC, 0));
    if (!copy.is_open()) return Error{error_text(errno)};
    return copy;
}

}  // namespace quillon::os
