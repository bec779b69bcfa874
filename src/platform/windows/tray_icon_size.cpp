// The tray icon's size for a DPI. The icon itself is added and updated in
// tray.cpp.
#include "platform/windows/tray_icon_size.h"

namespace quillon::desktop::backend {

// GetSystemMetricsForDpi came with Windows 10 1607 and is looked up at run
// time; before it, the metric of the system DPI is scaled.
int small_icon_size(UINT dpi) {
    using ForDpi = int(WINAPI*)(int, UINT);
    static const auto for_dpi = [] {
        HMODULE user32 = GetModuleHandleW(L"user32.dll");
        return user32 ? reinterpret_cast<ForDpi>(
                            reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetSystemMetricsForDpi")))
                      : nullptr;
    }();
    if (for_dpi) {
        if (int size = for_dpi(SM_CXSMICON, dpi); size > 0) return size;
    }
    HDC screen = GetDC(nullptr);
    int system_dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
    if (screen) ReleaseDC(nullptr, screen);
    int system_size = GetSystemMetrics(SM_CXSMICON);
    if (system_dpi <= 0 || system_size <= 0) return MulDiv(16, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
    return MulDiv(system_size, static_cast<int>(dpi), system_dpi);
}

}  // namespace quillon::desktop::backend
