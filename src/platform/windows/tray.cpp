// The Windows tray: the notification-area icon of the shell's hidden window
// (Shell_NotifyIconW), its menu, its image at the taskbar's DPI, and the wait
// for a taskbar that is not there yet. Its messages reach it through
// application.cpp's shell window procedure.
#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "platform/os.h"
#include "platform/windows/native.h"
#include "platform/windows/tray_icon_size.h"

namespace quillon::desktop::backend {

namespace {

// How long a start waits for a taskbar to take its icon.
constexpr UINT taskbar_patience_ms = 2 * 60 * 1000;

// The notification area draws icons at the small-icon size of its monitor's
// DPI, which may differ from the system DPI this process started with.
std::shared_ptr<const Icon> tray_image(HINSTANCE instance, const std::shared_ptr<const Icon>& given) {
    int size = small_icon_size(dpi_of(FindWindowW(L"Shell_TrayWnd", nullptr)));
    auto icon = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(app_icon_id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    return icon ? std::make_shared<const Icon>(icon) : given;
}

}  // namespace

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

void reload_tray_images(Native& native) {
    for (auto& tray : native.trays) {
        // The image shown now stays valid until the new one replaced it.
        auto previous = std::exchange(tray->image, tray_image(native.instance, tray->given));
        tray->data.hIcon = tray->image->handle;
        if (tray->shown) Shell_NotifyIconW(NIM_MODIFY, &tray->data);
    }
}

bool tray_icon_shown(Native& native) { return !native.trays.empty(); }

void when_tray_settled(Native& native, std::function<void(bool shown)> answer) { answer(tray_icon_shown(native)); }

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
