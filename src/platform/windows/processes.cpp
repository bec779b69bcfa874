// Windows implementation of the operating-system layer.
#include "platform/os.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/command_line.h"
#include "platform/listener_table.h"

namespace quillon::os {

struct ProcessAccess {
    static Process adopt(const PROCESS_INFORMATION& info) {
        Process process;
        process.id_ = info.dwProcessId;
        process.process_ = reinterpret_cast<std::intptr_t>(info.hProcess);
        process.thread_ = reinterpret_cast<std::intptr_t>(info.hThread);
        return process;
    }
    static HANDLE process_handle(const Process& process) { return reinterpret_cast<HANDLE>(process.process_); }
    static void close(Process& process) {
        for (std::intptr_t* handle : {&process.process_, &process.thread_}) {
            if (*handle != -1) CloseHandle(reinterpret_cast<HANDLE>(*handle));
            *handle = -1;
        }
    }
};

namespace {

HANDLE as_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
std::intptr_t as_native(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// UTF-8 to UTF-16. Strict: nullopt on invalid UTF-8. Lenient: U+FFFD in its place.
std::optional<std::wstring> widen(std::string_view text, bool strict) {
    if (text.empty()) return std::wstring();
    if (text.size() > INT_MAX) return std::nullopt;
    const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
    const int length = static_cast<int>(text.size());
    const int wide_length = MultiByteToWideChar(CP_UTF8, flags, text.data(), length, nullptr, 0);
    if (wide_length <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    MultiByteToWideChar(CP_UTF8, flags, text.data(), length, wide.data(), wide_length);
    return wide;
}

std::wstring widen_lossy(std::string_view text) { return widen(text, false).value_or(std::wstring()); }

// UTF-16 to UTF-8. Strict: nullopt on lone surrogates. Lenient: U+FFFD in their place.
std::optional<std::string> narrow(std::wstring_view text, bool strict) {
    if (text.empty()) return std::string();
    if (text.size() > INT_MAX) return std::nullopt;
    const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
    const int length = static_cast<int>(text.size());
    const int narrow_length = WideCharToMultiByte(CP_UTF8, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (narrow_length <= 0) return std::nullopt;
    std::string result(static_cast<std::size_t>(narrow_length), '\0');
    WideCharToMultiByte(CP_UTF8, flags, text.data(), length, result.data(), narrow_length, nullptr, nullptr);
    return result;
}

std::string last_error_text() { return error_text(static_cast<int>(GetLastError())); }

bool is_existing_directory(const Path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// ---- Command line and environment block ------------------------------------

std::wstring_view variable_name(std::wstring_view entry) {
    // Skip the first character: hidden per-drive variables look like "=C:=C:\dir".
    const std::size_t equals = entry.find(L'=', 1);
    return entry.substr(0, equals == std::wstring_view::npos ? entry.size() : equals);
}

// Ordinal comparison ignoring case, as the system orders environment blocks.
int compare_names(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) -
           CSTR_EQUAL;
}

std::vector<std::wstring> current_environment() {
    std::vector<std::wstring> entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return entries;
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
    block += L'\0';
    if (entries.empty()) block += L'\0';
    return block;
}

// ---- Standard handles of a child -------------------------------------------

// Inheritable copies of the child's standard handles, made for one
// CreateProcessW call and closed after it. The originals keep their inherit
// flag, so a spawn on another thread cannot pick them up.
struct ChildHandles {
    HANDLE handles[3] = {nullptr, nullptr, nullptr};
    std::vector<HANDLE> owned;

    ChildHandles() = default;
    ChildHandles(const ChildHandles&) = delete;
    ChildHandles& operator=(const ChildHandles&) = delete;
    ~ChildHandles() {
        for (HANDLE handle : owned) CloseHandle(handle);
    }

    HANDLE keep(HANDLE handle) {
        owned.push_back(handle);
        return handle;
    }
};

std::optional<HANDLE> inheritable_copy(HANDLE source) {
    HANDLE copy = nullptr;
    const HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, source, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return std::nullopt;
    }
    return copy;
}

bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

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

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// ---- Sockets ---------------------------------------------------------------

bool winsock_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        WSADATA data;
        ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ready;
}

SOCKET as_socket(std::intptr_t native) { return static_cast<SOCKET>(native); }

bool set_blocking(SOCKET socket, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    return ioctlsocket(socket, static_cast<long>(FIONBIO), &non_blocking) == 0;
}

// Waits until a non-blocking connect has finished; true when it succeeded.
bool finish_connect(SOCKET socket, std::chrono::milliseconds timeout) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    const auto count = std::max<std::int64_t>(timeout.count(), 0);
    timeval limit{static_cast<long>(count / 1000), static_cast<long>(count % 1000 * 1000)};
    if (select(0, nullptr, &writable, &failed, &limit) <= 0) return false;
    if (FD_ISSET(socket, &failed)) return false;
    int error = 0;
    int length = sizeof(error);
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        return false;
    }
    return error == 0;
}

void write_standard_error(std::string_view text) {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (!usable(error)) return;
    DWORD mode = 0;
    if (GetConsoleMode(error, &mode)) {
        const std::wstring wide = widen_lossy(text);
        DWORD written = 0;
        WriteConsoleW(error, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    DWORD written = 0;
    WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

// ---- Text and errors -------------------------------------------------------

Path path_from_utf8(std::string_view text) { return Path(widen_lossy(text)); }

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
    if (buffer != nullptr) LocalFree(buffer);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    if (message.empty()) message = "Unknown error";
    return message + " (os error " + std::to_string(code) + ")";
}

// ---- Paths -----------------------------------------------------------------

Path node_executable(const Path& install_dir) { return install_dir / L"node" / L"node.exe"; }

std::optional<Path> executable_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), size);
        if (length == 0) return std::nullopt;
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
    CoTaskMemFree(folder);
    return result;
}

// ---- Environment -----------------------------------------------------------

std::optional<std::string> env_var(std::string_view name) {
    auto wide_name = widen(name, true);
    if (!wide_name || wide_name->empty() || wide_name->find(L'\0') != std::wstring::npos) {
        return std::nullopt;
    }
    std::wstring value;
    DWORD capacity = 128;
    for (;;) {
        value.resize(capacity);
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name->c_str(), value.data(), capacity);
        if (length == 0) {
            if (GetLastError() != ERROR_SUCCESS) return std::nullopt;
            return std::string();
        }
        if (length < capacity) {
            value.resize(length);
            return narrow(value, true);
        }
        capacity = length;  // the size needed, terminator included
    }
}

std::optional<std::string> computer_name() { return env_var("COMPUTERNAME"); }

// ---- Files -----------------------------------------------------------------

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
Process::~Process() { ProcessAccess::close(*this); }

Result<Process> spawn(const ChildSpec& command) {
    const std::wstring& program = command.program.native();
    bool valid =
        !program.empty() && program.find(L'"') == std::wstring::npos && program.find(L'\0') == std::wstring::npos;
    std::vector<std::wstring> args;
    for (const std::string& arg : command.args) {
        valid = valid && !holds_nul(arg);
        args.push_back(widen_lossy(arg));
    }
    std::vector<std::pair<std::wstring, std::wstring>> additions;
    for (const auto& [name, value] : command.env) {
        valid = valid && !name.empty() && name.find('=') == std::string::npos && !holds_nul(name) && !holds_nul(value);
        additions.emplace_back(widen_lossy(name), widen_lossy(value));
    }
    if (!valid) return Error{error_text(ERROR_INVALID_PARAMETER)};

    std::wstring line = windows_command_line(program, args);
    const std::wstring environment = command.env.empty() ? std::wstring() : environment_block(additions);

    DWORD flags = console_flag(command.console) | CREATE_UNICODE_ENVIRONMENT;
    STARTUPINFOEXW startup{};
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
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return Error{last_error_text()};
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, child.owned.data(),
                                       child.owned.size() * sizeof(HANDLE), nullptr, nullptr)) {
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

bool spawn_detached(const ChildSpec& command) { return spawn(command).ok(); }

ExitWatch::ExitWatch(ExitWatch&& other) noexcept : native_(other.native_) { other.native_ = -1; }
ExitWatch& ExitWatch::operator=(ExitWatch&& other) noexcept {
    std::swap(native_, other.native_);
    return *this;
}
ExitWatch::~ExitWatch() {
    if (native_ != -1) CloseHandle(as_handle(native_));
}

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
    return TerminateProcess(handle, 1) != 0;
}

std::optional<std::uint32_t> wait(Process& process) {
    const HANDLE handle = ProcessAccess::process_handle(process);
    if (WaitForSingleObject(handle, INFINITE) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(handle, &code)) return std::nullopt;
    return static_cast<std::uint32_t>(code);
}

// ---- Loopback sockets ------------------------------------------------------

Socket::Socket(Socket&& other) noexcept : native_(other.native_) { other.native_ = -1; }
Socket& Socket::operator=(Socket&& other) noexcept {
    std::swap(native_, other.native_);
    return *this;
}
Socket::~Socket() {
    if (native_ != -1) closesocket(as_socket(native_));
}

std::optional<Socket> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    if (!winsock_ready()) return std::nullopt;
    const SOCKET raw =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (raw == INVALID_SOCKET) return std::nullopt;
    Socket socket(static_cast<std::intptr_t>(raw));
    if (!set_blocking(raw, false)) return std::nullopt;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) return std::nullopt;
        if (!finish_connect(raw, timeout)) return std::nullopt;
    }
    if (!set_blocking(raw, true)) return std::nullopt;
    return socket;
}

bool set_receive_timeout(Socket& socket, std::chrono::milliseconds timeout) {
    const DWORD milliseconds = static_cast<DWORD>(std::clamp<std::int64_t>(timeout.count(), 0, MAXDWORD));
    return setsockopt(as_socket(socket.native()), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds),
                      sizeof(milliseconds)) == 0;
}

bool send_all(Socket& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
        const int sent = send(as_socket(socket.native()), bytes.data(), chunk, 0);
        if (sent == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEINTR) continue;
            return false;
        }
        if (sent == 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string receive_once(Socket& socket, std::size_t max_bytes) {
    std::string buffer(std::min<std::size_t>(max_bytes, INT_MAX), '\0');
    const int got = recv(as_socket(socket.native()), buffer.data(), static_cast<int>(buffer.size()), 0);
    if (got <= 0) return {};
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
}

namespace {

// This process's TOKEN_USER, or another's; empty when its token may not be
// read.
std::vector<BYTE> token_user(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
    CloseHandle(token);
    return user;
}

PSID user_sid(std::vector<BYTE>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

bool process_runs_as(DWORD pid, PSID sid) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return false;
    std::vector<BYTE> user = token_user(process);
    CloseHandle(process);
    return !user.empty() && EqualSid(user_sid(user), sid);
}

// The TCP listeners of one address family with their owning processes;
// empty when the table cannot be had.
std::vector<BYTE> tcp_listener_table(ULONG family) {
    DWORD size = 0;
    std::vector<BYTE> table;
    // The table may grow between asking its size and reading it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        table.resize(size);
        const DWORD result = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                                 TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (result == NO_ERROR) return table;
        if (result != ERROR_INSUFFICIENT_BUFFER) break;
    }
    return {};
}

// The processes listening on `port` for connections to 127.0.0.1; nullopt
// when a table cannot be had.
std::optional<std::vector<std::uint32_t>> loopback_listener_pids(std::uint16_t port) {
    std::vector<BYTE> ipv4 = tcp_listener_table(AF_INET);
    std::vector<BYTE> ipv6 = tcp_listener_table(AF_INET6);
    auto pids = tcp_table_loopback_listeners(ipv4, false, port);
    auto pids6 = tcp_table_loopback_listeners(ipv6, true, port);
    if (!pids || !pids6) return std::nullopt;
    pids->insert(pids->end(), pids6->begin(), pids6->end());
    return pids;
}

}  // namespace

bool loopback_listener_is_ours(std::uint16_t port) {
    auto pids = loopback_listener_pids(port);
    std::vector<BYTE> us = token_user(GetCurrentProcess());
    if (!pids || pids->empty() || us.empty()) return false;
    return std::all_of(pids->begin(), pids->end(), [&](DWORD pid) { return process_runs_as(pid, user_sid(us)); });
}

// ---- Threads and fatal stops -----------------------------------------------

void start_detached_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& error) {
        fatal(std::string("failed to start thread: ") + error.what());
    }
}

namespace {

std::function<void()> fatal_cleanup;
std::atomic<bool> fatal_cleanup_started{false};

}  // namespace

void set_fatal_cleanup(std::function<void()> cleanup) { fatal_cleanup = std::move(cleanup); }

[[noreturn]] void fatal(std::string_view message) {
    write_standard_error(std::string(message) + "\n");
    if (fatal_cleanup && !fatal_cleanup_started.exchange(true)) fatal_cleanup();
    std::_Exit(1);
}

}  // namespace quillon::os
