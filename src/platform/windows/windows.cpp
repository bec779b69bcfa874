// The Windows desktop backend's windows: Win32 top-level windows, each with
// a WebView2 webview (webview2.cpp), sized for the DPI of their monitor, and
// the backend's window calls and notices. The loop and the shell's hidden
// window are application.cpp's.
#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/os.h"
#include "platform/windows/native.h"
#include "platform/windows/webview2.h"

namespace quillon::desktop::backend {

namespace {

// Both the window's creation and the frame arithmetic in outer_size use this one style; if they
// differed, client areas would come out the wrong size. It lacks WS_VISIBLE, so a new window stays
// hidden until it is shown explicitly.
constexpr DWORD window_style = WS_OVERLAPPEDWINDOW;

// The outer size of a window whose client area is `inner` logical pixels.
SIZE outer_size(Size inner, UINT dpi) {
    using AdjustForDpi = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
    // Looked up once, on the first call. The export exists only from Windows 10 version 1607, so
    // it can be null, and AdjustWindowRectEx then adds the frame without regard to `dpi`.
    static const auto adjust_for_dpi = system_function<AdjustForDpi>(L"user32.dll", "AdjustWindowRectExForDpi");
    int dpi_value = static_cast<int>(dpi);
    // Scales from the 96 DPI baseline: 800 by 600 logical pixels at 144 DPI give a client area of
    // 1200 by 900.
    RECT rect{0, 0, MulDiv(inner.width, dpi_value, USER_DEFAULT_SCREEN_DPI),
              MulDiv(inner.height, dpi_value, USER_DEFAULT_SCREEN_DPI)};
    if (!adjust_for_dpi || !adjust_for_dpi(&rect, window_style, FALSE, 0, dpi))
        AdjustWindowRectEx(&rect, window_style, FALSE, 0);
    // Adding the frame moves left and top below zero, so right and bottom alone would fall short
    // of the full size.
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

}  // namespace

// Falls from the window's DPI to the system's, then to the screen device context's, and last to
// 96, so callers never get 0 and can scale by the result. A null `hwnd` asks for the system DPI.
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

HICON load_app_icon(HINSTANCE instance, int metric) {
    int size = GetSystemMetrics(metric);
    if (size <= 0) size = metric == SM_CXSMICON ? 16 : 32;
    // Loaded without LR_SHARED, so the handle belongs to the caller, and each call makes another
    // icon. Null means the load failed.
    return static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(app_icon_id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

// ---- Window procedures -----------------------------------------------------

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // CreateWindowExW's last argument arrives here as lpCreateParams: the NativeWindow that
    // create_window passes. Storing it now lets the messages that follow find their window.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* window = reinterpret_cast<NativeWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // WM_GETMINMAXINFO comes even before WM_NCCREATE, when no pointer is stored yet.
    if (!window) return DefWindowProcW(hwnd, message, wparam, lparam);

    switch (message) {
        case WM_GETMINMAXINFO: {
            // Worked out afresh for each request, so the minimum follows the window's current DPI.
            // The handle comes from the message because window->hwnd is still null while
            // CreateWindowExW runs.
            SIZE least = outer_size(window->min_inner, dpi_of(hwnd));
            auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
            info->ptMinTrackSize = POINT{least.cx, least.cy};
            return 0;
        }
        case WM_DPICHANGED: {
            // Windows proposes a rectangle already scaled for the new DPI; taking it as it is
            // keeps the window from jumping back and forth between two monitors' DPIs.
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE:
            // A minimized window has an empty client area, which the webview must not be fitted
            // to.
            if (wparam != SIZE_MINIMIZED) webview2::fit(window->webview);
            return 0;
        case WM_MOVE:
            webview2::notify_moved(window->webview);
            return 0;
        case WM_SETFOCUS:
            webview2::take_focus(window->webview);
            return 0;
        case WM_CLOSE:
            // True from the sink keeps the window alive but hidden, ready for show. False, or no
            // sink, destroys it.
            if (window->on_event && window->on_event(WindowEvent::Kind::close_requested)) {
                ShowWindow(hwnd, SW_HIDE);
                webview2::set_visible(window->webview, false);
            } else {
                DestroyWindow(hwnd);
            }
            return 0;
        case WM_DESTROY:
            // The webview goes while its parent window still exists. The null hwnd then marks the
            // NativeWindow as closed, which is what show, navigate and the other calls below test
            // for.
            webview2::release(window->webview);
            window->hwnd = nullptr;
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wparam, lparam);
    }
}

namespace {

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

}  // namespace

Result<NativeWindow*> create_window(Native& native, const WindowSpec& options, WindowEventSink on_event) {
    // Only a success is kept. After a failure the next call searches again, so a runtime installed
    // meanwhile is found without a restart.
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

    // Held by pointer, so the object's address stays the same as more windows are added; the
    // window procedure and the callback below both keep that address.
    native.windows.push_back(std::make_unique<NativeWindow>());
    NativeWindow& window = *native.windows.back();
    // Set before CreateWindowExW, which sends messages to window_procedure before it returns.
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
    // CW_USEDEFAULT leaves the position to Windows, so the monitor is known only now. A client
    // area 1000 wide made at 96 DPI becomes 1500 on a 144 DPI monitor.
    if (UINT monitor_dpi = dpi_of(window.hwnd); monitor_dpi != dpi) {
        outer = outer_size(options.inner, monitor_dpi);
        SetWindowPos(window.hwnd, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    HRESULT hr = webview2::start_creating(window.webview, *native.webview2_runtime, user_data, window.hwnd,
                                          widen(options.url), widen(options.standby_html), options.standby_first);
    if (FAILED(hr)) {
        // Sends WM_DESTROY before returning, which releases the webview and clears window.hwnd.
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
    // Once activated, the window gets WM_SETFOCUS, and the window procedure passes the focus on to
    // the webview.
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

// The hwnd test makes a destroyed window count as not served, whatever its webview last recorded.
bool served(NativeWindow& window) { return window.hwnd && window.webview.served; }

bool playing_audio(NativeWindow& window) { return webview2::playing_audio(window.webview); }

// The window stays, hidden.
void release(NativeWindow& window) { webview2::release(window.webview); }

std::shared_ptr<const Icon> default_window_icon(Native& native) {
    HICON icon = load_app_icon(native.instance, SM_CXICON);
    if (!icon) return nullptr;
    return std::make_shared<const Icon>(icon);
}

void show_notice(Native&, const std::string& title, const std::string& text) {
    // MessageBoxW blocks until it is dismissed, so it gets a thread of its own and the caller goes
    // on at once. The lambda owns converted copies because the caller's strings may be gone by
    // then.
    os::start_detached_thread([title = widen(title), text = widen(text)] {
        MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
    });
}

}  // namespace quillon::desktop::backend
