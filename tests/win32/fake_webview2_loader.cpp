// A stand-in WebView2Loader.dll, and an installed runtime's
// EmbeddedBrowserWebView.dll, for the tests: their entry points hand out
// recording environment, controller, webview and settings objects.
// Each call the shell makes is appended as one line to the file named by
// QUILLON_FAKE_WEBVIEW2_LOG. Completions arrive later on the calling thread,
// as with the real runtime. QUILLON_FAKE_WEBVIEW2_MODE=fail makes the
// environment creation fail at once, as the real loader does when no runtime
// is installed; =old makes it a runtime without the later generations of the
// webview (no TrySuspend, no IsDocumentPlayingAudio); =fail-once makes the
// runtime's first creation report a failure in its completion. Every
// environment, controller and webview records its end ("released ...") when
// its last reference goes; a controller holds its environment, as the
// runtime's do.
//
// Navigations complete (NavigationCompleted) 100 ms later, successfully but
// for the first QUILLON_FAKE_WEBVIEW2_FAILED_LOADS loads of an address, which
// fail as a refused connection does. With QUILLON_FAKE_WEBVIEW2_PROCESS_FAILED
// set to a COREWEBVIEW2_PROCESS_FAILED_KIND, the first webview whose address
// loaded raises ProcessFailed of that kind: twice, 1 s apart, for an exited
// process; every 2 s until the page is reloaded (at most 10 times) for an
// unresponsive one. With QUILLON_FAKE_WEBVIEW2_THEN_BROWSER_EXITED=1 as well,
// its browser process exits 1 s after the page was first reloaded.
//
// Navigate and NavigateToString raise NavigationStarting first, with the
// address or a data: address as the runtime does; a cancelled one completes
// as cancelled. The page's own doings come from QUILLON_FAKE_WEBVIEW2_EVENTS:
// a file read every 100 ms, one event per new line, and each is recorded with
// what the shell answered:
//   navigation <user 0|1> <uri>   NavigationStarting    "starting <uri> user=<u> cancel=<0|1>"
//   new-window <user 0|1> <uri>   NewWindowRequested    "new_window <uri> handled=<0|1> window=<0|1>"
//   permission <kind>             PermissionRequested   "permission <kind> state=<s>"
//   ctrl <letter>                 AcceleratorKeyPressed with Ctrl held, "key <letter> handled=<0|1>"
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "platform/windows/webview2_interfaces.h"

using namespace quillon::webview2;

namespace {

std::string narrow(const wchar_t* text) {
    if (!text) return "(null)";
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    return out;
}

// As the runtime hands out strings: the caller frees them with CoTaskMemFree.
LPWSTR allocated(const std::string& text) {
    std::wstring copy = wide(text);
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((copy.size() + 1) * sizeof(wchar_t)));
    if (out) std::wmemcpy(out, copy.c_str(), copy.size() + 1);
    return out;
}

void record(const std::string& line) {
    wchar_t path[1024];
    if (!GetEnvironmentVariableW(L"QUILLON_FAKE_WEBVIEW2_LOG", path, 1024)) return;
    if (FILE* file = _wfopen(path, L"ab")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

std::map<UINT_PTR, std::function<void()>>& pending_completions() {
    static std::map<UINT_PTR, std::function<void()>> pending;
    return pending;
}

void CALLBACK complete(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    auto found = pending_completions().find(id);
    if (found == pending_completions().end()) return;
    auto work = std::move(found->second);
    pending_completions().erase(found);
    work();
}

// Runs `work` from the thread's message loop after `delay_ms`.
void later(UINT delay_ms, std::function<void()> work) {
    UINT_PTR id = SetTimer(nullptr, 0, delay_ms, complete);
    pending_completions()[id] = std::move(work);
}

int number_from_environment(const wchar_t* name, int fallback) {
    wchar_t text[16] = L"";
    if (!GetEnvironmentVariableW(name, text, 16)) return fallback;
    return _wtoi(text);
}

template <class... Interfaces>
class Object : public Interfaces... {
public:
    virtual ~Object() = default;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    HRESULT answer(REFIID riid, const GUID& iid, void* self, void** object) {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid)) {
            *object = self;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

private:
    std::atomic<ULONG> references_{1};
};

#define UNUSED_EVENT(name)                                                                              \
    HRESULT STDMETHODCALLTYPE add_##name(void*, EventRegistrationToken*) override { return E_NOTIMPL; } \
    HRESULT STDMETHODCALLTYPE remove_##name(EventRegistrationToken) override { return E_NOTIMPL; }

class Settings final : public Object<ICoreWebView2Settings> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return answer(riid, IID_ICoreWebView2Settings, static_cast<ICoreWebView2Settings*>(this), object);
    }
    HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) override {
        record("web_messages " + std::to_string(enabled));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) override {
        record("host_objects " + std::to_string(allowed));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) override {
        record("zoom_control " + std::to_string(enabled));
        return S_OK;
    }
};

class StartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
public:
    StartingArgs(std::string uri, bool user) : uri_(std::move(uri)), user_(user) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return answer(riid, IID_ICoreWebView2NavigationStartingEventArgs,
                      static_cast<ICoreWebView2NavigationStartingEventArgs*>(this), object);
    }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = allocated(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
        *user = user_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) override {
        *redirected = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
        *cancel = cancel_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancel_ = cancel;
        return S_OK;
    }
    BOOL cancelled() const { return cancel_; }

private:
    std::string uri_;
    bool user_;
    BOOL cancel_ = FALSE;
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
public:
    NewWindowArgs(std::string uri, bool user) : uri_(std::move(uri)), user_(user) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return answer(riid, IID_ICoreWebView2NewWindowRequestedEventArgs,
                      static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(this), object);
    }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = allocated(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
        window_ = window != nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        *handled = handled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
        *user = user_ ? TRUE : FALSE;
        return S_OK;
    }
    std::string outcome() const { return "handled=" + std::to_string(handled_) + " window=" + std::to_string(window_); }

private:
    std::string uri_;
    bool user_;
    BOOL handled_ = FALSE;
    bool window_ = false;
};

class PermissionArgs final : public Object<ICoreWebView2PermissionRequestedEventArgs> {
public:
    explicit PermissionArgs(int kind) : kind_(kind) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return answer(riid, IID_ICoreWebView2PermissionRequestedEventArgs,
                      static_cast<ICoreWebView2PermissionRequestedEventArgs*>(this), object);
    }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = allocated("http://127.0.0.1:8788/app");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_PermissionKind(int* kind) override {
        *kind = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
        *user = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_State(PermissionState* state) override {
        *state = state_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_State(PermissionState state) override {
        state_ = state;
        return S_OK;
    }
    int state() const { return static_cast<int>(state_); }

private:
    int kind_;
    PermissionState state_{};
};

class KeyArgs final : public Object<ICoreWebView2AcceleratorKeyPressedEventArgs> {
public:
    explicit KeyArgs(UINT key) : key_(key) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return answer(riid, IID_ICoreWebView2AcceleratorKeyPressedEventArgs,
                      static_cast<ICoreWebView2AcceleratorKeyPressedEventArgs*>(this), object);
    }
    HRESULT STDMETHODCALLTYPE get_KeyEventKind(KeyEventKind* kind) override {
        *kind = key_event_key_down;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) override {
        *key = key_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* lparam) override {
        *lparam = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_PhysicalKeyStatus(PhysicalKeyStatus* status) override {
        *status = PhysicalKeyStatus{1, 0, FALSE, FALSE, FALSE, FALSE};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        *handled = handled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled;
        return S_OK;
    }
    BOOL handled() const { return handled_; }

private:
    UINT key_;
    BOOL handled_ = FALSE;
};

class NavigationArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs> {
public:
    NavigationArgs(bool success, WebErrorStatus status) : success_(success), status_(status) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return answer(riid, IID_ICoreWebView2NavigationCompletedEventArgs,
                      static_cast<ICoreWebView2NavigationCompletedEventArgs*>(this), object);
    }
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
        *success = success_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(WebErrorStatus* status) override {
        *status = status_;
        return S_OK;
    }

private:
    bool success_;
    WebErrorStatus status_;
};

class ProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
public:
    explicit ProcessFailedArgs(ProcessFailedKind kind) : kind_(kind) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return answer(riid, IID_ICoreWebView2ProcessFailedEventArgs,
                      static_cast<ICoreWebView2ProcessFailedEventArgs*>(this), object);
    }
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) override {
        *kind = kind_;
        return S_OK;
    }

private:
    ProcessFailedKind kind_;
};

// Process-wide: the loads still to fail, and whether the process failure has
// been raised.
int failed_loads_left = -1;
bool process_failure_raised = false;

bool mode_is(const wchar_t* wanted) {
    wchar_t mode[16] = L"";
    GetEnvironmentVariableW(L"QUILLON_FAKE_WEBVIEW2_MODE", mode, 16);
    return lstrcmpW(mode, wanted) == 0;
}

HRESULT STDMETHODCALLTYPE not_implemented() { return E_NOTIMPL; }

// The webview's 3rd to 8th generations in one vtable over the webview's own
// reference count: each generation only appends, so it serves as
// ICoreWebView2_3 and as ICoreWebView2_8. TrySuspend, Resume and
// IsDocumentPlayingAudio record; the rest answer E_NOTIMPL.
struct LaterGenerationsVtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(void* self, REFIID riid, void** object);
    ULONG(STDMETHODCALLTYPE* AddRef)(void* self);
    ULONG(STDMETHODCALLTYPE* Release)(void* self);
    void* unused_before_3[65];  // slots 3 to 67
    HRESULT(STDMETHODCALLTYPE* TrySuspend)(void* self, ICoreWebView2TrySuspendCompletedHandler* handler);
    HRESULT(STDMETHODCALLTYPE* Resume)(void* self);
    void* unused_before_8[17];  // slots 70 to 86
    HRESULT(STDMETHODCALLTYPE* get_IsDocumentPlayingAudio)(void* self, BOOL* playing);
};
static_assert(offsetof(LaterGenerationsVtbl, TrySuspend) == offsetof(ICoreWebView2_3Vtbl, TrySuspend));
static_assert(offsetof(LaterGenerationsVtbl, Resume) == offsetof(ICoreWebView2_3Vtbl, Resume));
static_assert(offsetof(LaterGenerationsVtbl, get_IsDocumentPlayingAudio) ==
              offsetof(ICoreWebView2_8Vtbl, get_IsDocumentPlayingAudio));

struct LaterGenerations {
    const LaterGenerationsVtbl* vtbl;
    IUnknown* owner;
};

IUnknown* owner_of(void* self) { return static_cast<LaterGenerations*>(self)->owner; }

HRESULT STDMETHODCALLTYPE later_query(void* self, REFIID riid, void** object) {
    return owner_of(self)->QueryInterface(riid, object);
}
ULONG STDMETHODCALLTYPE later_add_ref(void* self) { return owner_of(self)->AddRef(); }
ULONG STDMETHODCALLTYPE later_release(void* self) { return owner_of(self)->Release(); }

HRESULT STDMETHODCALLTYPE try_suspend(void*, ICoreWebView2TrySuspendCompletedHandler* done) {
    record("suspend");
    done->AddRef();
    later(0, [done] {
        done->Invoke(S_OK, TRUE);
        done->Release();
    });
    return S_OK;
}
HRESULT STDMETHODCALLTYPE resume(void*) {
    record("resume");
    return S_OK;
}
HRESULT STDMETHODCALLTYPE is_playing_audio(void*, BOOL* playing) {
    *playing = FALSE;
    record("playing_audio 0");
    return S_OK;
}

const LaterGenerationsVtbl& later_generations_vtable() {
    static const LaterGenerationsVtbl table = [] {
        LaterGenerationsVtbl filled{};
        filled.QueryInterface = later_query;
        filled.AddRef = later_add_ref;
        filled.Release = later_release;
        for (void*& slot : filled.unused_before_3) slot = reinterpret_cast<void*>(not_implemented);
        for (void*& slot : filled.unused_before_8) slot = reinterpret_cast<void*>(not_implemented);
        filled.TrySuspend = try_suspend;
        filled.Resume = resume;
        filled.get_IsDocumentPlayingAudio = is_playing_audio;
        return filled;
    }();
    return table;
}

// QUILLON_FAKE_WEBVIEW2_MODE=old: a runtime from before ICoreWebView2_3.
class WebView final : public Object<ICoreWebView2> {
public:
    WebView() { later_generations_.owner = static_cast<ICoreWebView2*>(this); }
    ~WebView() override {
        drop_handlers();
        record("released webview");
    }
    void set_key_handler(ICoreWebView2AcceleratorKeyPressedEventHandler* handler, ICoreWebView2Controller* sender) {
        handler->AddRef();
        keys_ = handler;
        key_sender_ = sender;
    }
    // As the runtime's Close: the handlers are let go and run no more.
    void close() {
        closed_ = true;
        drop_handlers();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if ((IsEqualIID(riid, IID_ICoreWebView2_3) || IsEqualIID(riid, IID_ICoreWebView2_8)) && !mode_is(L"old")) {
            AddRef();
            *object = &later_generations_;
            return S_OK;
        }
        return answer(riid, IID_ICoreWebView2, static_cast<ICoreWebView2*>(this), object);
    }
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        *settings = new Settings;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        record("navigate " + narrow(uri));
        if (!starting(narrow(uri), false)) {
            complete(false, web_error_operation_canceled);
            return S_OK;
        }
        if (failed_loads_left < 0)
            failed_loads_left = number_from_environment(L"QUILLON_FAKE_WEBVIEW2_FAILED_LOADS", 0);
        bool success = failed_loads_left == 0;
        if (!success) --failed_loads_left;
        complete(success, static_cast<WebErrorStatus>(12));
        if (success) raise_process_failure();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
        record("string " + narrow(html));
        bool go = starting("data:text/html;charset=utf-8;base64,PCFkb2N0eXBlIGh0bWw+", false);
        complete(go, go ? WebErrorStatus{} : web_error_operation_canceled);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                     EventRegistrationToken* token) override {
        handler->AddRef();
        starting_ = handler;
        token->value = 3;
        AddRef();
        later(100, [this] { poll_events(); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) override { return E_NOTIMPL; }
    UNUSED_EVENT(ContentLoading)
    UNUSED_EVENT(SourceChanged)
    UNUSED_EVENT(HistoryChanged)
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                      EventRegistrationToken* token) override {
        handler->AddRef();
        completed_ = handler;
        token->value = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) override { return E_NOTIMPL; }
    UNUSED_EVENT(FrameNavigationStarting)
    UNUSED_EVENT(FrameNavigationCompleted)
    UNUSED_EVENT(ScriptDialogOpening)
    HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                                                      EventRegistrationToken* token) override {
        handler->AddRef();
        permission_ = handler;
        token->value = 4;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                EventRegistrationToken* token) override {
        handler->AddRef();
        process_failed_ = handler;
        token->value = 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR, void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) override {
        record("script " + narrow(script));
        if (done) {
            done->AddRef();
            later(0, [done] {
                done->Invoke(S_OK, L"null");
                done->Release();
            });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CapturePreview(int, void*, void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reload() override {
        record("reload");
        if (!reloaded_ && number_from_environment(L"QUILLON_FAKE_WEBVIEW2_THEN_BROWSER_EXITED", 0) == 1) {
            AddRef();
            later(1000, [this] {
                fail_process(browser_process_exited);
                Release();
            });
        }
        reloaded_ = true;
        complete(true, WebErrorStatus{});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return E_NOTIMPL; }
    UNUSED_EVENT(WebMessageReceived)
    HRESULT STDMETHODCALLTYPE slot_36() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE slot_42() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
        handler->AddRef();
        new_window_ = handler;
        token->value = 5;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) override { return E_NOTIMPL; }

private:
    // False when the shell cancelled the navigation.
    bool starting(const std::string& uri, bool user) {
        if (!starting_) return true;
        auto* args = new StartingArgs(uri, user);
        starting_->Invoke(this, args);
        bool cancelled = args->cancelled();
        args->Release();
        record("starting " + uri + " user=" + std::to_string(user) + " cancel=" + std::to_string(cancelled));
        return !cancelled;
    }

    // The events file's lines not yet raised, by any webview of this process.
    void poll_events() {
        static std::size_t done = 0;
        if (closed_) {
            Release();
            return;
        }
        wchar_t path[1024];
        std::string text;
        if (GetEnvironmentVariableW(L"QUILLON_FAKE_WEBVIEW2_EVENTS", path, 1024)) {
            if (FILE* file = _wfopen(path, L"rb")) {
                char buffer[4096];
                std::size_t read;
                while ((read = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, read);
                std::fclose(file);
            }
        }
        std::size_t end = text.rfind('\n');
        if (end != std::string::npos && end + 1 > done) {
            std::istringstream lines(text.substr(done, end + 1 - done));
            done = end + 1;
            std::string line;
            while (std::getline(lines, line)) raise(line);
        }
        later(100, [this] { poll_events(); });
    }

    void raise(const std::string& line) {
        std::istringstream words(line);
        std::string event, argument, uri;
        words >> event >> argument >> uri;
        if (event == "navigation") {
            starting(uri, argument == "1");
        } else if (event == "new-window" && new_window_) {
            auto* args = new NewWindowArgs(uri, argument == "1");
            new_window_->Invoke(this, args);
            record("new_window " + uri + " " + args->outcome());
            args->Release();
        } else if (event == "permission" && permission_) {
            auto* args = new PermissionArgs(std::stoi(argument));
            permission_->Invoke(this, args);
            record("permission " + argument + " state=" + std::to_string(args->state()));
            args->Release();
        } else if (event == "ctrl" && keys_ && argument.size() == 1) {
            // Ctrl held, as the thread's keyboard state says while the key goes down.
            BYTE keyboard[256];
            GetKeyboardState(keyboard);
            BYTE was = keyboard[VK_CONTROL];
            keyboard[VK_CONTROL] = 0x80;
            SetKeyboardState(keyboard);
            auto* args = new KeyArgs(static_cast<UINT>(argument[0]));
            keys_->Invoke(key_sender_, args);
            keyboard[VK_CONTROL] = was;
            SetKeyboardState(keyboard);
            record("key " + argument + " handled=" + std::to_string(args->handled()));
            args->Release();
        }
    }

    template <class Handler>
    static void let_go(Handler*& handler) {
        if (handler) handler->Release();
        handler = nullptr;
    }
    void drop_handlers() {
        let_go(completed_);
        let_go(process_failed_);
        let_go(starting_);
        let_go(new_window_);
        let_go(permission_);
        let_go(keys_);
    }

    // Later, from the message loop, as the runtime does; not once closed.
    void complete(bool success, WebErrorStatus status) {
        AddRef();
        later(100, [this, success, status] {
            if (!closed_ && completed_) {
                auto* args = new NavigationArgs(success, status);
                completed_->Invoke(this, args);
                args->Release();
            }
            Release();
        });
    }

    // The handler may close the webview, which lets it go: it is held for
    // the call.
    void fail_process(ProcessFailedKind kind) {
        if (closed_ || !process_failed_) return;
        record("process_failed " + std::to_string(static_cast<int>(kind)));
        auto* handler = process_failed_;
        handler->AddRef();
        auto* args = new ProcessFailedArgs(kind);
        handler->Invoke(this, args);
        args->Release();
        handler->Release();
    }

    void raise_process_failure() {
        int kind = number_from_environment(L"QUILLON_FAKE_WEBVIEW2_PROCESS_FAILED", -1);
        if (kind < 0 || process_failure_raised) return;
        process_failure_raised = true;
        auto failed = static_cast<ProcessFailedKind>(kind);
        bool repeats = failed == render_process_unresponsive;
        int times = repeats ? 10 : 2;
        UINT interval = repeats ? 2000 : 1000;
        for (int i = 1; i <= times; ++i) {
            AddRef();
            later(interval * static_cast<UINT>(i), [this, failed, repeats] {
                if (!(repeats && reloaded_)) fail_process(failed);
                Release();
            });
        }
    }

    ICoreWebView2NavigationCompletedEventHandler* completed_ = nullptr;
    ICoreWebView2ProcessFailedEventHandler* process_failed_ = nullptr;
    ICoreWebView2NavigationStartingEventHandler* starting_ = nullptr;
    ICoreWebView2NewWindowRequestedEventHandler* new_window_ = nullptr;
    ICoreWebView2PermissionRequestedEventHandler* permission_ = nullptr;
    ICoreWebView2AcceleratorKeyPressedEventHandler* keys_ = nullptr;
    ICoreWebView2Controller* key_sender_ = nullptr;
    bool closed_ = false;
    bool reloaded_ = false;
    LaterGenerations later_generations_{&later_generations_vtable(), nullptr};
};

class Controller final : public Object<ICoreWebView2Controller> {
public:
    explicit Controller(IUnknown* environment) : environment_(environment) { environment_->AddRef(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return answer(riid, IID_ICoreWebView2Controller, static_cast<ICoreWebView2Controller*>(this), object);
    }
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        record("visible " + std::to_string(visible));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        record("bounds " + std::to_string(bounds.right - bounds.left) + "x" +
               std::to_string(bounds.bottom - bounds.top));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
    UNUSED_EVENT(ZoomFactorChanged)
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason) override {
        record("focus");
        return S_OK;
    }
    UNUSED_EVENT(MoveFocusRequested)
    UNUSED_EVENT(GotFocus)
    UNUSED_EVENT(LostFocus)
    HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                                                        EventRegistrationToken* token) override {
        webview_->set_key_handler(handler, this);
        token->value = 6;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Close() override {
        record("close");
        webview_->close();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) override {
        webview_->AddRef();
        *webview = webview_;
        return S_OK;
    }
    ~Controller() override {
        webview_->Release();
        environment_->Release();
        record("released controller");
    }

private:
    IUnknown* environment_;
    WebView* webview_ = new WebView;
};

class Environment final : public Object<ICoreWebView2Environment> {
public:
    ~Environment() override { record("released environment"); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return answer(riid, IID_ICoreWebView2Environment, static_cast<ICoreWebView2Environment*>(this), object);
    }
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
        wchar_t title[256] = L"";
        GetWindowTextW(parent, title, 256);
        record("controller " + narrow(title));
        done->AddRef();
        AddRef();
        // Long enough for the shell to queue requests meanwhile.
        later(300, [this, done] {
            auto* controller = new Controller(this);
            done->Invoke(S_OK, controller);
            controller->Release();
            done->Release();
            Release();
        });
        return S_OK;
    }
};

HRESULT create_environment(LPCWSTR user_data_folder, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    record("environment " + narrow(user_data_folder));
    done->AddRef();
    later(50, [done] {
        auto* environment = new Environment;
        done->Invoke(S_OK, environment);
        environment->Release();
        done->Release();
    });
    return S_OK;
}

}  // namespace

// Both entry points: built as WebView2Loader.dll it stands in for the loader,
// built as EmbeddedBrowserWebView.dll for an installed runtime.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(LPCWSTR browser_folder, LPCWSTR user_data_folder, IUnknown* options,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    (void)browser_folder;
    (void)options;
    if (mode_is(L"fail")) {
        record("environment failed");
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    return create_environment(user_data_folder, done);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(BOOL check_running_instance, int runtime_type, LPCWSTR user_data_folder,
                                                IUnknown* options,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    (void)options;
    record("runtime type " + std::to_string(runtime_type) + " check " + std::to_string(check_running_instance));
    static int calls = 0;
    if (mode_is(L"fail-once") && ++calls == 1) {
        record("environment failed");
        done->AddRef();
        later(50, [done] {
            done->Invoke(E_FAIL, nullptr);
            done->Release();
        });
        return S_OK;
    }
    return create_environment(user_data_folder, done);
}
