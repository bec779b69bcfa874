// Linux: child processes. A child is started with posix_spawn, held by a
// pidfd so that a stop reaches it or nobody, and reaped with waitpid. The
// terminal a subcommand runs in is terminal.cpp.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/linux/os_internal.h"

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

}  // namespace quillon::os
