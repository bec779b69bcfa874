// The Windows desktop backend: Win32 windows, Shell_NotifyIconW and the loop;
// the webview in each window comes from webview2_win32.cpp.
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

namespace quillon::desktop {

struct Icon {
    explicit Icon(HICON icon) : handle(icon) {}
    Icon(const Icon&) = delete;
    Icon& operator=(const Icon&) = delete;
    ~Icon() { DestroyIcon(handle); }
    HICON handle;
};

}  // namespace quillon::desktop

namespace quillon::desktop::backend {

namespace {

constexpr UINT work_message = WM_APP + 1;  // runs the queued work; carries nothing
constexpr UINT tray_message = WM_APP + 2;  // wParam: the icon's id
constexpr UINT_PTR taskbar_timer = 1;
// post_after's timers count up from here.
constexpr UINT_PTR first_work_timer = 16;
constexpr WORD app_icon_id = 32512;
constexpr wchar_t shell_class[] = L"QuillonShell";
constexpr wchar_t window_class[] = L"QuillonWindow";
constexpr DWORD window_style = WS_OVERLAPPEDWINDOW;
// The hand-over message's wParam: what a later start asks for.
constexpr WPARAM hand_over_open = 1;
constexpr WPARAM hand_over_quit = 2;
// How long a later start looks for the running shell's window, which its
// process creates just after it took the mutex.
constexpr auto shell_window_search = std::chrono::seconds(5);

struct Tray {
    NOTIFYICONDATAW data{};
    bool shown = false;
    HMENU menu = nullptr;
    std::vector<std::string> ids;  // command id N is ids[N - 1]
    std::shared_ptr<const Icon> given;
    // The icon group's image at the taskbar's size, else `given`.
    std::shared_ptr<const Icon> image;
    std::function<void(const std::string&)> on_menu_event;
};

}  // namespace

struct NativeWindow {
    HWND hwnd = nullptr;  // null once destroyed
    WindowEventSink on_event;
    Size min_inner;
    webview2::Webview webview;
};

struct Native {
    HINSTANCE instance = nullptr;
    // Held for the life of the process: this session's shell.
    HANDLE session_mutex = nullptr;
    bool runs_elsewhere = false;
    UINT hand_over_message = 0;
    LoopHooks hooks;
    DWORD ui_thread = 0;
    HWND shell_window = nullptr;
    UINT taskbar_created = 0;
    std::string product_name;
    std::string identifier;
    std::optional<webview2::Runtime> webview2_runtime;
    bool told_webview2_missing = false;
    // Never freed while the process runs: completion handlers may still point
    // at a window whose creation failed.
    std::vector<std::unique_ptr<NativeWindow>> windows;
    std::vector<std::unique_ptr<Tray>> trays;

    std::mutex post_mutex;
    // Guarded by post_mutex.
    std::deque<std::function<void()>> work;
    bool accepting_work = true;
    // UI thread only: the work of each post_after timer, by its id.
    std::map<UINT_PTR, std::function<void()>> timed_work;
    UINT_PTR last_timer = first_work_timer - 1;
};

namespace {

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

template <class F>
F system_function(const wchar_t* module, const char* name) {
    HMODULE handle = GetModuleHandleW(module);
    if (!handle) return nullptr;
    // Through void(*)() so that the cast between function types is explicit.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(handle, name)));
}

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

UINT dpi_of(HWND hwnd) {
    using ForWindow = UINT(WINAPI*)(HWND);
    using ForSystem = UINT(WINAPI*)();
    static const auto for_window = system_function<ForWindow>(L"user32.dll", "GetDpiForWindow");
    static const auto for_system = system_function<ForSystem>(L"user32.dll", "GetDpiForSystem");
    UINT dpi = 0;
    if (hwnd && for_window) dpi = for_window(hwnd);
    if (dpi == 0 && for_system) dpi = for_system();
    if (dpi == 0) {
        HDC screen = GetDC(nullptr);
        dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
        ReleaseDC(nullptr, screen);
    }
    return dpi == 0 ? USER_DEFAULT_SCREEN_DPI : dpi;
}

// The outer size of a window whose client area is `inner` logical pixels.
SIZE outer_size(Size inner, UINT dpi) {
    using AdjustForDpi = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
    static const auto adjust_for_dpi = system_function<AdjustForDpi>(L"user32.dll", "AdjustWindowRectExForDpi");
    int dpi_value = static_cast<int>(dpi);
    RECT rect{0, 0, MulDiv(inner.width, dpi_value, USER_DEFAULT_SCREEN_DPI),
              MulDiv(inner.height, dpi_value, USER_DEFAULT_SCREEN_DPI)};
    if (!adjust_for_dpi || !adjust_for_dpi(&rect, window_style, FALSE, 0, dpi))
        AdjustWindowRectEx(&rect, window_style, FALSE, 0);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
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

// How long a start waits for a taskbar to take its icon.
constexpr UINT taskbar_patience_ms = 2 * 60 * 1000;

HICON load_app_icon(HINSTANCE instance, int metric) {
    int size = GetSystemMetrics(metric);
    if (size <= 0) size = metric == SM_CXSMICON ? 16 : 32;
    return static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(app_icon_id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

// The notification area draws icons at the small-icon size of its monitor's
// DPI, which may differ from the system DPI this process started with.
std::shared_ptr<const Icon> tray_image(HINSTANCE instance, const std::shared_ptr<const Icon>& given) {
    int size = small_icon_size(dpi_of(FindWindowW(L"Shell_TrayWnd", nullptr)));
    auto icon = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(app_icon_id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    return icon ? std::make_shared<const Icon>(icon) : given;
}

// ---- Window procedures -----------------------------------------------------

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* window = reinterpret_cast<NativeWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!window) return DefWindowProcW(hwnd, message, wparam, lparam);

    switch (message) {
        case WM_GETMINMAXINFO: {
            SIZE least = outer_size(window->min_inner, dpi_of(hwnd));
            auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
            info->ptMinTrackSize = POINT{least.cx, least.cy};
            return 0;
        }
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE:
            if (wparam != SIZE_MINIMIZED) webview2::fit(window->webview);
            return 0;
        case WM_MOVE:
            webview2::notify_moved(window->webview);
            return 0;
        case WM_SETFOCUS:
            webview2::take_focus(window->webview);
            return 0;
        case WM_CLOSE:
            if (window->on_event && window->on_event(WindowEvent::Kind::close_requested)) {
                ShowWindow(hwnd, SW_HIDE);
                webview2::set_visible(window->webview, false);
            } else {
                DestroyWindow(hwnd);
            }
            return 0;
        case WM_DESTROY:
            webview2::release(window->webview);
            window->hwnd = nullptr;
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wparam, lparam);
    }
}

void open_tray_menu(Native& native, Tray& tray) {
    POINT cursor;
    GetCursorPos(&cursor);
    // Without the foreground the menu would not close on a click elsewhere.
    SetForegroundWindow(native.shell_window);
    UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON;
    if (GetSystemMetrics(SM_MENUDROPALIGNMENT)) flags |= TPM_RIGHTALIGN;
    auto chosen =
        static_cast<std::size_t>(TrackPopupMenuEx(tray.menu, flags, cursor.x, cursor.y, native.shell_window, nullptr));
    PostMessageW(native.shell_window, WM_NULL, 0, 0);
    if (chosen >= 1 && chosen <= tray.ids.size() && tray.on_menu_event) tray.on_menu_event(tray.ids[chosen - 1]);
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

void reload_tray_images(Native& native) {
    for (auto& tray : native.trays) {
        // The image shown now stays valid until the new one replaced it.
        auto previous = std::exchange(tray->image, tray_image(native.instance, tray->given));
        tray->data.hIcon = tray->image->handle;
        if (tray->shown) Shell_NotifyIconW(NIM_MODIFY, &tray->data);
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

// Without a runtime the window never opens, and nothing else would tell the
// user why. Once per run.
void tell_webview2_missing(Native& native) {
    if (native.told_webview2_missing) return;
    native.told_webview2_missing = true;
    const std::string& product = native.product_name;
    show_notice(native, product,
                product +
                    " cannot open its window: the Microsoft Edge WebView2 Runtime is not installed.\n\n"
                    "Get it from https://developer.microsoft.com/microsoft-edge/webview2/ and choose \"Open " +
                    product + "\" in the tray icon's menu again. The tray icon and mission control keep working.");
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

Result<NativeWindow*> create_window(Native& native, const WindowSpec& options, WindowEventSink on_event) {
    if (!native.webview2_runtime) {
        auto runtime = webview2::find_runtime();
        if (!runtime) {
            tell_webview2_missing(native);
            return Error{runtime.error()};
        }
        native.webview2_runtime = runtime.value();
    }
    auto local_data = os::local_data_dir();
    if (!local_data) return Error{"the local application-data folder cannot be found"};
    std::wstring user_data = (*local_data / os::path_from_utf8(native.identifier) / L"WebView2").wstring();

    native.windows.push_back(std::make_unique<NativeWindow>());
    NativeWindow& window = *native.windows.back();
    window.on_event = std::move(on_event);
    window.min_inner = options.min_inner;
    window.webview.on_load_failed = [&window] {
        if (window.on_event) window.on_event(WindowEvent::Kind::load_failed);
    };
    window.webview.run_later = [&native](std::chrono::milliseconds delay, std::function<void()> work) {
        post_after(native, delay, std::move(work));
    };

    // Sized for the system DPI first, then again for the monitor it landed on.
    UINT dpi = dpi_of(nullptr);
    SIZE outer = outer_size(options.inner, dpi);
    window.hwnd = CreateWindowExW(0, window_class, widen(options.title).c_str(), window_style, CW_USEDEFAULT,
                                  CW_USEDEFAULT, outer.cx, outer.cy, nullptr, nullptr, native.instance, &window);
    if (!window.hwnd)
        return Error{"the window could not be created: " + os::error_text(static_cast<int>(GetLastError()))};
    if (UINT monitor_dpi = dpi_of(window.hwnd); monitor_dpi != dpi) {
        outer = outer_size(options.inner, monitor_dpi);
        SetWindowPos(window.hwnd, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    HRESULT hr = webview2::start_creating(window.webview, *native.webview2_runtime, user_data, window.hwnd,
                                          widen(options.url), widen(options.standby_html), options.standby_first);
    if (FAILED(hr)) {
        DestroyWindow(window.hwnd);
        return Error{"the WebView2 environment could not be created (HRESULT " + hresult_text(hr) + ")"};
    }
    ShowWindow(window.hwnd, SW_SHOWNORMAL);
    SetForegroundWindow(window.hwnd);
    return &window;
}

// A window whose webview was let go, or lost with its browser process, gets
// a new one, which loads the window's address.
void show(NativeWindow& window) {
    if (!window.hwnd) return;
    ShowWindow(window.hwnd, SW_SHOW);
    webview2::set_visible(window.webview, true);
    (void)webview2::restore(window.webview);
}

void focus(NativeWindow& window) {
    if (window.hwnd) SetForegroundWindow(window.hwnd);
}

// A window the user closed is hidden, and its webview suspended, already.
void hide(NativeWindow& window) {
    if (!window.hwnd || !IsWindowVisible(window.hwnd)) return;
    ShowWindow(window.hwnd, SW_HIDE);
    webview2::set_visible(window.webview, false);
}

void navigate(NativeWindow& window, const std::string& url) {
    if (window.hwnd) webview2::navigate(window.webview, widen(url));
}

void run_script(NativeWindow& window, const std::string& script) {
    if (window.hwnd) webview2::run_script(window.webview, widen(script));
}

void set_standby_page(NativeWindow& window, const std::string& html) {
    if (window.hwnd) webview2::set_standby_page(window.webview, widen(html));
}

bool served(NativeWindow& window) { return window.hwnd && window.webview.served; }

bool playing_audio(NativeWindow& window) { return webview2::playing_audio(window.webview); }

// The window stays, hidden.
void release(NativeWindow& window) { webview2::release(window.webview); }

std::shared_ptr<const Icon> default_window_icon(Native& native) {
    HICON icon = load_app_icon(native.instance, SM_CXICON);
    if (!icon) return nullptr;
    return std::make_shared<const Icon>(icon);
}

bool tray_icon_shown(Native& native) { return !native.trays.empty(); }

void when_tray_settled(Native& native, std::function<void(bool shown)> answer) { answer(tray_icon_shown(native)); }

void show_notice(Native&, const std::string& title, const std::string& text) {
    os::start_detached_thread([title = widen(title), text = widen(text)] {
        MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
    });
}

Status add_tray_icon(Native& native, const TraySpec& options,
                     std::function<void(const std::string& id)> on_menu_event) {
    if (!options.icon) return Error{"the tray icon has no image"};
    auto tray = std::make_unique<Tray>();
    tray->menu = CreatePopupMenu();
    if (!tray->menu)
        return Error{"the tray menu could not be created: " + os::error_text(static_cast<int>(GetLastError()))};
    for (const auto& item : options.menu) {
        tray->ids.push_back(item.id);
        if (!AppendMenuW(tray->menu, MF_STRING, tray->ids.size(), widen(item.label).c_str())) {
            auto error = os::error_text(static_cast<int>(GetLastError()));
            DestroyMenu(tray->menu);
            return Error{"the tray menu item '" + item.id + "' could not be created: " + error};
        }
    }
    tray->given = options.icon;
    tray->image = tray_image(native.instance, options.icon);
    tray->on_menu_event = std::move(on_menu_event);

    NOTIFYICONDATAW& data = tray->data;
    data.cbSize = sizeof data;
    data.hWnd = native.shell_window;
    data.uID = static_cast<UINT>(native.trays.size() + 1);
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = tray_message;
    data.hIcon = tray->image->handle;
    std::wstring tip = widen(options.tooltip).substr(0, std::size(data.szTip) - 1);
    tip.copy(data.szTip, tip.size());
    tray->shown = Shell_NotifyIconW(NIM_ADD, &data);
    if (!tray->shown) SetTimer(native.shell_window, taskbar_timer, taskbar_patience_ms, nullptr);
    native.trays.push_back(std::move(tray));
    return Ok{};
}

}  // namespace quillon::desktop::backend
