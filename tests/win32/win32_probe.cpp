// Looks at and pokes the running shell from another process, for the Wine
// tests: the main window's state, the open tray menu, the tray icon and the
// "TaskbarCreated" broadcast that Explorer sends after a restart.
//   win32_probe window            "visible=<0|1> client=<w>x<h>"; exit 1 if there is none
//   win32_probe resize <w> <h>    sets the main window's outer size
//   win32_probe close             posts WM_CLOSE to the main window
//   win32_probe menu              "<x> <y> <w> <h>" of the open popup menu; exit 1 if none
//   win32_probe tray-delete       removes the shell's tray icon, as an Explorer restart does
//   win32_probe taskbar-created   broadcasts "TaskbarCreated"
//   win32_probe minimize          minimises the main window as its title bar button does
//   win32_probe iconic            "iconic=<0|1>" for the main window; exit 1 if there is none
//   win32_probe shells            the number of shells running: their hidden windows
//   win32_probe end-session       ends the session for the shell as sign-out does: WM_QUERYENDSESSION,
//                                 then WM_ENDSESSION; exit 1 if the shell did not agree
//   win32_probe refuse-icons <s>  for <s> seconds a stand-in taskbar takes every
//                                 Shell_NotifyIcon call and refuses it, as when
//                                 none exists yet; prints "ready" once in place
//   win32_probe message-box       the text of the shell's open message box, which
//                                 it then closes; exit 1 if there is none
//   win32_probe junk              posts WM_APP+0 to WM_APP+16 with made-up parameters to
//                                 every top-level window of quillon.exe, and broadcasts
//                                 WM_APP+1; prints how many windows got them
//   win32_probe dpi               the system DPI and the small-icon size: "<dpi> <px>"
//   win32_probe setting-changed   sends WM_SETTINGCHANGE to the shell's hidden window
//   win32_probe opened <log> <a>  appends the address <a> to the file <log>: the stand-in
//                                 browser and mail program the tests register
//   win32_probe unkillable <s>    for <s> seconds a process that no one may end (its
//                                 DACL grants only SYNCHRONIZE and query); prints
//                                 "ready" once protected
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

namespace {

HWND main_window() { return FindWindowW(L"QuillonWindow", nullptr); }

int show_window_state() {
    HWND window = main_window();
    if (!window) return 1;
    RECT client{};
    GetClientRect(window, &client);
    std::printf("visible=%d client=%ldx%ld\n", IsWindowVisible(window) ? 1 : 0, client.right - client.left,
                client.bottom - client.top);
    return 0;
}

int show_menu() {
    HWND menu = FindWindowW(L"#32768", nullptr);
    if (!menu || !IsWindowVisible(menu)) return 1;
    RECT rect{};
    GetWindowRect(menu, &rect);
    std::printf("%ld %ld %ld %ld\n", rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    return 0;
}

BOOL CALLBACK count_shell(HWND window, LPARAM count) {
    wchar_t name[32] = {};
    GetClassNameW(window, name, 32);
    if (std::wcscmp(name, L"QuillonShell") == 0) ++*reinterpret_cast<int*>(count);
    return TRUE;
}

int end_session() {
    HWND shell = FindWindowW(L"QuillonShell", nullptr);
    if (!shell) return 1;
    if (!SendMessageW(shell, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF)) return 1;
    SendMessageW(shell, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    return 0;
}

int delete_tray_icon() {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = FindWindowW(L"QuillonShell", nullptr);
    data.uID = 1;
    return data.hWnd && Shell_NotifyIconW(NIM_DELETE, &data) ? 0 : 1;
}

// Wine's Shell_NotifyIcon hands each call to the first window of this class
// it finds; the newest top-level window is found first.
LRESULT CALLBACK refusing_taskbar(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_COPYDATA) return FALSE;
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

int refuse_icons(int seconds) {
    WNDCLASSW type{};
    type.lpfnWndProc = refusing_taskbar;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"Shell_TrayWnd";
    if (!RegisterClassW(&type)) return 1;
    HWND taskbar = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, type.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0,
                                   nullptr, nullptr, type.hInstance, nullptr);
    if (!taskbar) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    SetTimer(taskbar, 1, static_cast<UINT>(seconds) * 1000, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_TIMER) break;
        DispatchMessageW(&message);
    }
    DestroyWindow(taskbar);
    return 0;
}

bool of_quillon(HWND window) {
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (!process) return false;
    wchar_t path[MAX_PATH];
    DWORD size = MAX_PATH;
    bool found = QueryFullProcessImageNameW(process, 0, path, &size) != 0;
    CloseHandle(process);
    const wchar_t* name = std::wcsrchr(path, L'\\');
    return found && _wcsicmp(name ? name + 1 : path, L"quillon.exe") == 0;
}

BOOL CALLBACK post_junk(HWND window, LPARAM count) {
    if (!of_quillon(window)) return TRUE;
    const LPARAM junk[] = {0x1234, -1, 0x7fffffff, static_cast<LPARAM>(0xdeadbeefcafeULL)};
    for (UINT message = WM_APP; message <= WM_APP + 16; ++message)
        for (LPARAM value : junk) PostMessageW(window, message, static_cast<WPARAM>(value), value);
    ++*reinterpret_cast<int*>(count);
    return TRUE;
}

int post_junk_messages() {
    int count = 0;
    EnumWindows(post_junk, reinterpret_cast<LPARAM>(&count));
    PostMessageW(HWND_BROADCAST, WM_APP + 1, 0, 0x1234);
    std::printf("%d\n", count);
    return count > 0 ? 0 : 1;
}

int refuse_termination(int seconds) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Everyone: SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION only.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;0x101000;;;WD)", SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return 1;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    DWORD set = SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                                nullptr);
    LocalFree(descriptor);
    if (set != ERROR_SUCCESS) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(seconds) * 1000);
    return 0;
}

int show_message_box() {
    HWND box = FindWindowW(L"#32770", L"Quillon");
    if (!box) return 1;
    wchar_t text[1024];
    // A message box's text is the static control with id 0xFFFF.
    if (!GetDlgItemTextW(box, 0xFFFF, text, 1024)) return 1;
    std::printf("%ls\n", text);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    return 0;
}

int note_opened(const wchar_t* log, const wchar_t* address) {
    int size = WideCharToMultiByte(CP_UTF8, 0, address, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return 1;
    char* text = new char[static_cast<std::size_t>(size)];
    WideCharToMultiByte(CP_UTF8, 0, address, -1, text, size, nullptr, nullptr);
    FILE* file = _wfopen(log, L"ab");
    if (file) {
        std::fprintf(file, "%s\n", text);
        std::fclose(file);
    }
    delete[] text;
    return file ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const wchar_t* command = argv[1];
    if (std::wcscmp(command, L"window") == 0) return show_window_state();
    if (std::wcscmp(command, L"menu") == 0) return show_menu();
    if (std::wcscmp(command, L"close") == 0) return PostMessageW(main_window(), WM_CLOSE, 0, 0) ? 0 : 1;
    if (std::wcscmp(command, L"resize") == 0 && argc == 4) {
        int width = _wtoi(argv[2]);
        int height = _wtoi(argv[3]);
        return SetWindowPos(main_window(), nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)
                   ? 0
                   : 1;
    }
    if (std::wcscmp(command, L"tray-delete") == 0) return delete_tray_icon();
    if (std::wcscmp(command, L"minimize") == 0)
        return PostMessageW(main_window(), WM_SYSCOMMAND, SC_MINIMIZE, 0) ? 0 : 1;
    if (std::wcscmp(command, L"iconic") == 0) {
        if (!main_window()) return 1;
        std::printf("iconic=%d\n", IsIconic(main_window()) ? 1 : 0);
        return 0;
    }
    if (std::wcscmp(command, L"shells") == 0) {
        int count = 0;
        EnumWindows(count_shell, reinterpret_cast<LPARAM>(&count));
        std::printf("%d\n", count);
        return 0;
    }
    if (std::wcscmp(command, L"end-session") == 0) return end_session();
    if (std::wcscmp(command, L"taskbar-created") == 0)
        return PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0) ? 0 : 1;
    if (std::wcscmp(command, L"refuse-icons") == 0 && argc == 3) return refuse_icons(_wtoi(argv[2]));
    if (std::wcscmp(command, L"message-box") == 0) return show_message_box();
    if (std::wcscmp(command, L"junk") == 0) return post_junk_messages();
    if (std::wcscmp(command, L"opened") == 0 && argc == 4) return note_opened(argv[2], argv[3]);
    if (std::wcscmp(command, L"unkillable") == 0 && argc == 3) return refuse_termination(_wtoi(argv[2]));
    if (std::wcscmp(command, L"dpi") == 0) {
        HDC screen = GetDC(nullptr);
        std::printf("%d %d\n", GetDeviceCaps(screen, LOGPIXELSX), GetSystemMetrics(SM_CXSMICON));
        ReleaseDC(nullptr, screen);
        return 0;
    }
    if (std::wcscmp(command, L"setting-changed") == 0) {
        HWND shell = FindWindowW(L"QuillonShell", nullptr);
        return shell && SendMessageTimeoutW(shell, WM_SETTINGCHANGE, 0, 0, SMTO_ABORTIFHUNG, 10000, nullptr) ? 0 : 1;
    }
    return 2;
}
