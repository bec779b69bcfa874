// What the files of the WebView2 backend share: COM handlers that forward to
// a function, and what each file offers the others. webview2.cpp makes the
// webview and loads its pages, webview2_recovery.cpp brings it back after its
// processes failed, webview2_navigation.cpp keeps it to mission control. UI
// thread only.
#pragma once

#include <functional>
#include <utility>

// First: it brings the Windows and COM declarations com_object.h uses.
#include "platform/windows/webview2.h"

#include "platform/windows/com_object.h"

namespace quillon::webview2 {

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

// The page in place of WebView2's error page, and the address the window is
// for; each drops what the webview showed.
void show_standby(Webview& webview);
void load_address(Webview& webview);

// The webview's processes failed: a reload, or a new engine, within the
// recovery interval's pace.
void on_process_failed(Webview& webview, ICoreWebView2ProcessFailedEventArgs* args);

// Refuses navigations, windows and permissions that leave mission control,
// hands what a person asked for to the desktop, and takes Ctrl+W.
void keep_to_mission_control(Webview& webview);

}  // namespace quillon::webview2
