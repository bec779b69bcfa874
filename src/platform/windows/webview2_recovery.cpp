// The webview after its processes failed: a render process that exited or
// hangs is reloaded, a browser process that exited is replaced by a new
// environment and controller in the same window, at most once per interval.
#include "platform/windows/webview2_internal.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace quillon::webview2 {

namespace {

constexpr ULONGLONG recovery_interval_ms = 10000;

void recover(Webview& webview, Webview::Recovery recovery) {
    webview.last_recovery = GetTickCount64();
    webview.unresponsive_since = 0;
    if (recovery == Webview::Recovery::new_engine) {
        // A hidden window gets its webview back when it is shown.
        if (IsWindowVisible(webview.host)) (void)restore(webview);
    } else if (webview.showing_standby) {
        show_standby(webview);
    } else if (webview.core) {
        webview.served = false;
        webview.core->Reload();
    }
}

}  // namespace

// A page whose render process died is reloaded; one that hangs is reloaded
// once it has been reported unresponsive for the whole interval (the reports
// repeat every few seconds); a browser process that died takes the webview
// with it, so a new environment and controller are made in the same window.
// At most one recovery per interval, so a page that kills its own renderer
// cannot loop; one asked for sooner is carried out at the interval's end,
// since the runtime reports a failure only once.
void on_process_failed(Webview& webview, ICoreWebView2ProcessFailedEventArgs* args) {
    ProcessFailedKind kind{};
    if (FAILED(args->get_ProcessFailedKind(&kind))) return;
    ULONGLONG now = GetTickCount64();
    if (kind == render_process_unresponsive) {
        if (webview.unresponsive_since == 0 || now - webview.last_unresponsive > recovery_interval_ms)
            webview.unresponsive_since = now;
        webview.last_unresponsive = now;
        if (now - webview.unresponsive_since < recovery_interval_ms) return;
    } else if (kind == render_process_exited) {
        webview.served = false;
    } else if (kind == browser_process_exited) {
        release(webview);
    } else {
        return;
    }
    auto wanted = kind == browser_process_exited ? Webview::Recovery::new_engine : Webview::Recovery::reload;
    ULONGLONG since = now - webview.last_recovery;
    if (webview.last_recovery == 0 || since >= recovery_interval_ms) {
        recover(webview, wanted);
        return;
    }
    webview.put_off = std::max(webview.put_off, wanted);
    if (std::exchange(webview.recovery_timer_set, true)) return;
    Webview* target = &webview;
    webview.run_later(std::chrono::milliseconds(recovery_interval_ms - since), [target] {
        target->recovery_timer_set = false;
        auto recovery = std::exchange(target->put_off, Webview::Recovery::none);
        if (recovery != Webview::Recovery::none) recover(*target, recovery);
    });
}

}  // namespace quillon::webview2
