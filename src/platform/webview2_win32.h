// The web engine of the Windows backend: one webview per window. UI thread
// only; COM must be initialised apartment-threaded there.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "platform/result.h"
#include "platform/webview2.h"
#include "platform/windows/webview2_runtime.h"

namespace quillon::webview2 {

// One window's webview. Completion handlers point at it, so it must outlive
// them: the backend never frees one while the process runs.
struct Webview {
    HWND host = nullptr;  // null once released
    ICoreWebView2Controller* controller = nullptr;
    ICoreWebView2* core = nullptr;
    // Kept to make the webview again when its browser process has ended.
    Runtime runtime;
    std::wstring user_data;
    // The web address the window is for: its first page or the last
    // navigation's. Loaded once the controller exists unless the standby
    // page shows.
    std::wstring address;
    std::wstring standby_html;
    bool showing_standby = false;
    // Told when a load of `address` failed and the standby page took its
    // place.
    std::function<void()> on_load_failed;
    // The last navigation of `address` succeeded.
    bool served = false;
    // GetTickCount64 of the last automatic recovery, and of the first and
    // latest report of the current unresponsive spell.
    ULONGLONG last_recovery = 0;
    ULONGLONG unresponsive_since = 0;
    ULONGLONG last_unresponsive = 0;
};

// Starts the asynchronous creation of the environment and then the
// controller, filling `host`'s client area and loading `url` first (or the
// standby page, when `standby_first`); the handlers run later on this
// thread.
HRESULT start_creating(Webview& webview, const Runtime& runtime, const std::wstring& user_data, HWND host,
                       std::wstring url, std::wstring standby_html, bool standby_first);

void navigate(Webview& webview, const std::wstring& url);
void run_script(Webview& webview, const std::wstring& script);
// Shown at once where the standby page shows.
void set_standby_page(Webview& webview, std::wstring html);

// Follow the host window: its client area, visibility, position and focus.
// Hidden, the webview is also asked to keep less memory (runtimes that know
// how), and shown again to keep what it needs.
void fit(Webview& webview);
void set_visible(Webview& webview, bool visible);
void notify_moved(Webview& webview);
void take_focus(Webview& webview);

// Closes the webview; a creation still under way attaches nothing.
void release(Webview& webview);

}  // namespace quillon::webview2
