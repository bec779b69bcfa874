#include "platform/os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/listener_table.h"
#include "platform/utf8.h"

extern char** environ;

namespace quillon::os {

struct ProcessAccess {
    static Process started(pid_t pid, int pidfd) {
        Process process;
        process.id_ = static_cast<std::uint32_t>(pid);
        process.process_ = pidfd;
        return process;
    }
    static pid_t pid(const Process& process) { return static_cast<pid_t>(process.id_); }
    static int pidfd(const Process& process) { return static_cast<int>(process.process_); }
    static bool reaped(const Process& process) { return process.reaped_; }
    static std::uint32_t exit_code(const Process& process) { return process.exit_code_; }
    static void set_reaped(Process& process, int status) {
        process.reaped_ = true;
        process.exit_code_ = WIFSIGNALED(status) ? 128u + static_cast<std::uint32_t>(WTERMSIG(status))
                                                 : static_cast<std::uint32_t>(WEXITSTATUS(status));
    }
};

namespace {

Status errno_status() { return Error{error_text(errno)}; }

int fd_of(const File& file) { return static_cast<int>(file.native()); }
int fd_of(const Socket& socket) { return static_cast<int>(socket.native()); }

std::optional<Path> home_dir() {
    // Paths are bytes here: HOME and XDG_DATA_HOME need not be UTF-8.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return Path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return Path(found->pw_dir);
}

// The shell's environment with `overrides` put in place of same-named entries.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [key, value] : overrides) replaced = replaced || name == key;
        if (!replaced) entries.emplace_back(text);
    }
    for (const auto& [key, value] : overrides) entries.push_back(key + "=" + value);
    return entries;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// posix_spawn with the child's standard streams, directory and environment.
// Returns the pid, or the errno of the failure (exec errors included: glibc
// reports them from its vfork-style child).
Result<pid_t> start_child(const ChildSpec& command) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int code = posix_spawn_file_actions_init(&actions)) return Error{error_text(code)};
    if (int code = posix_spawnattr_init(&attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        return Error{error_text(code)};
    }

    int code = 0;
    auto step = [&code](int result) { code = code ? code : result; };  // keeps the first failure
    if (command.stdout_to) step(posix_spawn_file_actions_adddup2(&actions, fd_of(*command.stdout_to), 1));
    if (command.stderr_to) step(posix_spawn_file_actions_adddup2(&actions, fd_of(*command.stderr_to), 2));
    // After the dups: a shell started with standard input closed may hold
    // the log on descriptor 0.
    if (command.stdin_null) step(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
    // Descriptors the shell inherited from its own parent may lack close-on-exec.
    step(posix_spawn_file_actions_addclosefrom_np(&actions, 3));
    if (!command.cwd.empty()) step(posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str()));

    // Threads of the shell may block signals; the child starts with none blocked.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    step(posix_spawnattr_setsigmask(&attributes, &no_signals));
    step(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK));

    // A bare name is searched for on PATH. A path is found from the shell's
    // directory, as on Windows, not from the child's working directory.
    bool search_path = !command.program.has_parent_path();
    Path program = command.program;
    if (!search_path) {
        std::error_code absolute_error;
        Path absolute = std::filesystem::absolute(command.program, absolute_error);
        if (!absolute_error) program = absolute;
    }

    std::vector<std::string> argv_strings{program.string()};
    argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env_strings = child_environment(command.env);
    auto argv = c_strings(argv_strings);
    auto envp = c_strings(env_strings);

    pid_t pid = -1;
    auto spawn = search_path ? posix_spawnp : posix_spawn;
    if (code == 0) code = spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (code) return Error{error_text(code)};
    return pid;
}

std::optional<int> wait_for_status(pid_t pid, int options) {
    int status = 0;
    pid_t result;
    do {
        result = waitpid(pid, &status, options);
    } while (result == -1 && errno == EINTR);
    if (result <= 0) return std::nullopt;
    return status;
}

}  // namespace

// ---- Text and errors -------------------------------------------------------

Path path_from_utf8(std::string_view text) { return Path(std::u8string(text.begin(), text.end())); }

std::string path_to_utf8(const Path& path) {
    auto s = path.u8string();
    return std::string(s.begin(), s.end());
}

std::string error_text(int code) {
    char buffer[256];
    // The GNU strerror_r: returns either the buffer or a static string.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(code) + ")";
}

// ---- Paths -----------------------------------------------------------------

Path node_executable(const Path& install_dir) { return install_dir / "node" / "node"; }

std::optional<Path> executable_dir() {
    std::error_code error;
    Path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

std::optional<Path> local_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return Path(xdg);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share";
}

// ---- Environment -----------------------------------------------------------

std::optional<std::string> env_var(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> computer_name() {
    // Set but not UTF-8 is a name gone wrong, not a missing one: the
    // caller's fallback, not the host name.
    if (const char* name = std::getenv("COMPUTERNAME")) {
        if (!is_valid_utf8(name)) return std::nullopt;
        return std::string(name);
    }
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0' || !is_valid_utf8(host)) return std::nullopt;
    return std::string(host);
}

// ---- Files -----------------------------------------------------------------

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

// ---- Processes -------------------------------------------------------------

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
    std::swap(id_, other.id_);
    std::swap(process_, other.process_);
    std::swap(thread_, other.thread_);
    std::swap(reaped_, other.reaped_);
    std::swap(exit_code_, other.exit_code_);
    return *this;
}

Process::~Process() {
    if (process_ >= 0) ::close(static_cast<int>(process_));
}

namespace {

// glibc 2.36 has no wrappers for these everywhere; the system calls are
// there since Linux 5.3 and 5.1.
int open_pidfd(pid_t pid) {
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return -1;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

// Whether `pid` is still a child of this process that nobody has reaped, so
// that no other process can have taken its number. Does not reap it.
bool still_our_child(pid_t pid) {
    siginfo_t info{};
    int result;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result == -1 && errno == EINTR);
    return result == 0;
}

}  // namespace

Result<Process> spawn(const ChildSpec& command) {
    auto pid = start_child(command);
    if (!pid) return Error{pid.error()};
    // Taken at once, while the pid cannot yet belong to anyone else: the
    // signal of a later stop reaches this child or nobody.
    int pidfd = still_our_child(pid.value()) ? open_pidfd(pid.value()) : -1;
    return ProcessAccess::started(pid.value(), pidfd);
}

bool spawn_detached(const ChildSpec& command) {
    auto pid = start_child(command);
    if (!pid) return false;
    pid_t child = pid.value();
    start_detached_thread([child] { wait_for_status(child, 0); });
    return true;
}

PollStatus poll(Process& process) {
    if (ProcessAccess::reaped(process)) return PollStatus::exited;
    pid_t pid = ProcessAccess::pid(process);
    if (pid <= 0) return PollStatus::failed;
    int status = 0;
    pid_t result;
    do {
        result = waitpid(pid, &status, WNOHANG);
    } while (result == -1 && errno == EINTR);
    if (result == 0) return PollStatus::running;
    if (result < 0) return PollStatus::failed;
    ProcessAccess::set_reaped(process, status);
    return PollStatus::exited;
}

ExitWatch::ExitWatch(ExitWatch&& other) noexcept : native_(other.native_) { other.native_ = -1; }
ExitWatch& ExitWatch::operator=(ExitWatch&& other) noexcept {
    std::swap(native_, other.native_);
    return *this;
}
ExitWatch::~ExitWatch() {
    if (native_ >= 0) ::close(static_cast<int>(native_));
}

std::optional<ExitWatch> watch_exit(const Process& process) {
    if (ProcessAccess::reaped(process) || ProcessAccess::pidfd(process) < 0) return std::nullopt;
    int fd = ::fcntl(ProcessAccess::pidfd(process), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    return ExitWatch(static_cast<std::intptr_t>(fd));
}

bool wait_for_exit(const ExitWatch& watch) {
    pollfd ended{static_cast<int>(watch.native()), POLLIN, 0};
    for (;;) {
        int result = ::poll(&ended, 1, -1);
        if (result > 0) return true;
        if (result < 0 && errno != EINTR) return false;
    }
}

bool terminate(Process& process) {
    // Once reaped, by this shell or by anyone, the pid may already belong to
    // another process.
    pid_t pid = ProcessAccess::pid(process);
    if (ProcessAccess::reaped(process) || pid <= 0) return false;
    if (int pidfd = ProcessAccess::pidfd(process); pidfd >= 0)
        return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
    return still_our_child(pid) && ::kill(pid, SIGKILL) == 0;
}

std::optional<std::uint32_t> wait(Process& process) {
    if (!ProcessAccess::reaped(process)) {
        pid_t pid = ProcessAccess::pid(process);
        if (pid <= 0) return std::nullopt;
        auto status = wait_for_status(pid, 0);
        if (!status) return std::nullopt;
        ProcessAccess::set_reaped(process, *status);
    }
    return ProcessAccess::exit_code(process);
}

// ---- Loopback sockets ------------------------------------------------------

Socket::Socket(Socket&& other) noexcept : native_(other.native_) { other.native_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
    std::swap(native_, other.native_);
    return *this;
}

Socket::~Socket() {
    if (native_ != -1) ::close(fd_of(*this));
}

std::optional<Socket> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int fd = fd_of(socket);
    if (fd < 0) return std::nullopt;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return std::nullopt;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        pollfd waiting{fd, POLLOUT, 0};
        int ready;
        do {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return std::nullopt;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return std::nullopt;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
    return socket;
}

bool set_receive_timeout(Socket& socket, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    return ::setsockopt(fd_of(socket), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

bool send_all(Socket& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd_of(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string receive_once(Socket& socket, std::size_t max_bytes) {
    std::string buffer(max_bytes, '\0');
    ssize_t received;
    do {
        received = ::recv(fd_of(socket), buffer.data(), buffer.size(), 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) return {};
    buffer.resize(static_cast<std::size_t>(received));
    return buffer;
}

bool loopback_listener_is_ours(std::uint16_t port) {
    auto ipv4 = read_file("/proc/net/tcp");
    auto owners = ipv4 ? proc_net_loopback_listeners(*ipv4, false, port) : std::nullopt;
    if (!owners) return false;
    // Without IPv6 there is no tcp6 table, and no IPv6 listener either.
    auto ipv6 = read_file("/proc/net/tcp6");
    std::error_code error;
    if (!ipv6 && std::filesystem::exists("/proc/net/tcp6", error)) return false;
    if (ipv6) {
        auto owners6 = proc_net_loopback_listeners(*ipv6, true, port);
        if (!owners6) return false;
        owners->insert(owners->end(), owners6->begin(), owners6->end());
    }
    return !owners->empty() &&
           std::all_of(owners->begin(), owners->end(), [](std::uint32_t uid) { return uid == ::geteuid(); });
}

// ---- Threads and fatal stops -----------------------------------------------

void start_detached_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& error) {
        fatal(std::string("thread: ") + error.what());
    }
}

namespace {

std::function<void()> fatal_cleanup;
std::atomic<bool> fatal_cleanup_started{false};

}  // namespace

void set_fatal_cleanup(std::function<void()> cleanup) { fatal_cleanup = std::move(cleanup); }

[[noreturn]] void fatal(std::string_view message) {
    std::string line(message);
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (fatal_cleanup && !fatal_cleanup_started.exchange(true)) fatal_cleanup();
    ::_exit(1);
}

}  // namespace quillon::os
