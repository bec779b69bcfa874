/*
 * Simulates a window toolkit in memory: windows are plain records, and requests to them leave text
 * lines in a call log. build calls desktop::build_app, whose backend::start makes a Native and
 * leaves it in a global for the Desktop to collect. run_loop then turns the thread that calls it
 * into the UI thread and takes work from a queue and a timer map that other threads fill through
 * post and post_after. One mutex in Native guards what threads share, while windows and hooks
 * belong to the UI thread. A separate start_mutex guards the globals that say which Native holds
 * the session.
 */
#include "fake/fake_desktop.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#include "app/app.h"

namespace quillon::desktop {
struct Icon {};
}  // namespace quillon::desktop

namespace quillon::desktop::backend {

// One simulated window. A released window is not served: release clears `served`, navigate then
// stores the new address without serving it, and show brings the window back on whatever `url`
// holds by then.
struct NativeWindow {
    Native* native;
    std::string label;
    WindowEventSink on_event;
    // The fake's loads succeed at once, unless fail_load says otherwise.
    bool served = false;
    std::string standby_html;
    std::string url;
    bool released = false;
    bool playing_audio = false;
};

struct Native {
    explicit Native(fake::Options opts) : options(opts) {}
    ~Native();

    // Takes the mutex itself, and that mutex is not recursive, so callers must have let go of it
    // first. This is why create_window and add_tray_icon close their locked block before they
    // record.
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }

    // Marks the loop ended and destroys the work still queued, outside the
    // lock: queued work may own handles on the application itself.
    void drop_pending() {
        // Declared before the lock so that it is destroyed after it. Destroying a queued function
        // may run destructors that come back to this Native and need the mutex.
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(mutex);
        loop = Loop::ended;
        dropped.swap(queue);
        for (auto& timer : timers) dropped.push_back(std::move(timer.second));
        timers.clear();
    }

    // Const after construction, so it can be read from another thread without the mutex.
    const fake::Options options;

    // Guards the fields from `queue` down to `tray`. It is mutable so that on_ui_thread can lock
    // it through a const Native.
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    // Sorted by due time, so begin() is the next timer to run; timers with equal times keep the
    // order in which they were added.
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
    enum class Loop { idle, running, ended } loop = Loop::idle;
    // Meaningful while `loop` is running; on_ui_thread checks both together.
    std::thread::id ui_thread;
    std::optional<int> quit_code;
    bool create_fails = false;
    std::vector<std::string> calls;
    std::vector<WindowSpec> created;
    std::optional<fake::TrayRecord> tray;

    // UI thread only.
    std::vector<std::unique_ptr<NativeWindow>> windows;
    std::function<void(const std::string&)> on_menu_event;
    LoopHooks hooks;

    // Set when start found another Native holding the session.
    std::weak_ptr<Native> running_elsewhere;
    // Kept apart from the weak pointer, which expires when the other Native is destroyed: the
    // answer given at start must not change with it.
    bool runs_elsewhere = false;
};

namespace {

// backend::start hands the Native it makes to the fake::Desktop that called
// build_app, with the options that Desktop asked for.
std::mutex start_mutex;
fake::Options next_options;
std::shared_ptr<Native> last_started;
// The Native that holds the user session, as the first shell does, until
// its loop ends or it is destroyed.
std::weak_ptr<Native> session_holder;
// ~Native needs the plain address: by the time it runs the weak pointer has expired and can no
// longer tell whose it was.
Native* session_holder_address = nullptr;

// Does nothing for a Native that is not the holder, so the end of a second application leaves the
// first one's session alone. Calling it twice, from run_loop and then from the destructor, is
// harmless.
void leave_session(Native& native) {
    std::lock_guard lock(start_mutex);
    if (session_holder_address == &native) {
        session_holder.reset();
        session_holder_address = nullptr;
    }
}

}  // namespace

Native::~Native() { leave_session(*this); }

Result<std::shared_ptr<Native>> start(const app::Description&) {
    std::shared_ptr<Native> replaced;  // destroyed outside the lock, which it takes
    std::lock_guard lock(start_mutex);
    auto native = std::make_shared<Native>(next_options);
    replaced = std::exchange(last_started, native);
    if (auto holder = session_holder.lock()) {
        native->running_elsewhere = holder;
        native->runs_elsewhere = true;
    } else {
        session_holder = native;
        session_holder_address = native.get();
    }
    return native;
}

// True for a Native that was started while another held the session, even if that other one has
// since ended.
bool runs_elsewhere(const Native& native) { return native.runs_elsewhere; }

void hand_over(Native& native, const std::string& action) {
    native.record("hand-over " + action);
    auto running = native.running_elsewhere.lock();
    // An empty action is still recorded above but not delivered.
    if (!running || action.empty()) return;
    // The raw pointer stays valid because the work sits in the queue of the very Native it points
    // to. Capturing the shared pointer instead would make that Native own itself through its
    // queue.
    post(*running, [running = running.get(), action] { running->hooks.remote_action(action); });
}

// True when nobody holds the session or the holder's loop ends within the timeout, false when time
// runs out.
Result<bool> quit_running(const app::Description&, std::chrono::milliseconds timeout) {
    // Lives outside the locked block: if this became the last reference, ~Native would take
    // start_mutex again.
    std::shared_ptr<Native> running;
    {
        std::lock_guard lock(start_mutex);
        running = session_holder.lock();
    }
    if (!running) return true;
    post(*running, [native = running.get()] { native->hooks.remote_action("quit"); });
    return fake::wait_until(
        [&] {
            std::lock_guard lock(running->mutex);
            return running->loop == Native::Loop::ended;
        },
        timeout);
}

int run_loop(Native& native, const LoopHooks& hooks) {
    {
        std::lock_guard lock(native.mutex);
        native.ui_thread = std::this_thread::get_id();
        native.loop = Native::Loop::running;
    }
    native.hooks = hooks;
    // Runs before the first piece of queued work, which Desktop::start relies on. `loop` is
    // already running here, so on_ui_thread answers true inside the hook.
    hooks.ready();
    int code = 0;
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(native.mutex);
            auto ready = [&] {
                return native.quit_code || !native.queue.empty() ||
                       (!native.timers.empty() && native.timers.begin()->first <= std::chrono::steady_clock::now());
            };
            // One wait at a time: a timer posted meanwhile may be due sooner
            // than the one waited for, or be the only one.
            if (!ready()) {
                if (native.timers.empty())
                    native.wake.wait(lock);
                else
                    native.wake.wait_until(lock, native.timers.begin()->first);
            }
            // Checked before the queue, so a quit overtakes waiting work: with three functions
            // queued and a quit code set, none of the three runs and drop_pending destroys them.
            if (native.quit_code) {
                code = *native.quit_code;
                break;
            }
            // Posted work goes ahead of due timers.
            if (!native.queue.empty()) {
                work = std::move(native.queue.front());
                native.queue.pop_front();
            } else if (!native.timers.empty() && native.timers.begin()->first <= std::chrono::steady_clock::now()) {
                work = std::move(native.timers.begin()->second);
                native.timers.erase(native.timers.begin());
            } else {
                // The wait can end with nothing to do, for example on a spurious wakeup or when an
                // earlier timer was posted. Going round again works out afresh what to wait for.
                continue;
            }
        }
        // Called without the mutex, because the work may itself post, quit or record.
        work();
    }
    native.drop_pending();
    // Frees the session while this Native may still be alive, so the next start can become the
    // holder.
    leave_session(native);
    return code;
}

void quit(Native& native, int code) {
    native.record("quit " + std::to_string(code));
    std::lock_guard lock(native.mutex);
    // The first code wins: quit 3 followed by quit 0 ends the loop with 3, though both are
    // recorded. A code set before run_loop makes the loop end right after its ready hook.
    if (!native.quit_code) native.quit_code = code;
    native.wake.notify_all();
}

void post(Native& native, std::function<void()> work) {
    std::unique_lock lock(native.mutex);
    if (native.loop == Native::Loop::ended) {
        lock.unlock();
        return;  // `work` is destroyed unrun
    }
    native.queue.push_back(std::move(work));
    native.wake.notify_all();
}

void post_after(Native& native, std::chrono::milliseconds delay, std::function<void()> work) {
    std::unique_lock lock(native.mutex);
    if (native.loop == Native::Loop::ended) {
        lock.unlock();
        return;
    }
    native.timers.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
    native.wake.notify_all();
}

bool on_ui_thread(const Native& native) {
    std::lock_guard lock(native.mutex);
    return native.loop == Native::Loop::running && native.ui_thread == std::this_thread::get_id();
}

Result<NativeWindow*> create_window(Native& native, const WindowSpec& window, WindowEventSink on_event) {
    bool refused;
    {
        std::lock_guard lock(native.mutex);
        refused = native.create_fails;
        if (!refused) native.created.push_back(window);
    }
    native.record((refused ? "create-failed " : "create ") + window.label + " " + window.url);
    if (refused) return Error{"the toolkit refused the window"};
    // Held by unique_ptr so that the pointer returned below stays valid when the vector grows. A
    // window with standby_first starts out unserved.
    native.windows.push_back(std::make_unique<NativeWindow>(NativeWindow{
        &native, window.label, std::move(on_event), !window.standby_first, window.standby_html, window.url}));
    return native.windows.back().get();
}

void show(NativeWindow& window) {
    window.native->record("show " + window.label);
    // A window that was not released needs no restoring. After release, navigate to B and show,
    // the log reads "restore" with B, not the address the window had when it was released.
    if (!std::exchange(window.released, false)) return;
    window.native->record("restore " + window.label + " " + window.url);
    window.served = true;
}
void focus(NativeWindow& window) { window.native->record("focus " + window.label); }
void hide(NativeWindow& window) { window.native->record("hide " + window.label); }

void navigate(NativeWindow& window, const std::string& url) {
    window.native->record("navigate " + window.label + " " + url);
    window.url = url;
    window.served = !window.released;
}

void set_standby_page(NativeWindow& window, const std::string& html) { window.standby_html = html; }

bool served(NativeWindow& window) { return window.served; }

bool playing_audio(NativeWindow& window) { return window.playing_audio; }

void release(NativeWindow& window) {
    if (std::exchange(window.released, true)) return;
    window.native->record("release " + window.label);
    window.served = false;
}

void run_script(NativeWindow& window, const std::string& script) {
    window.native->record("script " + window.label + " " + script);
}

std::shared_ptr<const Icon> default_window_icon(Native& native) {
    if (!native.options.default_icon) return nullptr;
    return std::make_shared<const Icon>();
}

bool tray_icon_shown(Native& native) { return native.options.tray_shown; }

// Answers on the caller's thread before returning, since the outcome is fixed by the options.
void when_tray_settled(Native& native, std::function<void(bool shown)> answer) { answer(native.options.tray_shown); }

void show_notice(Native& native, const std::string& title, const std::string& text) {
    native.record("notice " + title + ": " + text);
}

Status add_tray_icon(Native& native, const TraySpec& tray, std::function<void(const std::string& id)> on_menu_event) {
    native.on_menu_event = std::move(on_menu_event);
    {
        std::lock_guard lock(native.mutex);
        native.tray = fake::TrayRecord{tray.icon != nullptr, tray.tooltip, tray.menu};
    }
    native.record("tray " + tray.tooltip);
    return Ok{};
}

}  // namespace quillon::desktop::backend

namespace quillon::fake {

namespace backend = desktop::backend;

// The condition is tested before the clock, so a zero deadline still gets one test, and a change
// during the last 10 ms sleep is still noticed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

namespace {

std::mutex build_mutex;

// Builds the application and picks up the Native that backend::start made.
desktop::AppHandle build(desktop::AppConfig config, Options options, std::shared_ptr<backend::Native>& native) {
    // One build at a time: the options set below and the Native collected afterwards pass through
    // globals, and two builds side by side could take each other's.
    std::lock_guard serial(build_mutex);
    {
        std::lock_guard lock(backend::start_mutex);
        backend::next_options = options;
    }
    // start_mutex must be free here, because backend::start locks it.
    auto app = desktop::build_app(app::description, std::move(config));
    std::lock_guard lock(backend::start_mutex);
    // Moving empties the global, so it does not keep the Native alive after its Desktop is gone.
    native = std::move(backend::last_started);
    return app.value();
}

}  // namespace

// build fills native_ while app_ is being initialised. That works because native_ is declared
// before app_ and so already exists.
Desktop::Desktop(desktop::AppConfig config, Options options) : app_(build(std::move(config), options, native_)) {}

Desktop::~Desktop() {
    if (loop_.joinable()) stop(0);
    // Also covers a Desktop that was never started, whose queued work could hold handles on the
    // application.
    native_->drop_pending();
}

void Desktop::start() {
    loop_ = std::thread([this] { exit_code_ = desktop::run_app(app_); });
    // The empty work gets its turn after the ready hook has returned, so waiting for it means
    // waiting for setup.
    on_ui([] {});
}

int Desktop::join() {
    // Joining also makes the loop thread's write to exit_code_ visible here. Later calls skip it
    // and return the stored code.
    if (loop_.joinable()) loop_.join();
    return exit_code_;
}

int Desktop::stop(int code) {
    desktop::request_exit(app_, code);
    return join();
}

void Desktop::on_ui(const std::function<void()>& work) {
    // On the UI thread the work runs in place: waiting for the loop from inside the loop would
    // block it for good.
    if (backend::on_ui_thread(*native_)) {
        work();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    backend::post(*native_, [done, &work] {
        work();
        done->set_value();
    });
    try {
        ran.get();
    } catch (const std::future_error&) {
        // The loop had ended: the work was dropped unrun.
    }
}

bool Desktop::click(const std::string& id) {
    bool delivered = false;
    on_ui([&] {
        if (!native_->on_menu_event) return;
        native_->on_menu_event(id);
        delivered = true;
    });
    return delivered;
}

void Desktop::end_session() {
    on_ui([&] {
        native_->hooks.session_ending();
        // If the hook has already asked to quit with another code, that earlier code stands.
        backend::quit(*native_, 0);
    });
}

std::optional<bool> Desktop::request_close(const std::string& label) {
    std::optional<bool> veto;
    // If several windows share the label, each gets the request and the last one's answer is
    // returned.
    on_ui([&] {
        for (auto& window : native_->windows)
            if (window->label == label) veto = window->on_event(desktop::WindowEvent::Kind::close_requested);
    });
    return veto;
}

void Desktop::fail_load(const std::string& label) {
    on_ui([&] {
        for (auto& window : native_->windows) {
            if (window->label != label) continue;
            // Cleared before the event, so the handler already finds the window on its standby
            // page.
            window->served = false;
            window->on_event(desktop::WindowEvent::Kind::load_failed);
        }
    });
}

std::optional<Desktop::Page> Desktop::page(const std::string& label) {
    std::optional<Page> page;
    on_ui([&] {
        for (auto& window : native_->windows)
            if (window->label == label) page = Page{window->served, window->standby_html};
    });
    return page;
}

// Call it from a thread other than the UI thread: it has no run-in-place path as on_ui has, and
// would block the loop it waits for. With timers due in 50 ms and 200 ms, pass_time(100ms) waits
// out the first but not the second.
void Desktop::pass_time(std::chrono::milliseconds span) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    backend::post_after(*native_, span, [done] { done->set_value(); });
    try {
        ran.get();
    } catch (const std::future_error&) {
        // The loop had ended.
    }
}

void Desktop::set_playing_audio(const std::string& label, bool playing) {
    on_ui([&] {
        for (auto& window : native_->windows)
            if (window->label == label) window->playing_audio = playing;
    });
}

void Desktop::set_create_fails(bool fails) {
    // Locked directly rather than sent through on_ui, so it also works before start().
    std::lock_guard lock(native_->mutex);
    native_->create_fails = fails;
}

std::vector<std::string> Desktop::calls() const {
    std::lock_guard lock(native_->mutex);
    return native_->calls;
}

std::vector<desktop::WindowSpec> Desktop::created() const {
    std::lock_guard lock(native_->mutex);
    return native_->created;
}

std::optional<TrayRecord> Desktop::tray() const {
    std::lock_guard lock(native_->mutex);
    return native_->tray;
}

// Matches the whole line exactly, and a call recorded before the wait began counts too.
bool Desktop::wait_for_call(const std::string& call, std::chrono::milliseconds deadline) const {
    return wait_until(
        [&] {
            auto all = calls();
            return std::find(all.begin(), all.end(), call) != all.end();
        },
        deadline);
}

}  // namespace quillon::fake
