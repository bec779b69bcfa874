// What the Linux desktop backend's files share: the application and window
// records and the calls that cross from one concern to another. The backend
// is application.cpp (GApplication, the loop, hand-over, the upgrade path),
// session.cpp (the end of the session) and windows.cpp (windows and notices
// in window processes); the tray is tray.cpp. UI thread only.
#pragma once

#include <X11/Xlib.h>
#include <wayland-client.h>
// Xlib's macro would hide quillon::Status.
#undef Status

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_backend.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/tray.h"
#include "platform/linux/window_process.h"

namespace quillon::desktop::backend {

// A window as the shell knows it; its toolkit window lives in a window
// process while `process` is set. What was asked meanwhile is kept here for
// the next process.
struct NativeWindow {
    Native* native = nullptr;
    // Its address follows navigations and its standby page every change.
    WindowSpec options;
    WindowEventSink on_event;
    window_process::Process* process = nullptr;
    // What the shell asked last: shown, or hidden.
    bool shown = false;
    bool released = false;
    // The last process could not open the display: none is started until
    // the next show.
    bool no_display = false;
    // Mirrors of the window process's state.
    bool served = false;
    bool playing_audio = false;
    // Requests sent to the process; served changes reported before the
    // last navigation's request are stale.
    std::uint32_t requests_sent = 0;
    std::uint32_t navigated_at = 0;
    std::chrono::steady_clock::time_point last_comeback{};
};

struct Native {
    std::string identifier;
    GObjectPtr<GApplication> application;
    bool runs_elsewhere = false;
    LoopHooks hooks;
    std::thread::id ui_thread;
    GMainLoop* loop = nullptr;
    int exit_code = 0;
    // The shell's own display connection, only watched for its end: one of
    // the two.
    Display* x11 = nullptr;
    wl_display* wayland = nullptr;
    std::shared_ptr<const Icon> icon;
    // The startup notification id (X11) or activation token (Wayland) this
    // shell was started with, or a later start handed over with: for the
    // window that comes forward next.
    std::string startup_id;
    std::vector<std::unique_ptr<NativeWindow>> windows;
    sni::TrayPtr tray;
};

// Opens the shell's own display connection; false when there is none.
bool open_display(Native& native);
// Ends the shell when its display connection or session bus goes away.
void watch_session(Native& native);
// The install folder holds another build than the one running (an upgrade
// replaced it under a shell that sat in the tray): the shell stops its home
// base, gives up its name on the bus and becomes the installed one, which
// starts with its window shown. Returns only when that cannot be done.
void become_installed_shell(Native& native);

}  // namespace quillon::desktop::backend
