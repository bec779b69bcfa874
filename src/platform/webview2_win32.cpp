// One webview per window over WebView2 without its SDK (declarations in
// webview2.h); where environments come from is webview2_runtime_win32.cpp.
#include "platform/webview2_win32.h"

#include <atomic>
#include <functional>
#include <utility>

namespace quillon::webview2 {

namespace {

// A completion handler that forwards to a function. The reference count is
// atomic: WebView2 may release it from its own threads.
template <class Interface, class Value>
class Completion final : public Interface {
public:
    Completion(const GUID& iid, std::function<void(HRESULT, Value*)> done) : iid_(iid), done_(std::move(done)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, Value* result) override {
        done_(error, result);
        return S_OK;
    }

private:
    std::atomic<ULONG> references_{1};
    GUID iid_;
    std::function<void(HRESULT, Value*)> done_;
};

using EnvironmentCompletion =
    Completion<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, ICoreWebView2Environment>;
using ControllerCompletion =
    Completion<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, ICoreWebView2Controller>;

// A hidden webview may give memory back. Older runtimes lack the interface:
// then nothing is asked.
void set_memory_target(Webview& webview, MemoryUsageTargetLevel level) {
    ICoreWebView2_19* newer = nullptr;
    if (FAILED(webview.core->QueryInterface(IID_ICoreWebView2_19, reinterpret_cast<void**>(&newer))) || !newer) return;
    newer->vtbl->put_MemoryUsageTargetLevel(newer, level);
    newer->vtbl->Release(newer);
}

void on_controller_created(Webview& webview, HRESULT error, ICoreWebView2Controller* controller) {
    if (FAILED(error) || !controller || !webview.host) return;
    ICoreWebView2* core = nullptr;
    if (FAILED(controller->get_CoreWebView2(&core)) || !core) return;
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
    fit(webview);
    set_visible(webview, IsWindowVisible(webview.host));
    if (GetFocus() == webview.host) controller->MoveFocus(move_focus_programmatic);
    core->Navigate(webview.pending_url.c_str());
    webview.pending_url.clear();
}

}  // namespace

HRESULT start_creating(Webview& webview, const Runtime& runtime, const std::wstring& user_data, HWND host,
                       std::wstring url) {
    webview.host = host;
    webview.pending_url = std::move(url);
    Webview* target = &webview;
    auto* created =
        new EnvironmentCompletion(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                  [target](HRESULT error, ICoreWebView2Environment* environment) {
                                      if (FAILED(error) || !environment || !target->host) return;
                                      auto* controller_created = new ControllerCompletion(
                                          IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                          [target](HRESULT failure, ICoreWebView2Controller* controller) {
                                              on_controller_created(*target, failure, controller);
                                          });
                                      environment->CreateCoreWebView2Controller(target->host, controller_created);
                                      controller_created->Release();
                                  });
    HRESULT hr = create_environment(runtime, user_data, created);
    created->Release();
    return hr;
}

void navigate(Webview& webview, const std::wstring& url) {
    if (webview.core)
        webview.core->Navigate(url.c_str());
    else
        webview.pending_url = url;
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

void set_visible(Webview& webview, bool visible) {
    if (!webview.controller) return;
    webview.controller->put_IsVisible(visible ? TRUE : FALSE);
    set_memory_target(webview, visible ? memory_usage_target_normal : memory_usage_target_low);
}

void notify_moved(Webview& webview) {
    if (webview.controller) webview.controller->NotifyParentWindowPositionChanged();
}

void take_focus(Webview& webview) {
    if (webview.controller) webview.controller->MoveFocus(move_focus_programmatic);
}

void release(Webview& webview) {
    if (webview.core) webview.core->Release();
    if (webview.controller) {
        webview.controller->Close();
        webview.controller->Release();
    }
    webview.core = nullptr;
    webview.controller = nullptr;
    webview.host = nullptr;
}

}  // namespace quillon::webview2
