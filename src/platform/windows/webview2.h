// The web engine of the Windows backend: one webview per window. UI thread
// only; COM must be initialised apartment-threaded there.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/result.h"
#include "platform/windows/webview2_interfaces.h"
#include "platform/windows/webview2_runtime.h"

namespace quillon::webview2 {

// One window's webview. Completion handlers point at it, so it must outlive
// them: the backend never frees one while the process runs.
struct Webview {
    HWND host = nullptr;
    ICoreWebView2Controller* controller = nullptr;
    ICoreWebView2* core = nullptr;
    // Counts the engines asked for: a completion meant for an earlier one
    // finds the count moved on and attaches nothing.
    unsigned engine = 0;
    // An environment and controller are on their way.
    bool creating = false;
    // Kept to make the webview again when its browser process has ended or
    // it was let go.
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
    // Runs work on this thread once the delay has passed.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> run_later;
    // The last navigation of `address` succeeded, and its page is still
    // there.
    bool served = false;
    // GetTickCount64 of the last automatic recovery, and of the first and
    // latest report of the current unresponsive spell.
    ULONGLONG last_recovery = 0;
    ULONGLONG unresponsive_since = 0;
    ULONGLONG last_unresponsive = 0;
    // A recovery asked for sooner than the interval allows waits on a timer
    // for its end; a new engine outranks a reload.
    enum class Recovery { none, reload, new_engine };
    Recovery put_off = Recovery::none;
    bool recovery_timer_set = false;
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
// Hidden, the webview is suspended where the runtime can (ICoreWebView2_3),
// which also lowers its memory target; shown, it resumes.
void fit(Webview& webview);
void set_visible(Webview& webview, bool visible);
void notify_moved(Webview& webview);
void take_focus(Webview& webview);

// Whether the page plays sound; false where the runtime cannot tell (before
// ICoreWebView2_8) or there is no page.
bool playing_audio(Webview& webview);

// Closes the controller and lets go of the webview, so that the runtime's
// processes end once nothing else uses them; Close also drops the event
// handlers. A creation still under way attaches nothing. The address and
// the standby page stay for restore. Nothing when already released.
void release(Webview& webview);

// Makes a new environment and controller in the same window, which load the
// address (or show the standby page, where it shows); nothing while the
// webview has them or they are on their way.
HRESULT restore(Webview& webview);

}  // namespace quillon::webview2
