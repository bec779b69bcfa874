// The soak benchmark's view of the shell under Wine, from another process:
//   soak_probe stats <exe>               "handles=N threads=N working_set_kb=N private_kb=N children=N",
//                                        each the least of 5 samples 200 ms apart, so that a thread
//                                        or handle that lives for a moment is not taken for growth
//   soak_probe kill <exe> <child exe>    ends the children of that name with TerminateProcess, waits
//                                        for them to be gone and prints their process ids
//   soak_probe children <exe> <child exe>
//                                        prints the process ids of the children of that name
// <exe> must name exactly one running process. Exit 1 when it does not, when
// there is no such child, or when a child could not be ended.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

extern "C" __declspec(dllimport) LONG WINAPI
    NtQuerySystemInformation(ULONG information_class, void* information, ULONG length, ULONG* return_length);

namespace {

struct Entry {
    DWORD id;
    DWORD parent;
    DWORD threads;
    std::wstring exe;
};

std::vector<Entry> processes() {
    std::vector<Entry> entries;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return entries;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        entries.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.cntThreads, entry.szExeFile});
    CloseHandle(snapshot);
    return entries;
}

bool named(const Entry& entry, const wchar_t* exe) { return _wcsicmp(entry.exe.c_str(), exe) == 0; }

std::optional<Entry> the_process(const std::vector<Entry>& entries, const wchar_t* exe) {
    std::optional<Entry> found;
    for (const Entry& entry : entries) {
        if (!named(entry, exe)) continue;
        if (found) {
            std::fprintf(stderr, "more than one %ls\n", exe);
            return std::nullopt;
        }
        found = entry;
    }
    if (!found) std::fprintf(stderr, "no %ls running\n", exe);
    return found;
}

// A row of the system's handle table (SystemExtendedHandleInformation).
// GetProcessHandleCount answers 0 under Wine 8; this table lists every handle
// with its owner there as on Windows.
struct HandleEntry {
    void* object;
    ULONG_PTR process_id;
    ULONG_PTR handle;
    ULONG granted_access;
    USHORT creator_back_trace_index;
    USHORT object_type_index;
    ULONG attributes;
    ULONG reserved;
};
constexpr ULONG extended_handle_information = 64;
constexpr LONG info_length_mismatch = static_cast<LONG>(0xC0000004L);

std::optional<DWORD> handle_count(DWORD process_id) {
    std::vector<unsigned char> table(1 << 16);
    for (;;) {
        ULONG needed = 0;
        LONG status = NtQuerySystemInformation(extended_handle_information, table.data(),
                                               static_cast<ULONG>(table.size()), &needed);
        if (status == info_length_mismatch && table.size() < (std::size_t{1} << 28)) {
            // It may grow between two calls.
            table.resize(std::max<std::size_t>(table.size() * 2, needed + 4096));
            continue;
        }
        if (status != 0) {
            std::fprintf(stderr, "cannot read the handle table: status %lx\n", static_cast<unsigned long>(status));
            return std::nullopt;
        }
        break;
    }
    ULONG_PTR rows = 0;
    std::memcpy(&rows, table.data(), sizeof rows);
    const std::size_t header = 2 * sizeof(ULONG_PTR);
    rows = std::min<ULONG_PTR>(rows, (table.size() - header) / sizeof(HandleEntry));
    DWORD count = 0;
    for (ULONG_PTR i = 0; i < rows; ++i) {
        HandleEntry entry;
        std::memcpy(&entry, table.data() + header + i * sizeof entry, sizeof entry);
        count += entry.process_id == process_id ? 1 : 0;
    }
    return count;
}

struct Figures {
    DWORD handles = 0;
    DWORD threads = 0;
    SIZE_T working_set = 0;
    SIZE_T private_bytes = 0;
    DWORD children = 0;
};

std::optional<Figures> sample(const wchar_t* exe) {
    std::vector<Entry> entries = processes();
    std::optional<Entry> shell = the_process(entries, exe);
    if (!shell) return std::nullopt;
    Figures figures;
    figures.threads = shell->threads;
    for (const Entry& entry : entries) figures.children += entry.parent == shell->id ? 1 : 0;

    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, shell->id);
    if (process == nullptr) {
        std::fprintf(stderr, "cannot open %ls: error %lu\n", exe, GetLastError());
        return std::nullopt;
    }
    PROCESS_MEMORY_COUNTERS memory{};
    bool read = GetProcessMemoryInfo(process, &memory, sizeof memory);
    if (!read) std::fprintf(stderr, "cannot read the memory of %ls: error %lu\n", exe, GetLastError());
    CloseHandle(process);
    std::optional<DWORD> handles = handle_count(shell->id);
    if (!read || !handles) return std::nullopt;
    figures.handles = *handles;
    figures.working_set = memory.WorkingSetSize;
    // The commit charge, which is the private bytes; Wine leaves PrivateUsage at 0.
    figures.private_bytes = memory.PagefileUsage;
    return figures;
}

int show_stats(const wchar_t* exe) {
    std::optional<Figures> least;
    for (int i = 0; i < 5; ++i) {
        if (i > 0) Sleep(200);
        std::optional<Figures> now = sample(exe);
        if (!now) return 1;
        if (!least) least = now;
        least->handles = std::min(least->handles, now->handles);
        least->threads = std::min(least->threads, now->threads);
        least->working_set = std::min(least->working_set, now->working_set);
        least->private_bytes = std::min(least->private_bytes, now->private_bytes);
        least->children = std::min(least->children, now->children);
    }
    std::printf("handles=%lu threads=%lu working_set_kb=%llu private_kb=%llu children=%lu\n", least->handles,
                least->threads, static_cast<unsigned long long>(least->working_set / 1024),
                static_cast<unsigned long long>(least->private_bytes / 1024), least->children);
    return 0;
}

// The children of <exe> named <child exe>; nothing when <exe> is not exactly
// one running process.
std::optional<std::vector<Entry>> children_of(const wchar_t* exe, const wchar_t* child_exe) {
    std::vector<Entry> entries = processes();
    std::optional<Entry> shell = the_process(entries, exe);
    if (!shell) return std::nullopt;
    std::vector<Entry> children;
    for (const Entry& entry : entries)
        if (entry.parent == shell->id && named(entry, child_exe)) children.push_back(entry);
    if (children.empty()) std::fprintf(stderr, "%ls has no %ls child\n", exe, child_exe);
    return children;
}

int kill_children(const wchar_t* exe, const wchar_t* child_exe) {
    std::optional<std::vector<Entry>> children = children_of(exe, child_exe);
    if (!children || children->empty()) return 1;
    for (const Entry& entry : *children) {
        HANDLE child = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.id);
        bool gone =
            child != nullptr && TerminateProcess(child, 1) && WaitForSingleObject(child, 10000) == WAIT_OBJECT_0;
        if (child != nullptr) CloseHandle(child);
        if (!gone) {
            std::fprintf(stderr, "could not end %ls %lu\n", child_exe, entry.id);
            return 1;
        }
        std::printf("%lu\n", entry.id);
    }
    return 0;
}

int list_children(const wchar_t* exe, const wchar_t* child_exe) {
    std::optional<std::vector<Entry>> children = children_of(exe, child_exe);
    if (!children || children->empty()) return 1;
    for (const Entry& entry : *children) std::printf("%lu\n", entry.id);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wcscmp(argv[1], L"stats") == 0) return show_stats(argv[2]);
    if (argc == 4 && std::wcscmp(argv[1], L"kill") == 0) return kill_children(argv[2], argv[3]);
    if (argc == 4 && std::wcscmp(argv[1], L"children") == 0) return list_children(argv[2], argv[3]);
    std::fprintf(stderr, "usage: soak_probe stats <exe> | kill <exe> <child exe> | children <exe> <child exe>\n");
    return 2;
}
