// What the portable desktop front (desktop.cpp) needs of a toolkit. Exactly
// one backend is linked: linux/ (application.cpp, session.cpp, windows.cpp),
// windows/ (application.cpp, tray.cpp, windows.cpp), or the tests' recording
// fake. Unless a function says otherwise it is called on the UI
// thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop.h"

namespace quillon::desktop::backend {

// The toolkit's application data.
struct Native;
// One toolkit window with its webview; owned by the backend.
struct NativeWindow;

// Called by the backend on the UI thread with each event of a window. True:
// the event is vetoed, which only a close request heeds.
using WindowEventSink = std::function<bool(WindowEvent::Kind)>;

// Claims the application for the user's session and, unless it already
// runs there, initialises the toolkit. Main thread, once.
Result<std::shared_ptr<Native>> start(const app::Description& description);

// Whether start found the application already running in this session.
bool runs_elsewhere(const Native& native);

// Asks the running instance for `action` ("open"; empty: nothing) and lets
// it take the foreground. Only when runs_elsewhere.
void hand_over(Native& native, const std::string& action);

// Asks the instance running in this session to quit; true when none ran or
// its process ended within `timeout`, an error when it cannot be reached.
// Without start.
Result<bool> quit_running(const app::Description& description, std::chrono::milliseconds timeout);

struct LoopHooks {
    // Once, first.
    std::function<void()> ready;
    // A later start or the desktop asked for "open" or "quit".
    std::function<void(const std::string& action)> remote_action;
    // The session ends under the loop, or the process makes way for another
    // program: runs what must not outlive it. Then the loop ends with exit
    // code 0, or, when the toolkit cannot go on, the backend ends the process
    // with it or replaces it.
    std::function<void()> session_ending;
};

// Runs the event loop until quit. Returns the code given to quit.
int run_loop(Native& native, const LoopHooks& hooks);

// Ends the event loop with the exit code.
void quit(Native& native, int code);

// Queues `work` for the UI thread. Any thread.
void post(Native& native, std::function<void()> work);

// Whether the calling thread is the UI thread. Any thread.
bool on_ui_thread(const Native& native);

// Runs `work` on the UI thread once `delay` has passed; dropped unrun when
// the loop ends first.
void post_after(Native& native, std::chrono::milliseconds delay, std::function<void()> work);

Result<NativeWindow*> create_window(Native& native, const WindowSpec& options, WindowEventSink on_event);
void show(NativeWindow& window);
void focus(NativeWindow& window);
void hide(NativeWindow& window);
void navigate(NativeWindow& window, const std::string& url);
void run_script(NativeWindow& window, const std::string& script);
void set_standby_page(NativeWindow& window, const std::string& html);
// Whether the window shows a page that a web address served, as opposed to
// its standby page, a failed load or one still under way.
bool served(NativeWindow& window);
// Whether the window's page plays sound now; false where the engine cannot
// tell.
bool playing_audio(NativeWindow& window);
// Lets the web engine of a hidden window go; the window keeps its address
// and standby page. A later show brings the engine back and loads the
// address; navigate and set_standby_page meanwhile only change what it will
// load and show. Nothing when already released.
void release(NativeWindow& window);

std::shared_ptr<const Icon> default_window_icon(Native& native);

// `on_menu_event` is called on the UI thread with the chosen item's id.
Status add_tray_icon(Native& native, const TraySpec& options, std::function<void(const std::string& id)> on_menu_event);
bool tray_icon_shown(Native& native);
// Calls `answer` on the UI thread, now or later, once tray_icon_shown is
// settled (see wait_for_tray_icon in desktop.h).
void when_tray_settled(Native& native, std::function<void(bool shown)> answer);

// Any thread.
void show_notice(Native& native, const std::string& title, const std::string& text);

}  // namespace quillon::desktop::backend
