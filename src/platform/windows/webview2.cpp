// One webview per window over WebView2 without its SDK (declarations in
// webview2_interfaces.h): its creation, the address it loads and the page in
// place of a failed load, its visibility, suspension and release. Where
// environments come from is webview2_runtime.cpp; recovery after its
// processes failed is webview2_recovery.cpp, what it may load
// webview2_navigation.cpp.
#include "platform/windows/webview2.h"

#include <functional>
#include <string>
#include <utility>

#include "platform/windows/com_object.h"
#include "platform/windows/webview2_internal.h"

namespace quillon::webview2 {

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

namespace {

using EnvironmentCompletion =
    Completion<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, ICoreWebView2Environment>;
using ControllerCompletion =
    Completion<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, ICoreWebView2Controller>;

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
