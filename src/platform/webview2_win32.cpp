// WebView2 without its SDK (declarations in webview2.h). The loader,
// WebView2Loader.dll, is taken from the install folder by full path; without
// it the installed Evergreen runtime is found through the registry, as the
// loader itself does, and its internal entry point is called. When neither is
// there find_runtime fails at once, so the window stays absent and the next
// attempt looks again.
#include "platform/webview2_win32.h"

#include <shlobj.h>

#include <atomic>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/os.h"

namespace quillon::webview2 {

namespace {

HMODULE load_by_full_path(const std::wstring& path) {
    // The DLL's own folder and System32 serve its imports; never the search path.
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

std::optional<std::wstring> registry_text(HKEY root, const wchar_t* key, const wchar_t* name) {
    wchar_t value[128];
    DWORD bytes = sizeof value;
    if (RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS) return std::nullopt;
    return std::wstring(value);
}

// The runtime writes a dotted version; anything else would change the path
// that is loaded.
bool is_runtime_version(const std::wstring& version) {
    if (version.empty() || version == L"0.0.0.0") return false;
    for (wchar_t c : version)
        if (c != L'.' && (c < L'0' || c > L'9')) return false;
    return version.find(L"..") == std::wstring::npos && version.front() != L'.';
}

std::optional<std::wstring> known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::optional<std::wstring> folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) folder = path;
    CoTaskMemFree(path);
    return folder;
}

CreateEnvironmentInternal find_installed_runtime() {
    constexpr wchar_t client[] = L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    const std::pair<HKEY, std::wstring> keys[] = {
        {HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\WOW6432Node\\") + client},
        {HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\") + client},
        {HKEY_CURRENT_USER, std::wstring(L"SOFTWARE\\WOW6432Node\\") + client},
        {HKEY_CURRENT_USER, std::wstring(L"SOFTWARE\\") + client},
    };
    // A machine-wide runtime lives under Program Files (x86), a per-user one
    // under the local application-data folder.
    std::vector<std::wstring> bases;
    for (const auto& id : {FOLDERID_ProgramFilesX86, FOLDERID_LocalAppData})
        if (auto folder = known_folder(id)) bases.push_back(*folder + L"\\Microsoft\\EdgeWebView\\Application\\");
    for (const auto& [root, key] : keys) {
        auto version = registry_text(root, key.c_str(), L"pv");
        if (!version || !is_runtime_version(*version)) continue;
        for (const auto& base : bases) {
            std::wstring dll = base + *version + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
            if (GetFileAttributesW(dll.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
            HMODULE module = load_by_full_path(dll);
            if (!module) continue;
            auto entry = reinterpret_cast<CreateEnvironmentInternal>(
                reinterpret_cast<void (*)()>(GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal")));
            if (entry) return entry;
            FreeLibrary(module);
        }
    }
    return nullptr;
}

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
    controller->put_IsVisible(IsWindowVisible(webview.host));
    if (GetFocus() == webview.host) controller->MoveFocus(move_focus_programmatic);
    core->Navigate(webview.pending_url.c_str());
    webview.pending_url.clear();
}

}  // namespace

Result<Runtime> find_runtime() {
    Runtime runtime;
    if (auto dir = os::executable_dir()) {
        if (HMODULE loader = load_by_full_path((*dir / L"WebView2Loader.dll").wstring())) {
            runtime.loader = reinterpret_cast<CreateEnvironmentWithOptions>(
                reinterpret_cast<void (*)()>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
            if (!runtime.loader) FreeLibrary(loader);
        }
    }
    if (!runtime.loader) runtime.internal = find_installed_runtime();
    if (!runtime.loader && !runtime.internal)
        return Error{"WebView2 is not available: no WebView2Loader.dll beside the shell and no installed runtime"};
    return runtime;
}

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
    HRESULT hr = runtime.loader ? runtime.loader(nullptr, user_data.c_str(), nullptr, created)
                                : runtime.internal(TRUE, 0, user_data.c_str(), nullptr, created);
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
    if (webview.controller) webview.controller->put_IsVisible(visible ? TRUE : FALSE);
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
