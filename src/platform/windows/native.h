// What the Windows desktop backend's files share: the application, window
// and tray records, the messages and window classes of the shell, and the
// helpers that cross from one concern to another. The backend is
// application.cpp (the loop, the work queue and timers, one shell per
// session, the shell's hidden window), tray.cpp (the notification icon and
// its menu) and windows.cpp (the windows, their DPI and webviews). UI thread
// only, unless a field says otherwise.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_backend.h"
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

constexpr UINT tray_message = WM_APP + 2;  // wParam: the icon's id
constexpr UINT_PTR taskbar_timer = 1;
// post_after's timers count up from here.
constexpr UINT_PTR first_work_timer = 16;
constexpr WORD app_icon_id = 32512;
constexpr wchar_t window_class[] = L"QuillonWindow";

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

template <class F>
F system_function(const wchar_t* module, const char* name) {
    HMODULE handle = GetModuleHandleW(module);
    if (!handle) return nullptr;
    // Through void(*)() so that the cast between function types is explicit.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(handle, name)));
}

std::wstring widen(std::string_view text);
std::string hresult_text(HRESULT hr);
UINT dpi_of(HWND hwnd);
HICON load_app_icon(HINSTANCE instance, int metric);
LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
void open_tray_menu(Native& native, Tray& tray);
// A new scale or a new taskbar: the icons at its size.
void reload_tray_images(Native& native);

}  // namespace quillon::desktop::backend
