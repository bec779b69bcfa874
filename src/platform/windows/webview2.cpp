// One webview per window over WebView2 without its SDK (declarations in
// webview2_interfaces.h); where environments come from is windows/webview2_runtime.cpp.
#include "platform/windows/webview2.h"

#include <shellapi.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/windows/com_object.h"
#include "platform/windows/os_internal.h"
#include "platform/url.h"

namespace quillon::webview2 {

namespace {

// A completion handler that forwards to a function.
template <class Interface, class Value>
class Completion final : public ComObject<Interface> {
public:
    Completion(const GUID& iid, std::function<void(HRESULT, Value*)> done)
        : ComObject<Interface>(iid), done_(std::move(done)) {}

    HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, Value* result) override {
        done_(error, result);
        return S_OK;
    }

private:
    std::function<void(HRESULT, Value*)> done_;
};

// An event handler that forwards its arguments to a function.
template <class Interface, class Args, class Sender = ICoreWebView2>
class EventHandler final : public ComObject<Interface> {
public:
    EventHandler(const GUID& iid, std::function<void(Args*)> handle)
        : ComObject<Interface>(iid), handle_(std::move(handle)) {}

    HRESULT STDMETHODCALLTYPE Invoke(Sender*, Args* args) override {
        if (args) handle_(args);
        return S_OK;
    }

private:
    std::function<void(Args*)> handle_;
};

using EnvironmentCompletion =
    Completion<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, ICoreWebView2Environment>;
using ControllerCompletion =
    Completion<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, ICoreWebView2Controller>;

constexpr ULONGLONG recovery_interval_ms = 10000;

HRESULT create_webview(Webview& webview);

// The page in place of WebView2's error page. NavigateToString gives it
// about:blank for an address: it reaches nothing and never carries the
// token.
void show_standby(Webview& webview) {
    webview.showing_standby = true;
    webview.served = false;
    if (webview.core) webview.core->NavigateToString(webview.standby_html.c_str());
}

void load_address(Webview& webview) {
    webview.showing_standby = false;
    webview.served = false;
    if (webview.core) webview.core->Navigate(webview.address.c_str());
}

// A navigation cut short by the next one is no failure of the address.
void on_navigation_completed(Webview& webview, ICoreWebView2NavigationCompletedEventArgs* args) {
    BOOL success = FALSE;
    if (FAILED(args->get_IsSuccess(&success))) return;
    if (success) {
        webview.served = !webview.showing_standby;
        return;
    }
    WebErrorStatus status{};
    if (SUCCEEDED(args->get_WebErrorStatus(&status)) && status == web_error_operation_canceled) return;
    if (webview.showing_standby) return;
    show_standby(webview);
    if (webview.on_load_failed) webview.on_load_failed();
}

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

using NavigationCompletedHandler =
    EventHandler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2NavigationCompletedEventArgs>;
using ProcessFailedHandler = EventHandler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2ProcessFailedEventArgs>;

void watch_events(Webview& webview) {
    Webview* target = &webview;
    EventRegistrationToken token{};
    auto* completed = new NavigationCompletedHandler(
        IID_ICoreWebView2NavigationCompletedEventHandler,
        [target](ICoreWebView2NavigationCompletedEventArgs* args) { on_navigation_completed(*target, args); });
    webview.core->add_NavigationCompleted(completed, &token);
    completed->Release();
    auto* failed = new ProcessFailedHandler(
        IID_ICoreWebView2ProcessFailedEventHandler,
        [target](ICoreWebView2ProcessFailedEventArgs* args) { on_process_failed(*target, args); });
    webview.core->add_ProcessFailed(failed, &token);
    failed->Release();
}

std::string utf8(const std::wstring& text) { return os::narrow(text, false).value_or(""); }

// A string the runtime allocated, taken over and freed.
template <class Args>
std::optional<std::wstring> uri_of(Args* args) {
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Uri(&uri)) || !uri) return std::nullopt;
    std::wstring taken(uri);
    CoTaskMemFree(uri);
    return taken;
}

// The window keeps to the origin of the address it is for, and to the
// shell's own page while that shows (NavigateToString: a data: address, or
// about:blank on some runtimes).
bool keeps_to(const Webview& webview, const std::wstring& uri) {
    if (webview.showing_standby && (uri == L"about:blank" || uri.starts_with(L"data:text/html"))) return true;
    return same_origin(utf8(webview.address), utf8(uri));
}

// The verb "open" and nothing else: the scheme was checked, so this reaches
// the protocol's handler (the user's browser or mail program), never a file.
void open_on_desktop(const std::wstring& uri, bool user_initiated) {
    if (opens_on_desktop(utf8(uri), user_initiated))
        ShellExecuteW(nullptr, L"open", uri.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// Only the main frame raises NavigationStarting (frames have their own
// event), redirects included: frames load what they like.
void on_navigation_starting(Webview& webview, ICoreWebView2NavigationStartingEventArgs* args) {
    auto uri = uri_of(args);
    if (uri && keeps_to(webview, *uri)) return;
    args->put_Cancel(TRUE);
    BOOL user_initiated = FALSE;
    if (uri && SUCCEEDED(args->get_IsUserInitiated(&user_initiated))) open_on_desktop(*uri, user_initiated);
}

// No second window: handled with no NewWindow, nothing loads anywhere.
void on_new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args) {
    args->put_Handled(TRUE);
    auto uri = uri_of(args);
    BOOL user_initiated = FALSE;
    if (uri && SUCCEEDED(args->get_IsUserInitiated(&user_initiated))) open_on_desktop(*uri, user_initiated);
}

// Every kind, unknown ones included, refused without a prompt.
void on_permission_requested(ICoreWebView2PermissionRequestedEventArgs* args) {
    args->put_State(permission_state_deny);
}

// Ctrl+W asks the window to close, as its close button does: the shell's
// hook decides. Posted: the browser process waits on this handler.
// Auto-repeats are swallowed without a second request.
void on_accelerator_key(Webview& webview, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
    KeyEventKind kind{};
    UINT key = 0;
    if (FAILED(args->get_KeyEventKind(&kind)) || kind != key_event_key_down || FAILED(args->get_VirtualKey(&key)) ||
        key != 'W' || GetKeyState(VK_CONTROL) >= 0 || GetKeyState(VK_SHIFT) < 0 || GetKeyState(VK_MENU) < 0)
        return;
    args->put_Handled(TRUE);
    PhysicalKeyStatus status{};
    if (SUCCEEDED(args->get_PhysicalKeyStatus(&status)) && status.WasKeyDown) return;
    PostMessageW(webview.host, WM_CLOSE, 0, 0);
}

using NavigationStartingHandler =
    EventHandler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>;
using NewWindowRequestedHandler =
    EventHandler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2NewWindowRequestedEventArgs>;
using PermissionRequestedHandler =
    EventHandler<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2PermissionRequestedEventArgs>;
using AcceleratorKeyHandler = EventHandler<ICoreWebView2AcceleratorKeyPressedEventHandler,
                                           ICoreWebView2AcceleratorKeyPressedEventArgs, ICoreWebView2Controller>;

// The window shows mission control and nothing else, asks nothing, and
// keeps WebView2's own reload and zoom keys.
void keep_to_mission_control(Webview& webview) {
    Webview* target = &webview;
    EventRegistrationToken token{};
    auto* starting = new NavigationStartingHandler(
        IID_ICoreWebView2NavigationStartingEventHandler,
        [target](ICoreWebView2NavigationStartingEventArgs* args) { on_navigation_starting(*target, args); });
    webview.core->add_NavigationStarting(starting, &token);
    starting->Release();
    auto* new_window =
        new NewWindowRequestedHandler(IID_ICoreWebView2NewWindowRequestedEventHandler, on_new_window_requested);
    webview.core->add_NewWindowRequested(new_window, &token);
    new_window->Release();
    auto* permission =
        new PermissionRequestedHandler(IID_ICoreWebView2PermissionRequestedEventHandler, on_permission_requested);
    webview.core->add_PermissionRequested(permission, &token);
    permission->Release();
    auto* keys = new AcceleratorKeyHandler(
        IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
        [target](ICoreWebView2AcceleratorKeyPressedEventArgs* args) { on_accelerator_key(*target, args); });
    webview.controller->add_AcceleratorKeyPressed(keys, &token);
    keys->Release();
    ICoreWebView2Settings* settings = nullptr;
    if (SUCCEEDED(webview.core->get_Settings(&settings)) && settings) {
        settings->put_IsZoomControlEnabled(TRUE);
        settings->Release();
    }
}

// A later generation of the webview, or null where the runtime predates it.
template <class Generation>
Generation* later_generation(ICoreWebView2* core, const GUID& iid) {
    Generation* newer = nullptr;
    if (FAILED(core->QueryInterface(iid, reinterpret_cast<void**>(&newer)))) return nullptr;
    return newer;
}

// Suspending is best effort: a page that could not be suspended changes
// nothing here.
class SuspendCompletion final : public ComObject<ICoreWebView2TrySuspendCompletedHandler> {
public:
    SuspendCompletion() : ComObject(IID_ICoreWebView2TrySuspendCompletedHandler) {}
    HRESULT STDMETHODCALLTYPE Invoke(HRESULT, BOOL) override { return S_OK; }
};

void on_controller_created(Webview& webview, unsigned engine, HRESULT error, ICoreWebView2Controller* controller) {
    if (webview.engine != engine) {
        // Let go meanwhile: this one would keep a browser process running.
        if (SUCCEEDED(error) && controller) controller->Close();
        return;
    }
    webview.creating = false;
    if (FAILED(error) || !controller) return;
    ICoreWebView2* core = nullptr;
    if (FAILED(controller->get_CoreWebView2(&core)) || !core) {
        controller->Close();
        return;
    }
    controller->AddRef();
    webview.controller = controller;
    webview.core = core;

    // No bridge into the shell: pages are ordinary web pages.
    ICoreWebView2Settings* settings = nullptr;
    if (SUCCEEDED(core->get_Settings(&settings)) && settings) {
        settings->put_IsWebMessageEnabled(FALSE);
        settings->put_AreHostObjectsAllowed(FALSE);
        settings->Release();
    }
    watch_events(webview);
    keep_to_mission_control(webview);
    fit(webview);
    controller->put_IsVisible(IsWindowVisible(webview.host));
    if (GetFocus() == webview.host) controller->MoveFocus(move_focus_programmatic);
    if (webview.showing_standby)
        show_standby(webview);
    else
        load_address(webview);
}

HRESULT create_webview(Webview& webview) {
    Webview* target = &webview;
    unsigned engine = ++webview.engine;
    webview.creating = true;
    auto* created = new EnvironmentCompletion(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [target, engine](HRESULT error, ICoreWebView2Environment* environment) {
            if (target->engine != engine) return;
            if (FAILED(error) || !environment) {
                target->creating = false;
                return;
            }
            auto* controller_created =
                new ControllerCompletion(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                         [target, engine](HRESULT failure, ICoreWebView2Controller* controller) {
                                             on_controller_created(*target, engine, failure, controller);
                                         });
            if (FAILED(environment->CreateCoreWebView2Controller(target->host, controller_created)))
                target->creating = false;
            controller_created->Release();
        });
    HRESULT hr = create_environment(webview.runtime, webview.user_data, created);
    created->Release();
    if (FAILED(hr)) webview.creating = false;
    return hr;
}

}  // namespace

HRESULT start_creating(Webview& webview, const Runtime& runtime, const std::wstring& user_data, HWND host,
                       std::wstring url, std::wstring standby_html, bool standby_first) {
    webview.host = host;
    webview.runtime = runtime;
    webview.user_data = user_data;
    webview.address = std::move(url);
    webview.standby_html = std::move(standby_html);
    webview.showing_standby = standby_first;
    return create_webview(webview);
}

void navigate(Webview& webview, const std::wstring& url) {
    webview.address = url;
    load_address(webview);
}

void set_standby_page(Webview& webview, std::wstring html) {
    if (html == webview.standby_html) return;
    webview.standby_html = std::move(html);
    if (webview.showing_standby) show_standby(webview);
}

void run_script(Webview& webview, const std::wstring& script) {
    // Before the webview exists there is no page to run in, and the first
    // page is still to load fresh. Run later, a reload could cut that first
    // load short.
    if (webview.core) webview.core->ExecuteScript(script.c_str(), nullptr);
}

void fit(Webview& webview) {
    RECT client;
    if (webview.controller && GetClientRect(webview.host, &client)) webview.controller->put_Bounds(client);
}

// TrySuspend fails unless the controller is invisible already. It sets the
// memory target to low, and Resume sets it back: the reference advises
// against setting that target as well.
void set_visible(Webview& webview, bool visible) {
    if (!webview.controller) return;
    auto* suspendable = later_generation<ICoreWebView2_3>(webview.core, IID_ICoreWebView2_3);
    if (visible) {
        if (suspendable) suspendable->vtbl->Resume(suspendable);
        webview.controller->put_IsVisible(TRUE);
    } else {
        webview.controller->put_IsVisible(FALSE);
        if (suspendable) {
            auto* done = new SuspendCompletion;
            suspendable->vtbl->TrySuspend(suspendable, done);
            done->Release();
        }
    }
    if (suspendable) suspendable->vtbl->Release(suspendable);
}

void notify_moved(Webview& webview) {
    if (webview.controller) webview.controller->NotifyParentWindowPositionChanged();
}

void take_focus(Webview& webview) {
    if (webview.controller) webview.controller->MoveFocus(move_focus_programmatic);
}

bool playing_audio(Webview& webview) {
    if (!webview.core) return false;
    auto* audible = later_generation<ICoreWebView2_8>(webview.core, IID_ICoreWebView2_8);
    if (!audible) return false;
    BOOL playing = FALSE;
    HRESULT hr = audible->vtbl->get_IsDocumentPlayingAudio(audible, &playing);
    audible->vtbl->Release(audible);
    return SUCCEEDED(hr) && playing;
}

void release(Webview& webview) {
    ++webview.engine;
    webview.creating = false;
    webview.served = false;
    webview.put_off = Webview::Recovery::none;
    if (webview.core) webview.core->Release();
    if (webview.controller) {
        webview.controller->Close();
        webview.controller->Release();
    }
    webview.core = nullptr;
    webview.controller = nullptr;
}

HRESULT restore(Webview& webview) {
    if (webview.controller || webview.creating) return S_OK;
    return create_webview(webview);
}

}  // namespace quillon::webview2
