// Windows: child processes, started with CreateProcessW with a command line
// quoted as the C runtime splits it (command_line.cpp), an environment block
// and only the handles meant for the child; stopped with TerminateProcess.
// The console a subcommand runs in is console.cpp.
#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "platform/command_line.h"
#include "platform/windows/os_internal.h"

namespace quillon::os {

// The way from the free functions here to Process's private handles. A Process owns both its
// process and its thread handle, and -1 in either field means there is none to close.
struct ProcessAccess {
    // Takes over both handles of a successful CreateProcessW; the caller must not close them as
    // well.
    static Process adopt(const PROCESS_INFORMATION& info) {
        Process process;
        process.id_ = info.dwProcessId;
        process.process_ = reinterpret_cast<std::intptr_t>(info.hProcess);
        process.thread_ = reinterpret_cast<std::intptr_t>(info.hThread);
        return process;
    }
    static HANDLE process_handle(const Process& process) { return reinterpret_cast<HANDLE>(process.process_); }
    // Resetting each field to -1 makes a second close harmless.
    static void close(Process& process) {
        for (std::intptr_t* handle : {&process.process_, &process.thread_}) {
            if (*handle != -1) CloseHandle(reinterpret_cast<HANDLE>(*handle));
            *handle = -1;
        }
    }
};

namespace {

// ---- Command line and environment block ------------------------------------

std::wstring_view variable_name(std::wstring_view entry) {
    // Skip the first character: hidden per-drive variables look like "=C:=C:\dir".
    const std::size_t equals = entry.find(L'=', 1);
    // "PATH=C:\bin" gives "PATH", and "=C:=C:\dir" gives "=C:". An entry with no further equals
    // sign is a name as a whole.
    return entry.substr(0, equals == std::wstring_view::npos ? entry.size() : equals);
}

// Ordinal comparison ignoring case, as the system orders environment blocks.
int compare_names(std::wstring_view a, std::wstring_view b) {
    // CompareStringOrdinal returns 1, 2 or 3 for less, equal or greater; taking away CSTR_EQUAL
    // (2) gives the usual -1, 0 or 1.
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) -
           CSTR_EQUAL;
}

std::vector<std::wstring> current_environment() {
    std::vector<std::wstring> entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    // The block is a run of NUL-terminated strings closed by an empty one, so each step skips a
    // string and its terminator.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        entries.emplace_back(entry);
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

// The shell's environment with the additions, each replacing any variable
// whose name matches ignoring case, sorted as CreateProcessW expects.
std::wstring environment_block(const std::vector<std::pair<std::wstring, std::wstring>>& additions) {
    std::vector<std::wstring> entries = current_environment();
    for (const auto& [name, value] : additions) {
        // Erasing before adding also covers the additions themselves: of "Path" followed by
        // "PATH", only the later one stays.
        std::erase_if(entries,
                      [&name](const std::wstring& entry) { return compare_names(variable_name(entry), name) == 0; });
        entries.push_back(name + L"=" + value);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return compare_names(variable_name(a), variable_name(b)) < 0;
    });
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    // The extra NUL ends the block: A=1 and B=2 become "A=1", NUL, "B=2", NUL, NUL. With no
    // entries there is no string terminator before it, so a second NUL is added to keep the double
    // ending.
    block += L'\0';
    if (entries.empty()) block += L'\0';
    return block;
}

// ---- Standard handles of a child -------------------------------------------

// Inheritable copies of the child's standard handles, made for one
// CreateProcessW call and closed after it. The originals keep their inherit
// flag, so a spawn on another thread cannot pick them up.
struct ChildHandles {
    // Indexed as stdin, stdout, stderr. These are borrowed from `owned`, which alone decides what
    // is closed; null means the child gets no such stream.
    HANDLE handles[3] = {nullptr, nullptr, nullptr};
    std::vector<HANDLE> owned;

    ChildHandles() = default;
    ChildHandles(const ChildHandles&) = delete;
    ChildHandles& operator=(const ChildHandles&) = delete;
    ~ChildHandles() {
        for (HANDLE handle : owned) CloseHandle(handle);
    }

    // Hands ownership of the handle to this object and returns it, so that it can be stored in its
    // slot in the same statement.
    HANDLE keep(HANDLE handle) {
        owned.push_back(handle);
        return handle;
    }
};

std::optional<HANDLE> inheritable_copy(HANDLE source) {
    HANDLE copy = nullptr;
    const HANDLE self = GetCurrentProcess();
    // The TRUE makes only the copy inheritable; the source handle's own flag is left as it was.
    if (!DuplicateHandle(self, source, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return std::nullopt;
    }
    return copy;
}

// Fills all three slots, since STARTF_USESTDHANDLES replaces all three streams at once. A stream
// that was not redirected gets a copy of this process's own. On an error, the copies made so far
// are closed by the destructor of `child`.
Status prepare_handles(const ChildSpec& command, ChildHandles& child) {
    if (command.stdin_null) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE null_device =
            CreateFileW(L"NUL", GENERIC_READ, share_all, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (null_device == INVALID_HANDLE_VALUE) return Error{last_error_text()};
        child.handles[0] = child.keep(null_device);
    }
    const File* redirected[3] = {nullptr, command.stdout_to, command.stderr_to};
    const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        if (child.handles[i] != nullptr) continue;
        // A redirect the caller asked for must work, so failing to copy it is an error, whereas
        // failing to copy one of our own streams below just leaves the slot null.
        if (redirected[i] != nullptr) {
            auto copy = inheritable_copy(as_handle(redirected[i]->native()));
            if (!copy) return Error{last_error_text()};
            child.handles[i] = child.keep(*copy);
            continue;
        }
        // A GUI process may have no standard handles; the child then gets none.
        const HANDLE own = GetStdHandle(standard[i]);
        if (!usable(own)) continue;
        if (auto copy = inheritable_copy(own)) child.handles[i] = child.keep(*copy);
    }
    return Ok{};
}

// Zero adds no flag, and the child then shares this process's console if there is one.
DWORD console_flag(Console console) {
    switch (console) {
        case Console::none:
            return CREATE_NO_WINDOW;
        case Console::new_console:
            return CREATE_NEW_CONSOLE;
        case Console::inherit:
            return 0;
    }
    return 0;
}

// The command line and the environment block are NUL-terminated, so a NUL inside an argument or
// value would cut it short or split it into another entry.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

Process::Process(Process&& other) noexcept { *this = std::move(other); }
// Swapping leaves this object's former handles in `other`, whose destructor closes them.
Process& Process::operator=(Process&& other) noexcept {
    std::swap(id_, other.id_);
    std::swap(process_, other.process_);
    std::swap(thread_, other.thread_);
    std::swap(reaped_, other.reaped_);
    std::swap(exit_code_, other.exit_code_);
    return *this;
}
// Closes the handles only; a child that is still running goes on running.
Process::~Process() { ProcessAccess::close(*this); }

// Checks the whole request before any handle is opened, then builds the command line, the
// environment and, if a stream is redirected, the list of handles to inherit. The order of the
// locals matters: `child` and `attributes` must outlive the CreateProcessW call that reads them.
Result<Process> spawn(const ChildSpec& command) {
    const std::wstring& program = command.program.native();
    // The program name is the first part of the command line. A quote cannot occur in a Windows
    // file name and would break the quoting around it.
    bool valid =
        !program.empty() && program.find(L'"') == std::wstring::npos && program.find(L'\0') == std::wstring::npos;
    std::vector<std::wstring> args;
    for (const std::string& arg : command.args) {
        valid = valid && !holds_nul(arg);
        args.push_back(widen_lossy(arg));
    }
    std::vector<std::pair<std::wstring, std::wstring>> additions;
    for (const auto& [name, value] : command.env) {
        // An equals sign in a name would move the point where the name ends: "A=B" with value "C"
        // would read as A set to "B=C".
        valid = valid && !name.empty() && name.find('=') == std::string::npos && !holds_nul(name) && !holds_nul(value);
        additions.emplace_back(widen_lossy(name), widen_lossy(value));
    }
    if (!valid) return Error{error_text(ERROR_INVALID_PARAMETER)};

    std::wstring line = windows_command_line(program, args);
    // An empty string here means that nothing was added; null is then passed on and the child
    // inherits this process's environment unchanged.
    const std::wstring environment = command.env.empty() ? std::wstring() : environment_block(additions);

    DWORD flags = console_flag(command.console) | CREATE_UNICODE_ENVIRONMENT;
    STARTUPINFOEXW startup{};
    // The plain size holds as long as no attribute list is attached; it is raised together with
    // EXTENDED_STARTUPINFO_PRESENT below, as the two must agree.
    startup.StartupInfo.cb = sizeof(STARTUPINFOW);
    ChildHandles child;
    std::vector<char> attributes;
    // Streams left alone are not touched at all, so a new console gives the
    // child that console's streams rather than the shell's.
    if (command.stdin_null || command.stdout_to != nullptr || command.stderr_to != nullptr) {
        Status prepared = prepare_handles(command, child);
        if (!prepared) return Error{prepared.error()};
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = child.handles[0];
        startup.StartupInfo.hStdOutput = child.handles[1];
        startup.StartupInfo.hStdError = child.handles[2];

        SIZE_T size = 0;
        // This first call is expected to fail; it only reports the size that a list with one
        // attribute needs.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return Error{last_error_text()};
        // The handle list limits inheritance to these copies, even if other inheritable handles
        // are open in the process. `owned` is never empty here, because the condition above
        // guarantees at least one stream that was either kept or returned as an error. The list
        // refers to the array in `owned` without copying it, so nothing may be added to it
        // afterwards.
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, child.owned.data(),
                                       child.owned.size() * sizeof(HANDLE), nullptr, nullptr)) {
            // The error text is taken before the clean-up call, which could change the last error.
            const std::string text = last_error_text();
            DeleteProcThreadAttributeList(list);
            return Error{text};
        }
        startup.lpAttributeList = list;
        startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    PROCESS_INFORMATION info{};
    const bool started =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, child.owned.empty() ? FALSE : TRUE, flags,
                       environment.empty() ? nullptr : const_cast<wchar_t*>(environment.data()),
                       command.cwd.empty() ? nullptr : command.cwd.c_str(), &startup.StartupInfo, &info) != 0;
    const std::string failure = started ? std::string() : last_error_text();
    if (startup.lpAttributeList != nullptr) DeleteProcThreadAttributeList(startup.lpAttributeList);
    if (!started) return Error{failure};
    return ProcessAccess::adopt(info);
}

// The temporary Process closes its handles at once, which does not affect the child; the caller
// only learns whether it started.
bool spawn_detached(const ChildSpec& command) { return spawn(command).ok(); }

ExitWatch::ExitWatch(ExitWatch&& other) noexcept : native_(other.native_) { other.native_ = -1; }
ExitWatch& ExitWatch::operator=(ExitWatch&& other) noexcept {
    std::swap(native_, other.native_);
    return *this;
}
ExitWatch::~ExitWatch() {
    if (native_ != -1) CloseHandle(as_handle(native_));
}

// The watch owns a separate handle that can only be waited on, so one thread can block in
// wait_for_exit while another uses or destroys the Process.
std::optional<ExitWatch> watch_exit(const Process& process) {
    HANDLE copy = nullptr;
    const HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, ProcessAccess::process_handle(process), self, &copy, SYNCHRONIZE, FALSE, 0))
        return std::nullopt;
    return ExitWatch(as_native(copy));
}

bool wait_for_exit(const ExitWatch& watch) {
    return WaitForSingleObject(as_handle(watch.native()), INFINITE) == WAIT_OBJECT_0;
}

PollStatus poll(Process& process) {
    // A timeout of zero asks for the state without blocking.
    switch (WaitForSingleObject(ProcessAccess::process_handle(process), 0)) {
        case WAIT_OBJECT_0:
            return PollStatus::exited;
        case WAIT_TIMEOUT:
            return PollStatus::running;
        default:
            return PollStatus::failed;
    }
}

bool terminate(Process& process) {
    const HANDLE handle = ProcessAccess::process_handle(process);
    // Windows refuses to terminate an ended process, Wine does not: ask first.
    if (WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) return false;
    // The child ends with exit code 1. Termination is only started here, so a caller that needs it
    // finished must still call wait.
    return TerminateProcess(handle, 1) != 0;
}

std::optional<std::uint32_t> wait(Process& process) {
    const HANDLE handle = ProcessAccess::process_handle(process);
    // Waiting first matters: before the end, GetExitCodeProcess reports STILL_ACTIVE (259) as if
    // it were an exit code.
    if (WaitForSingleObject(handle, INFINITE) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(handle, &code)) return std::nullopt;
    return static_cast<std::uint32_t>(code);
}

}  // namespace quillon::os
