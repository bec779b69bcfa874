// The webview keeps to mission control: a navigation that leaves the home
// base's origin is cancelled, one a person asked for goes to the user's
// browser or mail program, no second window opens, every permission is
// refused, and Ctrl+W closes the window as its close button does.
#include "platform/windows/webview2_internal.h"

#include <shellapi.h>

#include <optional>
#include <string>

#include "platform/url.h"
#include "platform/windows/os_internal.h"

namespace quillon::webview2 {

namespace {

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

}  // namespace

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

}  // namespace quillon::webview2
