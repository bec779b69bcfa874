// The desktop: application, event loop, webview windows, tray icon and menu.
//
// A small portable front (desktop.cpp) keeps the window registry, the state
// registry and the hooks; it reaches the toolkit through one backend per
// system (linux/ and windows/, each with its native.h; the tests link a
// recording fake), whose functions are declared in desktop_backend.h.
//
// Threads: the thread that calls run_app is the UI thread. Calls marked "any
// thread" may be made from every thread through a copy of the AppHandle; the
// front carries them out on the UI thread. Calls marked "UI thread" must be
// made there (the setup callback, the hooks and menu handlers run there).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/result.h"

namespace quillon::app {
struct Description;
}

namespace quillon::desktop {

struct App;

// The running application. Cheap to copy; every copy names the same
// application. Any thread.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<App> app) : app_(std::move(app)) {}
    App& app() const { return *app_; }

private:
    std::shared_ptr<App> app_;
};

// Logical pixels: the toolkit scales them to the monitor.
struct Size {
    int width = 0;
    int height = 0;
};

struct WindowSpec {
    std::string label;  // unique among the application's windows
    std::string url;    // external address loaded as the first page
    std::string title;
    Size inner;
    Size min_inner;
    // A local page shown in place of the web engine's error page when a load
    // fails (not one cut short by another), and in place of `url` at first
    // when `standby_first`.
    std::string standby_html{};
    bool standby_first = false;
};

struct WindowEvent {
    // close_requested: the user or the window system asks to close it.
    // load_failed: a load of its address failed, and the standby page shows
    // in its place.
    enum class Kind { close_requested, load_failed };
    std::string label;
    Kind kind = Kind::close_requested;
    bool veto = false;  // set by the hook to keep the window open
};

enum class RunEvent { exit };

// Runs once on the UI thread when the event loop is ready. An error ends the
// process with that message.
using SetupCallback = std::function<Status(const AppHandle&)>;
// Every event of every window, on the UI thread.
using WindowEventHook = std::function<void(const AppHandle&, WindowEvent&)>;
// Sees the exit event once, on the UI thread, as the event loop ends or as
// the session ends under it.
using RunEventHook = std::function<void(const AppHandle&, RunEvent)>;
// An action that a later start in the same session, or the desktop, asks of
// the running application: "open" or "quit". UI thread, after setup.
using RemoteActionHook = std::function<void(const AppHandle&, const std::string& action)>;

struct AppConfig {
    SetupCallback setup;
    WindowEventHook on_window_event;
    RunEventHook on_run_event;
    // These two only matter to an application that hands over between
    // starts; left out, a later start asks for nothing.
    RemoteActionHook on_remote_action{};
    // What this start asks of the application when it is already running in
    // the user's session: "open", or empty for nothing.
    std::string hand_over_action{};
    // How long a hidden window keeps its web engine (see hide_window). The
    // tests shorten it; nothing else changes it.
    std::chrono::milliseconds release_hidden_after{std::chrono::seconds(60)};
};

// Assembles the application and claims it for the user's session (Linux:
// the identifier as a name on the session bus, answering
// org.freedesktop.Application; Windows: a per-session mutex). When it is
// already running there, nothing else is set up: run_app hands over. The
// error describes why the toolkit could not start (for instance no display).
// Main thread, once.
Result<AppHandle> build_app(const app::Description& description, AppConfig config);

// Runs the event loop on the calling thread, which becomes the UI thread,
// until request_exit; then the run-event hook sees the exit event. Returns
// the exit code asked for. When the session ends under the loop (Linux: the
// display connection is lost or the session bus goes away; Windows:
// WM_ENDSESSION), the run-event hook sees the exit event at once and the
// process ends with exit code 0.
// When the application already runs in this session, asks it for
// config.hand_over_action, lets it take the foreground, and returns 0.
int run_app(const AppHandle& app);

// Asks the application running in this user session to quit as its "quit"
// action does, and waits up to `timeout` for its process to end. True when
// none ran or it ended; an error when no running one could be reached at all
// (Linux: there is no session bus). Needs no display; main thread, instead
// of build_app.
Result<bool> quit_running_app(const app::Description& description, std::chrono::milliseconds timeout);

// Asks the event loop to end with the exit code. Any thread.
void request_exit(const AppHandle& app, int code);

// Runs `work` on the UI thread: Windows PostMessageW to a private window of
// the shell (thread messages get lost in modal loops such as an open menu);
// Linux g_idle_add. Any thread; never runs `work` before returning.
void run_on_ui_thread(const AppHandle& app, std::function<void()> work);

// ---- Windows ---------------------------------------------------------------
// A window is named by its label. Requests below are carried out on the UI
// thread in the order they were made; they do not wait for the page.

// Whether a window with this label exists. Any thread; waits for the UI
// thread's answer.
bool window_exists(const AppHandle& app, std::string_view label);

// Creates and shows a webview window that loads options.url. Fails when the
// label is taken or the toolkit refuses. Any thread; waits for the UI thread.
// The window's main frame keeps to the origin of its address (options.url,
// then the last navigate_window's) and to its standby page; frames are let
// be. A navigation elsewhere that a person started (a click), or any request
// for a new window that a person made, goes to the desktop's default program
// for it when it is http, https or mailto; nothing else opens anywhere, and
// no second window is ever made. Every permission a page asks for is refused
// without a prompt. Ctrl+R and F5 reload, Ctrl+plus (or Ctrl+=), Ctrl+minus
// and Ctrl+0 zoom, Ctrl+W asks to close the window as its close button does.
// Linux: WebKitGTK does not say which frame a navigation is for until it
// starts, so one a script starts is stopped as it starts rather than refused
// before; downloads land in the user's Downloads folder under a name of
// their own, never overwriting. Windows: reload and zoom are WebView2's own,
// and so is the handling of downloads.
Status create_window(const AppHandle& app, const WindowSpec& options);

// Requests; a window that does not exist when the request runs is skipped.
// Any thread.
void show_window(const AppHandle& app, std::string_view label);
void focus_window(const AppHandle& app, std::string_view label);
// A window hidden for AppConfig::release_hidden_after, and not playing sound
// then, lets its web engine go, and the memory its processes hold with it
// (Linux: the window process ends; Windows: the WebView2 controller closes
// and its environment is released). It stays a window of the application:
// shown again, it comes back on its current address. Shown sooner, it still
// has its page as it was.
void hide_window(const AppHandle& app, std::string_view label);
void navigate_window(const AppHandle& app, std::string_view label, std::string url);
void run_script(const AppHandle& app, std::string_view label, std::string script);
// Replaces the window's standby page; shown at once where it is showing.
void set_standby_page(const AppHandle& app, std::string_view label, std::string html);
// Navigates unless the window shows a page that its address served: it does
// not while it shows its standby page, or a load is still under way.
void navigate_unless_served(const AppHandle& app, std::string_view label, std::string url);
// Reloads a served page in place with "location.reload()" (keeping its
// route); otherwise navigates to `url`.
void reload_window(const AppHandle& app, std::string_view label, std::string url);

// ---- State registry --------------------------------------------------------
// One shared value per type, so that hooks can reach the shell's state.
// UI thread.

bool manage_state(const AppHandle& app, std::type_index type, std::shared_ptr<void> value);
std::shared_ptr<void> managed_state(const AppHandle& app, std::type_index type);

template <class T>
bool manage(const AppHandle& app, std::shared_ptr<T> value) {
    return manage_state(app, typeid(T), std::move(value));
}

template <class T>
std::shared_ptr<T> managed(const AppHandle& app) {
    return std::static_pointer_cast<T>(managed_state(app, typeid(T)));
}

// ---- Tray ------------------------------------------------------------------

// An image as the toolkit holds it.
struct Icon;

// The application's default window icon, taken from the executable's own
// resources (Windows: icon group 32512 at the system's large-icon size, 32
// when it reports none; Linux: the icon compiled into the binary). nullptr
// when there is none. UI thread.
std::shared_ptr<const Icon> default_window_icon(const AppHandle& app);

struct MenuItem {
    std::string id;
    std::string label;
};

struct TraySpec {
    std::shared_ptr<const Icon> icon;
    // Linux: the title of the StatusNotifierItem's ToolTip, and its Title,
    // which hosts that show no tooltip show in its place.
    std::string tooltip;
    std::vector<MenuItem> menu;  // plain, enabled items, in this order
    // The chosen item's id, on the UI thread. Releasing either mouse button
    // over the icon opens the menu; dismissing it delivers nothing.
    std::function<void(const AppHandle&, const std::string& id)> on_menu_event;
};

// Shows the icon until the process ends. UI thread.
// Linux: the icon is registered with the StatusNotifierWatcher on the
// session bus, again whenever the watcher's owner changes. While no watcher
// with a host is there (or there is no session bus), the icon is not shown:
// windows created then carry the tray's menu in their header bar.
// Windows: when the taskbar is not there yet (a start at sign-in) the icon
// follows once it is, and the process ends if it never comes. The icon shows
// the executable's icon group at the taskbar's small-icon size for its DPI,
// loaded again when the scale or the taskbar changes (options.icon when that
// image cannot be loaded).
Status add_tray_icon(const AppHandle& app, TraySpec options);

// Whether something shows the tray icon to the user now. Windows: once it
// was added, also while it waits for the taskbar. UI thread.
bool tray_icon_shown(const AppHandle& app);

// Whether something shows the tray icon, once that is settled. Linux: a
// start at sign-in may come before the panel, so while no host shows the
// icon this waits for one, up to 10 s after add_tray_icon, on a timer of the
// UI thread. Windows: as tray_icon_shown. Any thread but the UI thread;
// waits for the answer.
bool wait_for_tray_icon(const AppHandle& app);

// ---- Notices ---------------------------------------------------------------

// Tells the user something outside the windows: Linux a desktop notification
// (org.freedesktop.Notifications), or a dialog when no notification server
// answers; Windows a message box. Any thread; does not wait for the user.
void show_notice(const AppHandle& app, std::string title, std::string text);

}  // namespace quillon::desktop
