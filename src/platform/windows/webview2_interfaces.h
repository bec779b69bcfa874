// The few WebView2 COM interfaces the Windows backend uses, declared from
// Microsoft's public WebView2 Win32 reference (no SDK). Each interface lists
// its methods in vtable order up to the last one the shell calls; callers
// never go past that. Methods the shell does not call keep their place with
// loosely typed parameters (interface pointers as void*).
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace quillon::webview2 {

// Describes the binary shape of the WebView2 objects so that webview2.cpp can call them, and be
// called by them, through plain vtables. An environment creates a controller, and the controller
// hands out the webview, on which pages are loaded and events subscribed. Calls into the runtime
// go through those interfaces and the settings object; results come back through the handler
// interfaces, whose Invoke the shell implements. Each add_ method fills an EventRegistrationToken
// for its remove_ counterpart. The shell discards the tokens, since its subscriptions last until
// the controller is closed.
struct EventRegistrationToken {
    INT64 value;
};

// The fixed int type keeps the argument at the width the runtime expects. The shell only ever
// moves focus from its own code, so this is the one reason it names.
enum MoveFocusReason : int { move_focus_programmatic = 0 };

// Declared ahead because the handler interfaces below name these types in their Invoke signatures
// before the full definitions appear. Pointers to incomplete types are enough there.
struct ICoreWebView2Settings;
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// Read only after get_IsSuccess has reported failure. This value marks a navigation displaced by
// another one, which must not bring up the standby page; any other status does. With a fixed
// underlying type, the enum can hold values that have no name here.
enum WebErrorStatus : int { web_error_operation_canceled = 14 };

enum PermissionState : int { permission_state_deny = 2 };
// Key-down is zero, the same as a value-initialised KeyEventKind. A caller therefore has to check
// the HRESULT before the kind, or a failed read would pass for a key press.
enum KeyEventKind : int { key_event_key_down = 0 };

// Filled in by the runtime through a pointer, so the layout must match exactly: six 4-byte fields,
// 24 bytes in all. BOOL is a 4-byte int; a C++ bool in its place would shift everything after it.
struct PhysicalKeyStatus {
    UINT32 RepeatCount;
    UINT32 ScanCode;
    BOOL IsExtendedKey;
    BOOL IsMenuKeyDown;
    // Tells a fresh press from auto-repeat. While Ctrl+W is held, the first event has this at zero
    // and posts WM_CLOSE; the repeats have it set and are marked handled without posting another.
    BOOL WasKeyDown;
    BOOL IsKeyReleased;
};

// Kinds other than these three can arrive and are ignored by on_process_failed. The recovery they
// lead to is rate limited: a failure 4000 ms after the last recovery waits the remaining 6000 ms
// of the 10000 ms interval.
enum ProcessFailedKind : int {
    // Zero is also what a value-initialised kind holds, so the HRESULT of get_ProcessFailedKind
    // must be checked first; otherwise a failed read would tear down a working webview. The
    // controller and webview are released at once on this kind, and new ones are made only if the
    // host window is visible.
    browser_process_exited = 0,
    // The controller and webview survive this one, so a reload is enough. If the standby page was
    // showing, it is written again instead of reloaded.
    render_process_exited = 1,
    // Acted on only when reports span the whole interval. With reports at 0, 5000 and 10000 ms,
    // the third triggers the reload; a gap of more than 10000 ms between two reports starts the
    // count afresh.
    render_process_unresponsive = 2,
};

// {30D68B7D-20D9-4752-A9CA-EC8448FBB5C1}
inline constexpr GUID IID_ICoreWebView2NavigationCompletedEventArgs = {
    0x30d68b7d, 0x20d9, 0x4752, {0xa9, 0xca, 0xec, 0x84, 0x48, 0xfb, 0xb5, 0xc1}};
// Belongs to the runtime and is lent for the length of the Invoke call, so on_navigation_completed
// reads what it needs before returning and keeps no pointer.
struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) = 0;
    // Only meaningful to the shell after a failed navigation. If this read itself fails, the
    // navigation counts as a real failure and the standby page is shown.
    virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(WebErrorStatus* status) = 0;
};

// {D33A35BF-1C49-4F98-93AB-006E0533FE1C}
inline constexpr GUID IID_ICoreWebView2NavigationCompletedEventHandler = {
    0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
    // The shell's handler ignores the sender, because its lambda already holds the Webview it was
    // registered for.
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                             ICoreWebView2NavigationCompletedEventArgs* args) = 0;
};

// {8155A9A4-1474-4A86-8CAE-151B0FA6B8CA}
inline constexpr GUID IID_ICoreWebView2ProcessFailedEventArgs = {
    0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) = 0;
};

// {79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1}
inline constexpr GUID IID_ICoreWebView2ProcessFailedEventHandler = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

// {5B495469-E119-438A-9B18-7604F25F2E49}
inline constexpr GUID IID_ICoreWebView2NavigationStartingEventArgs = {
    0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
    // The string is allocated by the runtime and passes to the caller, who must free it with
    // CoTaskMemFree; uri_of copies it and does so.
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    // Passed to opens_on_desktop along with the address when a navigation leaves the allowed
    // origin. If the read fails, nothing is opened on the desktop, though the navigation is still
    // cancelled.
    virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user_initiated) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(void** headers) = 0;
    // Get before put here; the new-window arguments have them the other way.
    virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;
    // Takes effect for the navigation being announced, so it has to be called before the handler
    // returns. An address that cannot be read is cancelled too.
    virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

// {9ADBE429-F36D-432B-9DDC-F8881FBD76E3}
inline constexpr GUID IID_ICoreWebView2NavigationStartingEventHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

// {34ACB11C-FC37-4418-9132-F9C21D1EAFB9}
inline constexpr GUID IID_ICoreWebView2NewWindowRequestedEventArgs = {
    0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) = 0;
    // In slot 6, with its getter after it in slot 7. Swapping the two would still compile, but
    // put_Handled(TRUE) would then reach the getter, which would take the value 1 for an address
    // to write to.
    virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user_initiated) = 0;
};

// {D4C185FE-C81C-4989-97AF-2D3FA7AB5651}
inline constexpr GUID IID_ICoreWebView2NewWindowRequestedEventHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

// {973AE2EF-FF18-4894-8FB2-3C758F046810}
inline constexpr GUID IID_ICoreWebView2PermissionRequestedEventArgs = {
    0x973ae2ef, 0xff18, 0x4894, {0x8f, 0xb2, 0x3c, 0x75, 0x8f, 0x04, 0x68, 0x10}};
struct ICoreWebView2PermissionRequestedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    // A COREWEBVIEW2_PERMISSION_KIND; new kinds keep being added.
    virtual HRESULT STDMETHODCALLTYPE get_PermissionKind(int* kind) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user_initiated) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_State(PermissionState* state) = 0;
    // The shell sets the state without looking at the kind or the address, so permission kinds
    // added to the runtime later are denied as well.
    virtual HRESULT STDMETHODCALLTYPE put_State(PermissionState state) = 0;
};

// {15E1C6A3-C72A-4DF3-91D7-D097FBEC6BFD}
inline constexpr GUID IID_ICoreWebView2PermissionRequestedEventHandler = {
    0x15e1c6a3, 0xc72a, 0x4df3, {0x91, 0xd7, 0xd0, 0x97, 0xfb, 0xec, 0x6b, 0xfd}};
struct ICoreWebView2PermissionRequestedEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                             ICoreWebView2PermissionRequestedEventArgs* args) = 0;
};

// {9F760F8A-FB79-42BE-9990-7B56900FA9C7}
inline constexpr GUID IID_ICoreWebView2AcceleratorKeyPressedEventArgs = {
    0x9f760f8a, 0xfb79, 0x42be, {0x99, 0x90, 0x7b, 0x56, 0x90, 0x0f, 0xa9, 0xc7}};
struct ICoreWebView2AcceleratorKeyPressedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_KeyEventKind(KeyEventKind* kind) = 0;
    // For letters the virtual-key code equals the upper-case ASCII code, which is why the caller
    // can compare it with 'W' whatever the state of Shift or Caps Lock. Modifiers are not part of
    // it and are read with GetKeyState.
    virtual HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* lparam) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_PhysicalKeyStatus(PhysicalKeyStatus* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;
    // Keeps the key from the browser's own handling. It is set for repeats as well as for the
    // first press, so a held Ctrl+W never gets through to the page's engine.
    virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};

// {B29C7E28-FA79-41A8-8E44-65811C76DCB2}
inline constexpr GUID IID_ICoreWebView2AcceleratorKeyPressedEventHandler = {
    0xb29c7e28, 0xfa79, 0x41a8, {0x8e, 0x44, 0x65, 0x81, 0x1c, 0x76, 0xdc, 0xb2}};
// The sender is the controller, not the webview.
struct ICoreWebView2AcceleratorKeyPressedEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2Controller* sender,
                                             ICoreWebView2AcceleratorKeyPressedEventArgs* args) = 0;
};

// {4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}
inline constexpr GUID IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
    // The environment is borrowed for the call. The shell uses it here to ask for a controller and
    // does not keep it. By the time this runs the request may be stale: if engine number 1 was
    // asked for and release has since moved the count to 2, the completion does nothing.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error_code, ICoreWebView2Environment* result) = 0;
};

// {6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}
inline constexpr GUID IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
    // The controller is borrowed, so it needs an AddRef to be kept. A stale request must still
    // Close the controller it receives, since simply ignoring it would leave its browser process
    // running.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error_code, ICoreWebView2Controller* result) = 0;
};

// {49511172-CC67-4BCA-9923-137112F4C4CC}
inline constexpr GUID IID_ICoreWebView2ExecuteScriptCompletedHandler = {
    0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
// Named only to give ExecuteScript its parameter type. The shell passes null there and has no
// implementation of this interface.
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error_code, LPCWSTR result_as_json) = 0;
};

// {B96D755E-0319-4E92-A296-23436F46A1FC}
inline constexpr GUID IID_ICoreWebView2Environment = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
struct ICoreWebView2Environment : IUnknown {
    // Failure can show up in two places: in the returned HRESULT or later in the handler. Both
    // must clear Webview::creating, because restore does nothing while it is set and the window
    // would stay without a webview.
    virtual HRESULT STDMETHODCALLTYPE
    CreateCoreWebView2Controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

// {4D00C0D1-9434-4EB6-8078-8697A560334F}
inline constexpr GUID IID_ICoreWebView2Controller = {
    0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
// Ties a webview to its host window: bounds, visibility, focus and lifetime. IUnknown takes slots
// 0 to 2, so get_IsVisible is slot 3 and get_CoreWebView2 slot 25. Inserting, dropping or
// reordering a line shifts every later call onto the wrong function without a compile error.
struct ICoreWebView2Controller : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
    // The order against suspension matters. Hiding comes before TrySuspend, which requires an
    // invisible controller; when showing, Resume is called before visibility is turned on.
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
    // In the parent's client coordinates. fit passes the result of GetClientRect, so an 800 by 600
    // client area gives {0, 0, 800, 600} and the webview covers all of it.
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(void* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(void* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_GotFocus(void* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_LostFocus(void* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken token) = 0;
    // Keys are reported on the controller, unlike the other events the shell listens to, which are
    // added on the webview.
    virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                                                                EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
    // The runtime does not see the top-level window move by itself; without this call, popups such
    // as drop-down lists can appear at the old position.
    virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
    // Dropping the last reference is not a substitute: Close is what shuts the webview down and
    // lets its processes end. release calls it before giving up the controller reference.
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    // Returns a reference the caller owns. The shell stores it without another AddRef and gives it
    // back in release. If this fails, the controller is closed and not kept.
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

// {76ECEACB-0462-4D94-AC83-423A6793775E}
inline constexpr GUID IID_ICoreWebView2 = {
    0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
// The names slot_36 and slot_42 give a way to check the order: counting from 0 with the three
// IUnknown methods included, they must fall on exactly those numbers. The interface itself runs on
// to slot 60, but the declaration stops at 45, beyond which nothing may be called through this
// type.
struct ICoreWebView2 : IUnknown {
    // Returns an owned reference that has to be released after use. The shell changes the settings
    // before it starts the first load, so the first page already runs under them.
    virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
    // Only starts the load. The outcome arrives through NavigationCompleted, and
    // NavigationStarting comes first, where the address must pass the same origin check as any
    // link.
    virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
    // Raises the same navigation events as Navigate. That is why show_standby sets showing_standby
    // before calling it: the starting handler would otherwise cancel the page, and the completed
    // handler would count it as the address being served.
    virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
    // The runtime takes its own reference to the handler, so the caller releases the one from new
    // straight after adding it. The same holds for the other add_ methods.
    virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(void* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(void* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(void* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                              EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(void* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(void* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(void* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                                                              EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) = 0;
    // Subscribed anew for each webview that is created, as a handler is bound to one webview and
    // goes with it when its controller is closed.
    virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                        EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, void* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
    // A null handler is allowed: the result is not wanted.
    virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                                    ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, void* stream, void* handler) = 0;
    // Used for recovery only while the address is meant to show; the standby page is written again
    // with NavigateToString instead.
    virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(void* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_36() = 0;  // keeps its place, never called
    virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* can) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* can) = 0;
    virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
    virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_42() = 0;  // keeps its place, never called
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
    // The last slot declared, 45. To call something beyond it, every method in between has to be
    // added in order first.
    virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) = 0;
};

// {E562E4F0-D7FA-43AC-8D71-C05150499F00}
inline constexpr GUID IID_ICoreWebView2Settings = {
    0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
struct ICoreWebView2Settings : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* enabled) = 0;
    // Turned off for each new webview, as is put_AreHostObjectsAllowed, so that page script has no
    // channel to the shell through either.
    virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* allowed) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
};

// {00F206A7-9D17-4605-91F6-4E8E4DE192E3}
inline constexpr GUID IID_ICoreWebView2TrySuspendCompletedHandler = {
    0x00f206a7, 0x9d17, 0x4605, {0x91, 0xf6, 0x4e, 0x8e, 0x4d, 0xe1, 0x92, 0xe3}};
struct ICoreWebView2TrySuspendCompletedHandler : IUnknown {
    // The second argument is a plain BOOL, not an interface pointer, so the Completion template,
    // which forwards a pointer, does not fit and SuspendCompletion implements this directly.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error_code, BOOL suspended) = 0;
};

// Later generations of ICoreWebView2, reached by QueryInterface on one;
// runtimes older than a generation answer E_NOINTERFACE. Each generation
// appends to the one before: ICoreWebView2 has slots 3-60, _2 adds 7, _3 5,
// _4 4, _5 2, _6 1, _7 1, _8 7 (counted in the C vtables of the published
// SDK headers 1.0.2849.39 and 1.0.3719.77). The shell calls only the last
// methods of each, so they are declared as plain vtables with the slots
// before them as padding.

// _3: slot 68 TrySuspend, 69 Resume.
// {A0D6DF20-3B92-416D-AA0C-437A9C727857}
inline constexpr GUID IID_ICoreWebView2_3 = {
    0xa0d6df20, 0x3b92, 0x416d, {0xaa, 0x0c, 0x43, 0x7a, 0x9c, 0x72, 0x78, 0x57}};
struct ICoreWebView2_3;
// A vtable written out as a struct of function pointers, so the object has to be passed explicitly
// as the first argument: p->vtbl->Resume(p).
struct ICoreWebView2_3Vtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(ICoreWebView2_3* self, REFIID riid, void** object);
    ULONG(STDMETHODCALLTYPE* AddRef)(ICoreWebView2_3* self);
    // Needed because this type does not derive from IUnknown. QueryInterface returns an owned
    // reference, so each use of later_generation with a non-null result has to end with this call.
    ULONG(STDMETHODCALLTYPE* Release)(ICoreWebView2_3* self);
    // The 58 methods of ICoreWebView2 (slots 3 to 60) and the 7 of _2 (61 to 67) make 65 entries,
    // which puts TrySuspend at slot 68. Nothing in here may be called.
    void* unused[65];  // slots 3 to 67
    // Only while the controller is invisible; suspending is best effort and
    // sets the memory usage target to low.
    HRESULT(STDMETHODCALLTYPE* TrySuspend)(ICoreWebView2_3* self, ICoreWebView2TrySuspendCompletedHandler* handler);
    HRESULT(STDMETHODCALLTYPE* Resume)(ICoreWebView2_3* self);
};
// A COM object starts with a pointer to its vtable, and this struct describes just that pointer.
// Objects are never created or copied as this type; it only gives shape to what QueryInterface
// returns.
struct ICoreWebView2_3 {
    const ICoreWebView2_3Vtbl* vtbl;
};

// _8: slot 87 get_IsDocumentPlayingAudio, its last. The slots and the IID
// are those of ICoreWebView2_8 in the SDK header 1.0.2849.39.
// {E9632730-6E1E-43AB-B7B8-7B2C9E62E094}
inline constexpr GUID IID_ICoreWebView2_8 = {
    0xe9632730, 0x6e1e, 0x43ab, {0xb7, 0xb8, 0x7b, 0x2c, 0x9e, 0x62, 0xe0, 0x94}};
struct ICoreWebView2_8;
struct ICoreWebView2_8Vtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(ICoreWebView2_8* self, REFIID riid, void** object);
    ULONG(STDMETHODCALLTYPE* AddRef)(ICoreWebView2_8* self);
    ULONG(STDMETHODCALLTYPE* Release)(ICoreWebView2_8* self);
    // The same sum taken further: 58, then 7, 5, 4, 2, 1 and 1 for _2 to _7, make 78, and the
    // first 6 of the 7 methods of _8 bring it to 84. The next entry is therefore slot 87.
    void* unused[84];  // slots 3 to 86
    // True while sound plays, even muted.
    HRESULT(STDMETHODCALLTYPE* get_IsDocumentPlayingAudio)(ICoreWebView2_8* self, BOOL* playing);
};
struct ICoreWebView2_8 {
    const ICoreWebView2_8Vtbl* vtbl;
};

// WebView2Loader.dll's export.
using CreateEnvironmentWithOptions =
    HRESULT(STDAPICALLTYPE*)(LPCWSTR browser_folder, LPCWSTR user_data_folder, IUnknown* options,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The installed runtime's own entry point inside
// EBWebView\x64\EmbeddedBrowserWebView.dll. It is not a documented API: it is
// what WebView2Loader.dll calls once it has found the runtime, and hosts that
// ship without the loader call it the same way. runtime_type 0 is an
// installed (evergreen) runtime.
using CreateEnvironmentInternal =
    HRESULT(STDAPICALLTYPE*)(BOOL check_running_instance, int runtime_type, LPCWSTR user_data_folder, IUnknown* options,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace quillon::webview2
