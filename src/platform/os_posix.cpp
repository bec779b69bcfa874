#include "platform/os.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace quillon::os {

Path path_from_utf8(std::string_view text) { return Path(std::u8string(text.begin(), text.end())); }
std::string path_to_utf8(const Path& path) {
    auto s = path.u8string();
    return std::string(s.begin(), s.end());
}
std::string error_text(int code) { return "error (os error " + std::to_string(code) + ")"; }
std::optional<Path> executable_dir() { return std::nullopt; }
std::optional<Path> local_data_dir() { return std::nullopt; }
std::optional<std::string> env_var(std::string_view) { return std::nullopt; }
std::optional<std::string> computer_name() { return std::nullopt; }

File::File(File&& other) noexcept : native_(other.native_) { other.native_ = -1; }
File& File::operator=(File&& other) noexcept {
    std::swap(native_, other.native_);
    return *this;
}
File::~File() = default;
bool File::is_open() const { return native_ != -1; }

Status create_dir_all(const Path&) { return Error{"not built yet"}; }
std::optional<std::int64_t> last_write_time(const Path&) { return std::nullopt; }
Status write_file(const Path&, std::string_view) { return Error{"not built yet"}; }
std::optional<std::string> read_file(const Path&) { return std::nullopt; }
Result<File> open_append(const Path&) { return Error{"not built yet"}; }
Result<File> duplicate(const File&) { return Error{"not built yet"}; }

Process::Process(Process&& other) noexcept { *this = std::move(other); }
Process& Process::operator=(Process&& other) noexcept {
    std::swap(id_, other.id_);
    std::swap(process_, other.process_);
    std::swap(thread_, other.thread_);
    std::swap(reaped_, other.reaped_);
    std::swap(exit_code_, other.exit_code_);
    return *this;
}
Process::~Process() = default;

Result<Process> spawn(const ChildSpec&) { return Error{"not built yet"}; }
bool spawn_detached(const ChildSpec&) { return false; }
PollStatus poll(Process&) { return PollStatus::failed; }
bool terminate(Process&) { return false; }
std::optional<std::uint32_t> wait(Process&) { return std::nullopt; }

Socket::Socket(Socket&& other) noexcept : native_(other.native_) { other.native_ = -1; }
Socket& Socket::operator=(Socket&& other) noexcept {
    std::swap(native_, other.native_);
    return *this;
}
Socket::~Socket() = default;
std::optional<Socket> connect_loopback(std::uint16_t, std::chrono::milliseconds) { return std::nullopt; }
bool set_receive_timeout(Socket&, std::chrono::milliseconds) { return false; }
bool send_all(Socket&, std::string_view) { return false; }
std::string receive_once(Socket&, std::size_t) { return {}; }

void start_detached_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }
[[noreturn]] void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::_Exit(1);
}

}  // namespace quillon::os
