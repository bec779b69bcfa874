// A deterministic, recording desktop backend for the tests.
//
// The test program links it in place of a toolkit backend, so the portable
// front (desktop.h) runs unchanged on top of it. A fake::Desktop builds an
// application with desktop::build_app and runs its event loop
// (desktop::run_app) on a thread the fixture owns: that thread is the UI
// thread, and the test's own thread is "any thread".
//
//   fake::Desktop desktop({.setup = {}, .on_window_event = quillon::close_hook, .on_run_event = {}});
//   desktop.start();                      // returns once `setup` has run
//   quillon::open_main_window(desktop.app(), "http://127.0.0.1:8788/app");
//   EXPECT_TRUE(desktop.wait_for_call("create main http://127.0.0.1:8788/app"));
//   desktop.on_ui([&] { ...code that must run on the UI thread... });
//   desktop.click("quit");                // a menu event, handled on the UI thread
//   EXPECT_EQ(desktop.join(), 0);         // the loop ended by itself
//
// Every request that reaches the backend is recorded, in order, as one line:
//   "create main <url>"         a window was created (full specs: created())
//   "create-failed main <url>"  create_window was refused (set_create_fails)
//   "show main", "focus main", "hide main"
//   "release main"              a hidden window let its web engine go
//   "restore main <url>"        a released window was shown: its engine is
//                               back on <url>
//   "navigate main <url>"      (a navigation always succeeds: see fail_load)
//   "script main <script>"
//   "quit <code>"
//   "tray <tooltip>"            the tray icon was added (details: tray())
//   "notice <title>: <text>"    show_notice
//   "hand-over <action>"        run_app found the session held by another
//                               Desktop and asked it for the action
//
// The first Desktop built holds the user session until its loop ends or it
// is destroyed: applications built meanwhile (a second run_shell) hand over
// to it, and quit_running_app asks it to quit.
//
// Destroying a Desktop ends a loop that still runs (exit code 0) and joins
// its thread. Work posted after the loop ended is dropped unrun, so threads
// still waiting on the UI thread get the front's fallback answers and never
// hang.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/desktop_backend.h"

namespace quillon::fake {

using namespace std::chrono_literals;

// Polls `done` until it is true or the deadline passes; true when it became
// true. For observing threads the test does not control.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 30s);

struct Options {
    bool default_icon = true;  // false: default_window_icon gives nullptr
    bool tray_shown = true;    // false: no tray host shows the icon
};

struct TrayRecord {
    bool has_icon = false;
    std::string tooltip;
    std::vector<desktop::MenuItem> menu;
};

class Desktop {
public:
    explicit Desktop(desktop::AppConfig config = {}, Options options = {});
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // A handle on the application, valid before, during and after the loop.
    const desktop::AppHandle& app() const { return app_; }

    // Runs desktop::run_app on the fixture's thread; returns once the setup
    // callback has run.
    void start();
    // Waits for the loop to end (someone asked to exit) and returns its code.
    int join();
    // Asks the loop to end with `code` and waits for it.
    int stop(int code = 0);

    // Runs `work` on the UI thread and waits for it; after start(). Once
    // the loop has ended it returns without running `work`.
    void on_ui(const std::function<void()>& work);

    // Delivers a menu event for `id` to the tray's handler, on the UI thread,
    // and waits until it is handled. False when no tray icon was added.
    bool click(const std::string& id);
    // The session ends under the loop, as at sign-out: the backend's
    // session-ending hook runs on the UI thread, then the loop ends with 0.
    void end_session();
    // Delivers a close request to the window, on the UI thread. The veto, or
    // nullopt when no such window exists.
    std::optional<bool> request_close(const std::string& label);

    // What a window shows: a page its address served, else its standby page
    // (standby_html). nullopt when no such window exists.
    struct Page {
        bool served = false;
        std::string standby_html;
    };
    std::optional<Page> page(const std::string& label);
    // The window's load fails, as when nothing listens: it shows its standby
    // page until the next navigation, and the window-event hook is told.
    void fail_load(const std::string& label);

    // Returns once `span` has passed on the UI thread's clock, and with it
    // every timer that was due sooner.
    void pass_time(std::chrono::milliseconds span);

    // Whether the window's page plays sound, as the engine would tell.
    void set_playing_audio(const std::string& label, bool playing);

    // While set, create_window is refused by the toolkit.
    void set_create_fails(bool fails);

    std::vector<std::string> calls() const;
    std::vector<desktop::WindowSpec> created() const;
    std::optional<TrayRecord> tray() const;

    // wait_until the call has been recorded.
    bool wait_for_call(const std::string& call, std::chrono::milliseconds deadline = 30s) const;

private:
    std::shared_ptr<desktop::backend::Native> native_;
    desktop::AppHandle app_;
    std::thread loop_;
    int exit_code_ = 0;
};

}  // namespace quillon::fake
