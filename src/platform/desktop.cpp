/*
 * Keeps the application's registries of windows, hidden windows and shared values, and forwards
 * toolkit work to the linked backend. build_app creates the App, and run_app then drives the loop
 * and its hooks. Window requests are posted with a copied label and handle and look the window up
 * only when they run, whereas window_exists and create_window block for an answer. The state
 * registry and the tray calls other than wait_for_tray_icon run directly on the caller's thread.
 * Callbacks that outlive a call hold the App weakly and lock it first.
 */
#include "platform/desktop.h"

#include <cstdint>
#include <future>
#include <map>
#include <utility>
#include <vector>

#include "app/app.h"
#include "platform/desktop_backend.h"
#include "platform/os.h"

namespace quillon::desktop {

struct App {
    AppConfig config;
    std::shared_ptr<backend::Native> native;
    // Weak, since a shared pointer to itself would keep the App alive for good. build_app sets it
    // once the shared pointer exists.
    std::weak_ptr<App> self;
    // Touched on the UI thread only.
    std::map<std::string, backend::NativeWindow*, std::less<>> windows;
    // Values are stored without their type, so the key must be the typeid of the type that
    // managed() casts back to.
    std::map<std::type_index, std::shared_ptr<void>> states;
    // The hidden windows, each with the number of its hiding: a release
    // timer acts only on the hiding that set it.
    std::map<std::string, std::uint64_t, std::less<>> hidden;
    // Only ever counts up, so no two hidings share a number, even of the same window.
    std::uint64_t hidings = 0;
    bool set_up = false;
    // Asked for before setup had run, carried out right after it.
    std::vector<std::string> early_actions;
    bool exit_seen = false;
};

namespace {

// The caller must already hold the App alive: with no owner left the handle would be empty, and
// its app() would dereference null.
AppHandle handle_of(App& app) { return AppHandle(app.self.lock()); }

// Runs `work` on the UI thread and waits for its result. From the UI thread
// itself it runs at once. If the loop has already ended the request is never
// carried out; callers are detached threads that end with the process then.
template <class R>
R call_on_ui_thread(App& app, std::function<R()> work, R fallback) {
    // Posting and then waiting here would block the very thread that has to run the work.
    if (backend::on_ui_thread(*app.native)) return work();
    // Only the posted work owns the promise, so dropping the work unrun
    // breaks it and wakes the caller.
    auto promise = std::make_shared<std::promise<R>>();
    // Taken before the promise moves into the closure, which leaves the local pointer empty.
    auto answer = promise->get_future();
    backend::post(*app.native, [promise = std::move(promise), work = std::move(work)] { promise->set_value(work()); });
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return fallback;  // the request was dropped unrun
    }
}

// Looks the window up when the action runs, so a label with no window is silently skipped.
void on_window(const AppHandle& handle, std::string_view label,
               const std::function<void(backend::NativeWindow&)>& action) {
    App& app = handle.app();
    auto found = app.windows.find(label);
    if (found != app.windows.end()) action(*found->second);
}

// Always posts, even from the UI thread, so that requests keep their order. The label is copied
// because the caller's view may be gone by then, and the copied handle keeps the App alive for
// actions that captured a reference to it.
void request(const AppHandle& handle, std::string_view label, std::function<void(backend::NativeWindow&)> action) {
    run_on_ui_thread(
        handle, [handle, label = std::string(label), action = std::move(action)] { on_window(handle, label, action); });
}

// Once the window has stayed hidden for the interval, its web engine goes;
// while its page plays sound it keeps it, and is asked again an interval
// later.
void release_when_still_hidden(App& app, const std::string& label, std::uint64_t hiding) {
    // A weak capture, so a pending timer does not prolong the App's life.
    backend::post_after(*app.native, app.config.release_hidden_after, [weak = app.self, label, hiding] {
        auto owner = weak.lock();
        if (!owner) return;
        auto found = owner->hidden.find(label);
        // For example, a window hidden as number 1, shown, then hidden as number 2: the first
        // timer finds 2 and stops, so the interval counts from the second hiding. Had it stayed
        // shown, the entry would be missing.
        if (found == owner->hidden.end() || found->second != hiding) return;
        on_window(handle_of(*owner), label, [&](backend::NativeWindow& window) {
            // Asking again passes the same hiding number, so showing the window in the meantime
            // still cancels the release.
            if (backend::playing_audio(window))
                release_when_still_hidden(*owner, label, hiding);
            else
                backend::release(window);
        });
    });
}

void remote_action(const AppHandle& handle, const std::string& action) {
    App& app = handle.app();
    if (!app.set_up) {
        app.early_actions.push_back(action);
        return;
    }
    if (app.config.on_remote_action) app.config.on_remote_action(handle, action);
}

void exit_event(const AppHandle& handle) {
    App& app = handle.app();
    // Reached both when the session ends and when run_loop returns; the first call sets the flag
    // and later ones stop here.
    if (std::exchange(app.exit_seen, true)) return;
    if (app.config.on_run_event) app.config.on_run_event(handle, RunEvent::exit);
}

}  // namespace

Result<AppHandle> build_app(const app::Description& description, AppConfig config) {
    auto native = backend::start(description);
    if (!native) return Error{native.error()};
    auto app = std::make_shared<App>();
    app->config = std::move(config);
    app->native = std::move(native.value());
    app->self = app;
    return AppHandle(app);
}

int run_app(const AppHandle& handle) {
    App& app = handle.app();
    // On this path neither the setup callback nor the exit event runs.
    if (backend::runs_elsewhere(*app.native)) {
        backend::hand_over(*app.native, app.config.hand_over_action);
        return 0;
    }
    // The hooks capture this function's locals by reference, so they are valid only until it
    // returns.
    backend::LoopHooks hooks;
    hooks.ready = [&] {
        if (app.config.setup) {
            Status status = app.config.setup(handle);
            if (!status) os::fatal(status.error());
        }
        // Set before the replay, or remote_action would put each action back in the queue. The
        // exchange empties the list and leaves the loop a vector of its own to walk.
        app.set_up = true;
        for (const std::string& action : std::exchange(app.early_actions, {})) remote_action(handle, action);
    };
    hooks.remote_action = [&](const std::string& action) { remote_action(handle, action); };
    hooks.session_ending = [&] { exit_event(handle); };
    int code = backend::run_loop(*app.native, hooks);
    exit_event(handle);
    return code;
}

Result<bool> quit_running_app(const app::Description& description, std::chrono::milliseconds timeout) {
    return backend::quit_running(description, timeout);
}

void request_exit(const AppHandle& handle, int code) {
    run_on_ui_thread(handle, [handle, code] { backend::quit(*handle.app().native, code); });
}

void run_on_ui_thread(const AppHandle& handle, std::function<void()> work) {
    backend::post(*handle.app().native, std::move(work));
}

bool window_exists(const AppHandle& handle, std::string_view label) {
    App& app = handle.app();
    // Capturing the App by reference is sound because the caller's handle outlives the wait.
    return call_on_ui_thread<bool>(
        app, [&app, label = std::string(label)] { return app.windows.count(label) > 0; }, false);
}

Status create_window(const AppHandle& handle, const WindowSpec& options) {
    App& app = handle.app();
    return call_on_ui_thread<Status>(
        app,
        [&app, options]() -> Status {
            // Checked on the UI thread together with the insertion below, so two threads asking
            // for the same label cannot both pass.
            if (app.windows.count(options.label) > 0)
                return Error{"a window labelled '" + options.label + "' already exists"};
            std::weak_ptr<App> weak = app.self;
            auto on_event = [weak, label = options.label](WindowEvent::Kind kind) {
                auto owner = weak.lock();
                // False means no veto, so without an App or a hook a close request goes ahead.
                if (!owner || !owner->config.on_window_event) return false;
                WindowEvent event{label, kind, false};
                owner->config.on_window_event(handle_of(*owner), event);
                return event.veto;
            };
            auto window = backend::create_window(*app.native, options, on_event);
            if (!window) return Error{window.error()};
            // Registered only after the backend succeeded, so a failed creation leaves the label
            // free.
            app.windows.emplace(options.label, window.value());
            return Ok{};
        },
        Status(Error{"the event loop has ended"}));
}

void show_window(const AppHandle& app, std::string_view label) {
    request(app, label, [&app = app.app(), label = std::string(label)](backend::NativeWindow& w) {
        // Forgetting the hiding makes its pending release timer do nothing.
        app.hidden.erase(label);
        backend::show(w);
    });
}

void focus_window(const AppHandle& app, std::string_view label) {
    request(app, label, [](backend::NativeWindow& w) { backend::focus(w); });
}

void hide_window(const AppHandle& app, std::string_view label) {
    request(app, label, [&app = app.app(), label = std::string(label)](backend::NativeWindow& w) {
        backend::hide(w);
        // Hiding an already hidden window also takes a new number, which restarts its interval.
        std::uint64_t hiding = ++app.hidings;
        app.hidden.insert_or_assign(label, hiding);
        release_when_still_hidden(app, label, hiding);
    });
}

void navigate_window(const AppHandle& app, std::string_view label, std::string url) {
    request(app, label, [url = std::move(url)](backend::NativeWindow& w) { backend::navigate(w, url); });
}

void run_script(const AppHandle& app, std::string_view label, std::string script) {
    request(app, label, [script = std::move(script)](backend::NativeWindow& w) { backend::run_script(w, script); });
}

void set_standby_page(const AppHandle& app, std::string_view label, std::string html) {
    request(app, label, [html = std::move(html)](backend::NativeWindow& w) { backend::set_standby_page(w, html); });
}

void navigate_unless_served(const AppHandle& app, std::string_view label, std::string url) {
    request(app, label, [url = std::move(url)](backend::NativeWindow& w) {
        // Asked when the request runs, so a load that finished after the call was made still
        // counts.
        if (!backend::served(w)) backend::navigate(w, url);
    });
}

void reload_window(const AppHandle& app, std::string_view label, std::string url) {
    request(app, label, [url = std::move(url)](backend::NativeWindow& w) {
        if (backend::served(w))
            backend::run_script(w, "location.reload()");
        else
            backend::navigate(w, url);
    });
}

bool manage_state(const AppHandle& handle, std::type_index type, std::shared_ptr<void> value) {
    // The first value of a type stays: a second one is not stored, and the result is false.
    return handle.app().states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> managed_state(const AppHandle& handle, std::type_index type) {
    auto& states = handle.app().states;
    auto found = states.find(type);
    return found == states.end() ? nullptr : found->second;
}

std::shared_ptr<const Icon> default_window_icon(const AppHandle& handle) {
    return backend::default_window_icon(*handle.app().native);
}

bool tray_icon_shown(const AppHandle& handle) { return backend::tray_icon_shown(*handle.app().native); }

// Called on the UI thread this would never return, as the posted work could not run while the
// thread waits. The promise is shared with the backend's callback, which may answer later and must
// do so only once; if it is dropped unanswered, the wait ends with false.
bool wait_for_tray_icon(const AppHandle& handle) {
    auto promise = std::make_shared<std::promise<bool>>();
    auto answer = promise->get_future();
    run_on_ui_thread(handle, [handle, promise = std::move(promise)] {
        backend::when_tray_settled(*handle.app().native, [promise](bool shown) { promise->set_value(shown); });
    });
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return false;  // the request was dropped unrun
    }
}

void show_notice(const AppHandle& handle, std::string title, std::string text) {
    backend::show_notice(*handle.app().native, title, text);
}

Status add_tray_icon(const AppHandle& handle, TraySpec options) {
    App& app = handle.app();
    std::weak_ptr<App> weak = app.self;
    // Copied out so that the callback owns its handler and does not depend on options, which ends
    // with this call.
    auto handler = options.on_menu_event;
    return backend::add_tray_icon(*app.native, options, [weak, handler](const std::string& id) {
        auto owner = weak.lock();
        if (owner && handler) handler(handle_of(*owner), id);
    });
}

}  // namespace quillon::desktop
