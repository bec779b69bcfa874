// The Linux desktop backend's windows: each window and each dialog runs in a
// window process of its own (GTK 3 and WebKitGTK, see window_module.h); here
// are the shell's records of them, what comes back from them, and notices
// (the desktop's notification service, else a dialog). The application and
// its loop are application.cpp's.
#include <gio/gio.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/gobject_ptr.h"
#include "platform/linux/native.h"
#include "platform/linux/tray.h"
#include "platform/linux/window_module.h"
#include "platform/linux/window_process.h"
#include "platform/os.h"

namespace quillon::desktop::backend {

namespace {

// ---- Window processes ------------------------------------------------------

// What an earlier version's WebKit kept in the data directory itself, as its
// default folder followed the program name: the page's storage among them.
constexpr const char* earlier_web_data[] = {"storage",           "localstorage",       "databases",
                                            "mediakeys",         "serviceworkers",     "itp",
                                            "deviceidhashsalts", "hsts-storage.sqlite"};

// A window that was shown comes back by itself after its process ended, at
// most once in this long; after that on the next show.
constexpr auto comeback_interval = std::chrono::seconds(10);

// The web engine's folders: its data in the data directory's WebKitGTK, its
// caches in $XDG_CACHE_HOME/<identifier> (WebKit's own default).
window_module::WebFolders web_folders(const Native& native) {
    window_module::WebFolders folders;
    if (auto local_data = os::local_data_dir()) folders.data = (*local_data / native.identifier / "WebKitGTK").string();
    folders.cache = (std::filesystem::path(g_get_user_cache_dir()) / native.identifier).string();
    return folders;
}

// Once, before WebKit first runs with its own folder: what an earlier
// version left beside the home base's files moves into it. Gathered under
// another name first, so that a move cut short is taken up again next time.
void move_earlier_web_data(const std::string& folder) {
    std::error_code error;
    std::filesystem::path target(folder);
    if (folder.empty() || std::filesystem::exists(target, error)) return;
    std::filesystem::path gathering = target;
    gathering += ".moving";
    if (!os::create_dir_all(gathering)) return;
    for (const char* name : earlier_web_data) {
        std::filesystem::path earlier = target.parent_path() / name;
        if (std::filesystem::exists(std::filesystem::symlink_status(earlier, error)))
            std::filesystem::rename(earlier, gathering / name, error);
    }
    std::filesystem::rename(gathering, target, error);
}

Result<std::string> window_program() {
    auto dir = os::executable_dir();
    if (!dir) return Error{"cannot find the shell's own folder"};
    return (*dir / window_module::program_name).string();
}

// The shell's environment, with the startup id it was given, if any, for the
// window process that is to take the foreground with it.
std::vector<std::string> window_environment(const std::string& startup_id) {
    std::vector<std::string> environment;
    gchar** entries = g_get_environ();
    for (gchar** entry = entries; *entry; ++entry) environment.emplace_back(*entry);
    g_strfreev(entries);
    if (!startup_id.empty()) {
        // GTK 3 takes either from DESKTOP_STARTUP_ID.
        environment.push_back("DESKTOP_STARTUP_ID=" + startup_id);
        environment.push_back("XDG_ACTIVATION_TOKEN=" + startup_id);
    }
    return environment;
}

void say_no_window(const std::string& reason) {
    // Nothing else would tell that the install is incomplete.
    std::fprintf(stderr, "%s: no window: %s\n", g_get_application_name(), reason.c_str());
}

Status start_window_process(NativeWindow& window);

void take_window_event(NativeWindow& window, const window_protocol::Event& event) {
    using Kind = window_protocol::Event::Kind;
    switch (event.kind) {
        case Kind::close_requested:
            // Unvetoed, the window goes: its process with it.
            if (!window.on_event(WindowEvent::Kind::close_requested)) {
                window.shown = false;
                release(window);
            }
            break;
        case Kind::load_failed:
            window.on_event(WindowEvent::Kind::load_failed);
            break;
        case Kind::served:
            if (event.requests_taken >= window.navigated_at) window.served = event.on;
            break;
        case Kind::playing_audio:
            window.playing_audio = event.on;
            break;
        case Kind::menu_choice: {
            Native& native = *window.native;
            if (!native.tray) break;
            const window_module::HeaderMenu& menu = sni::header_menu(*native.tray);
            if (std::any_of(menu.items.begin(), menu.items.end(),
                            [&](const MenuItem& item) { return item.id == event.text; }))
                menu.on_choose(event.text);
            break;
        }
        case Kind::no_display:
            window.no_display = true;
            say_no_window("cannot open the display (neither DISPLAY nor WAYLAND_DISPLAY works)");
            break;
        case Kind::hello:
            break;
    }
}

// The process ended on its own: killed, crashed, or gone with its display.
void window_process_ended(NativeWindow& window, int status) {
    window.process = nullptr;
    window.served = false;
    window.playing_audio = false;
    if (window.no_display) return;
    if (WIFSIGNALED(status))
        std::fprintf(stderr, "%s: the window process ended on signal %d\n", g_get_application_name(), WTERMSIG(status));
    else
        std::fprintf(stderr, "%s: the window process ended with code %d\n", g_get_application_name(),
                     WEXITSTATUS(status));
    auto now = std::chrono::steady_clock::now();
    bool came_back_lately = window.last_comeback != std::chrono::steady_clock::time_point{} &&
                            now - window.last_comeback < comeback_interval;
    if (!window.shown || window.released || came_back_lately) return;
    window.last_comeback = now;
    (void)start_window_process(window);
}

// A process for the window, created on its address as it is now, shown.
// An error has been said on standard error.
Status start_window_process(NativeWindow& window) {
    Native& native = *window.native;
    auto program = window_program();
    window_module::WebFolders folders = web_folders(native);
    move_earlier_web_data(folders.data);
    window_process::Handlers handlers;
    handlers.on_event = [&window](const window_protocol::Event& event) { take_window_event(window, event); };
    handlers.on_another_build = [&window] {
        window.process = nullptr;
        become_installed_shell(*window.native);
        auto path = window_program();
        say_no_window((path ? path.value() : std::string(window_module::program_name)) +
                      " belongs to another build than this shell");
    };
    handlers.on_end = [&window](int status) { window_process_ended(window, status); };
    auto process =
        program ? window_process::start(program.value(), window_environment(native.startup_id), std::move(handlers))
                : Result<window_process::Process*>(Error{program.error()});
    if (!process) {
        say_no_window(process.error());
        return Error{process.error()};
    }
    native.startup_id.clear();
    window.process = process.value();
    window.released = false;
    window.no_display = false;
    window.served = false;
    window.playing_audio = false;
    window.requests_sent = 0;
    window.navigated_at = 0;
    window_protocol::Request create{.kind = window_protocol::Request::Kind::create};
    create.window = window.options;
    create.data_folder = folders.data;
    create.cache_folder = folders.cache;
    if (native.tray && !tray_icon_shown(native)) {
        create.header_menu = true;
        create.menu = sni::header_menu(*native.tray).items;
    }
    window_process::send(*window.process, create);
    ++window.requests_sent;
    return Ok{};
}

void send(NativeWindow& window, window_protocol::Request request) {
    if (!window.process) return;
    window_process::send(*window.process, request);
    ++window.requests_sent;
}

// ---- Notices ---------------------------------------------------------------

struct Notice {
    Native* native;
    std::string title;
    std::string text;
};

void say_on_stderr(const Notice& notice, const std::string& why) {
    std::fprintf(stderr, "%s: %s (%s)\n", notice.title.c_str(), notice.text.c_str(), why.c_str());
}

// In a window process of its own, which ends when the dialog closes.
void show_dialog(const Notice& notice) {
    auto program = window_program();
    if (!program) {
        say_on_stderr(notice, program.error());
        return;
    }
    window_process::Handlers handlers;
    handlers.on_event = [notice](const window_protocol::Event& event) {
        if (event.kind == window_protocol::Event::Kind::no_display)
            say_on_stderr(notice, "cannot open the display (neither DISPLAY nor WAYLAND_DISPLAY works)");
    };
    handlers.on_another_build = [notice, path = program.value()] {
        say_on_stderr(notice, path + " belongs to another build than this shell");
    };
    auto process = window_process::start(program.value(), window_environment({}), std::move(handlers));
    if (!process) {
        say_on_stderr(notice, process.error());
        return;
    }
    window_protocol::Request dialog{.kind = window_protocol::Request::Kind::dialog};
    dialog.title = notice.title;
    dialog.text = notice.text;
    window_process::send(*process.value(), dialog);
}

void on_notified(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Notice> notice(static_cast<Notice*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    if (reply)
        g_variant_unref(reply);
    else
        show_dialog(*notice);
}
}  // namespace

// Returns before the window process has answered: one of another build, or
// one that cannot open the display, is seen later, when it says so.
Result<NativeWindow*> create_window(Native& native, const WindowSpec& options, WindowEventSink on_event) {
    auto window = std::make_unique<NativeWindow>();
    window->native = &native;
    window->options = options;
    window->on_event = std::move(on_event);
    window->shown = true;
    if (Status started = start_window_process(*window); !started) return Error{started.error()};
    native.windows.push_back(std::move(window));
    return native.windows.back().get();
}

// A window whose process has ended, or was let go, gets a new one.
void show(NativeWindow& window) {
    window.shown = true;
    if (window.process)
        send(window, {.kind = window_protocol::Request::Kind::show});
    else
        (void)start_window_process(window);
}

void focus(NativeWindow& window) {
    if (!window.process) return;
    send(window, {.kind = window_protocol::Request::Kind::focus, .text = std::exchange(window.native->startup_id, {})});
}

void hide(NativeWindow& window) {
    window.shown = false;
    send(window, {.kind = window_protocol::Request::Kind::hide});
}

void navigate(NativeWindow& window, const std::string& url) {
    window.options.url = url;
    window.options.standby_first = false;
    window.served = false;
    send(window, {.kind = window_protocol::Request::Kind::navigate, .text = url});
    window.navigated_at = window.requests_sent;
}

void run_script(NativeWindow& window, const std::string& script) {
    send(window, {.kind = window_protocol::Request::Kind::run_script, .text = script});
}

void set_standby_page(NativeWindow& window, const std::string& html) {
    window.options.standby_html = html;
    send(window, {.kind = window_protocol::Request::Kind::set_standby_page, .text = html});
}

bool served(NativeWindow& window) { return window.served; }

bool playing_audio(NativeWindow& window) { return window.playing_audio; }

void release(NativeWindow& window) {
    window.released = true;
    window.served = false;
    window.playing_audio = false;
    if (window.process) window_process::let_go(*std::exchange(window.process, nullptr));
}

void show_notice(Native& native, const std::string& title, const std::string& text) {
    post(native, [&native, title, text] {
        auto notice = std::make_unique<Notice>(Notice{&native, title, text});
        GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        if (!bus) {
            show_dialog(*notice);
            return;
        }
        GVariant* parameters = g_variant_new("(susssasa{sv}i)", g_get_application_name(), 0u, g_get_prgname(),
                                             notice->title.c_str(), notice->text.c_str(), nullptr, nullptr, -1);
        g_dbus_connection_call(bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "Notify", parameters, G_VARIANT_TYPE("(u)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notified, notice.release());
    });
}
}  // namespace quillon::desktop::backend
