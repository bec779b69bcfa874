// The Windows desktop backend's application: the message loop, the work
// queue and timers, one shell per session and the hand-over to it, and the
// end of the session. The tray icon is tray.cpp's, the windows windows.cpp's.
//
// One UI thread runs the message loop with COM apartment-threaded. Work from
// other threads waits in a locked queue of this process; a message that
// carries nothing wakes a hidden top-level window of the shell to run it
// (thread messages would be lost while a menu or a move loop runs its own
// loop). Any program of the session can post to that window, so no message
// is ever taken to carry a pointer. The same window owns the tray icon: a
// message-only window would never see the "TaskbarCreated" broadcast that
// Explorer sends when it restarts, on which the icon is added again, nor the
// end of the session.
// It is also how a later start in the same session, which finds the
// session's named mutex taken, reaches the running shell. Started at
// sign-in, the shell may come up before the taskbar does: an icon that cannot
// be added then waits for that broadcast, and only after two minutes without
// a taskbar does the shell give up.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "platform/desktop_backend.h"
#include "platform/windows/tray_icon_size.h"
#include "platform/os.h"
#include "platform/windows/webview2.h"
#include "platform/windows/native.h"

namespace quillon::desktop::backend {

namespace {

constexpr UINT work_message = WM_APP + 1;  // runs the queued work; carries nothing
constexpr wchar_t shell_class[] = L"QuillonShell";
// The hand-over message's wParam: what a later start asks for.
constexpr WPARAM hand_over_open = 1;
constexpr WPARAM hand_over_quit = 2;
// How long a later start looks for the running shell's window, which its
// process creates just after it took the mutex.
constexpr auto shell_window_search = std::chrono::seconds(5);

}  // namespace

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string hresult_text(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

namespace {

// Newer user32 functions are looked up at run time: older Windows and Wine
// releases lack some of them.
void set_dpi_awareness() {
    using SetContext = BOOL(WINAPI*)(HANDLE);
    if (auto set_context = system_function<SetContext>(L"user32.dll", "SetProcessDpiAwarenessContext")) {
        if (set_context(reinterpret_cast<HANDLE>(-4))) return;  // per monitor, v2
        if (set_context(reinterpret_cast<HANDLE>(-3))) return;  // per monitor
    }
    SetProcessDPIAware();
}

// Named for this session only ("Local\\"), as the shell is one per session.
std::wstring session_mutex_name(std::string_view identifier) { return L"Local\\" + widen(identifier); }

UINT register_hand_over_message(std::string_view identifier) {
    return RegisterWindowMessageW(widen(std::string(identifier) + ".hand-over").c_str());
}

// The running shell's hidden window, looked for until `deadline`.
HWND find_running_shell(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (HWND found = FindWindowW(shell_class, nullptr)) return found;
        if (std::chrono::steady_clock::now() >= deadline) return nullptr;
        Sleep(50);
    }
}

// One at a time, so that work queued meanwhile by the work itself runs too,
// and never under the lock.
void run_queued_work(Native& native) {
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(native.post_mutex);
            if (native.work.empty()) return;
            next = std::move(native.work.front());
            native.work.pop_front();
        }
        next();
    }
}

LRESULT CALLBACK shell_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* native = reinterpret_cast<Native*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!native) return DefWindowProcW(hwnd, message, wparam, lparam);

    if (message == work_message) {
        run_queued_work(*native);
        return 0;
    }
    if (message == tray_message) {
        UINT mouse = LOWORD(lparam);
        if (mouse != WM_LBUTTONUP && mouse != WM_RBUTTONUP) return 0;
        for (auto& tray : native->trays)
            if (tray->data.uID == wparam) open_tray_menu(*native, *tray);
        return 0;
    }
    // A new scale, or a new taskbar (perhaps on another monitor): the icons
    // are loaded again at its size.
    if (message == WM_DPICHANGED || message == WM_SETTINGCHANGE) {
        reload_tray_images(*native);
        return 0;
    }
    if (message == native->taskbar_created && message != 0) {
        reload_tray_images(*native);
        bool all_shown = true;
        for (auto& tray : native->trays) {
            tray->shown = Shell_NotifyIconW(NIM_ADD, &tray->data);
            all_shown = all_shown && tray->shown;
        }
        if (all_shown) KillTimer(hwnd, taskbar_timer);
        return 0;
    }
    if (message == WM_TIMER && native->timed_work.count(wparam) > 0) {
        KillTimer(hwnd, wparam);
        auto work = std::move(native->timed_work[wparam]);
        native->timed_work.erase(wparam);
        work();
        return 0;
    }
    if (message == WM_TIMER && wparam == taskbar_timer) {
        KillTimer(hwnd, taskbar_timer);
        for (auto& tray : native->trays)
            if (!tray->shown) os::fatal("the notification-area icon could not be added: no taskbar for two minutes");
        return 0;
    }
    if (message == native->hand_over_message && message != 0) {
        if (wparam == hand_over_open) native->hooks.remote_action("open");
        if (wparam == hand_over_quit) native->hooks.remote_action("quit");
        return 0;
    }
    // taskkill without /f, and tools that close an application's windows,
    // ask this way. Destroyed, this window would take the tray icon and the
    // way in for later starts with it, so the shell quits as "Quit" does.
    if (message == WM_CLOSE) {
        native->hooks.remote_action("quit");
        return 0;
    }
    if (message == WM_QUERYENDSESSION) return TRUE;
    if (message == WM_ENDSESSION) {
        // The system may end the process as soon as this returns.
        if (wparam) {
            native->hooks.session_ending();
            PostQuitMessage(0);
        }
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

Status register_classes(HINSTANCE instance) {
    WNDCLASSEXW shell{};
    shell.cbSize = sizeof shell;
    shell.lpfnWndProc = shell_procedure;
    shell.hInstance = instance;
    shell.lpszClassName = shell_class;
    WNDCLASSEXW window{};
    window.cbSize = sizeof window;
    window.lpfnWndProc = window_procedure;
    window.hInstance = instance;
    window.hIcon = load_app_icon(instance, SM_CXICON);
    window.hIconSm = load_app_icon(instance, SM_CXSMICON);
    window.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    window.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window.lpszClassName = window_class;
    if (!RegisterClassExW(&shell) || !RegisterClassExW(&window))
        return Error{"window classes: " + os::error_text(static_cast<int>(GetLastError()))};
    return Ok{};
}

// Run once the loop has ended, still on the UI thread: requests that never
// ran are destroyed (their waiters see them dropped), the icons leave the
// notification area and the webviews close while COM is up.
void wind_down(Native& native) {
    std::deque<std::function<void()>> unrun;
    {
        std::lock_guard lock(native.post_mutex);
        native.accepting_work = false;
        unrun.swap(native.work);
    }
    for (auto& tray : native.trays) Shell_NotifyIconW(NIM_DELETE, &tray->data);
    for (auto& window : native.windows) webview2::release(window->webview);
}

}  // namespace

Result<std::shared_ptr<Native>> start(const app::Description& description) {
    auto native = std::make_shared<Native>();
    native->product_name = std::string(description.product_name);
    native->identifier = std::string(description.identifier);
    native->hand_over_message = register_hand_over_message(description.identifier);
    native->session_mutex = CreateMutexW(nullptr, FALSE, session_mutex_name(description.identifier).c_str());
    if (native->session_mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
        native->runs_elsewhere = true;
        return native;
    }

    set_dpi_awareness();
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) return Error{"COM could not be initialised (HRESULT " + hresult_text(com) + ")"};
    native->instance = GetModuleHandleW(nullptr);
    native->ui_thread = GetCurrentThreadId();
    Status classes = register_classes(native->instance);
    if (!classes) return Error{classes.error()};

    // A hidden top-level window, never shown: it receives broadcasts.
    native->shell_window = CreateWindowExW(WS_EX_TOOLWINDOW, shell_class, widen(description.product_name).c_str(),
                                           WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, native->instance, native.get());
    if (!native->shell_window)
        return Error{"the shell window could not be created: " + os::error_text(static_cast<int>(GetLastError()))};
    native->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    // An elevated shell would otherwise not hear it from Explorer, nor from a
    // later start that is not elevated.
    ChangeWindowMessageFilterEx(native->shell_window, native->taskbar_created, MSGFLT_ALLOW, nullptr);
    ChangeWindowMessageFilterEx(native->shell_window, native->hand_over_message, MSGFLT_ALLOW, nullptr);
    return native;
}

bool runs_elsewhere(const Native& native) { return native.runs_elsewhere; }

void hand_over(Native& native, const std::string& action) {
    WPARAM asked = action == "open" ? hand_over_open : action == "quit" ? hand_over_quit : 0;
    if (asked == 0) return;
    HWND shell = find_running_shell(std::chrono::steady_clock::now() + shell_window_search);
    if (!shell) return;
    // Only a process that may take the foreground can give that right on,
    // and this one, just started by the user, may.
    DWORD process_id = 0;
    GetWindowThreadProcessId(shell, &process_id);
    AllowSetForegroundWindow(process_id);
    PostMessageW(shell, native.hand_over_message, asked, 0);
}

Result<bool> quit_running(const app::Description& description, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::wstring mutex_name = session_mutex_name(description.identifier);
    HWND shell = nullptr;
    for (;;) {
        HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, mutex_name.c_str());
        if (!mutex) return true;  // no shell runs in this session
        CloseHandle(mutex);
        shell = FindWindowW(shell_class, nullptr);
        if (shell) break;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Sleep(50);
    }
    DWORD process_id = 0;
    GetWindowThreadProcessId(shell, &process_id);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, process_id);
    if (!process) return false;
    PostMessageW(shell, register_hand_over_message(description.identifier), hand_over_quit, 0);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(std::max<long long>(left.count(), 0)));
    CloseHandle(process);
    return waited == WAIT_OBJECT_0;
}

int run_loop(Native& native, const LoopHooks& hooks) {
    native.hooks = hooks;
    hooks.ready();
    MSG message;
    int code = 0;
    for (;;) {
        BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            code = static_cast<int>(message.wParam);
            break;
        }
        if (got == -1) {
            code = 1;
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    wind_down(native);
    return code;
}

void quit(Native&, int code) { PostQuitMessage(code); }

void post(Native& native, std::function<void()> work) {
    {
        std::lock_guard lock(native.post_mutex);
        if (!native.accepting_work) return;  // dropped unrun: destroyed here, outside the lock
        native.work.push_back(std::move(work));
    }
    // A wake-up that is lost (a full message queue) is made up by the next.
    PostMessageW(native.shell_window, work_message, 0, 0);
}

bool on_ui_thread(const Native& native) { return GetCurrentThreadId() == native.ui_thread; }

void post_after(Native& native, std::chrono::milliseconds delay, std::function<void()> work) {
    UINT_PTR id = ++native.last_timer;
    if (!SetTimer(native.shell_window, id, static_cast<UINT>(delay.count()), nullptr)) return;
    native.timed_work.emplace(id, std::move(work));
}

}  // namespace quillon::desktop::backend
