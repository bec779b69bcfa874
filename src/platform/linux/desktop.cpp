// The Linux desktop backend: GIO's GApplication for one shell per session,
// the GLib main loop and the watch on the end of the session. The tray is
// apart in linux/tray.cpp. Windows and dialogs are GTK 3 and WebKitGTK in a
// window process (window_module.h), started when one is needed: the shell
// never maps a toolkit, web engine or GL stack.
#include <X11/Xlib.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>
// Xlib's macro would hide quillon::Status.
#undef Status

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "platform/desktop_backend.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/os.h"
#include "platform/linux/tray.h"
#include "platform/linux/window_module.h"
#include "platform/linux/window_process.h"

namespace quillon::desktop {

namespace backend {

// A GSource watching the Wayland connection for its end (see watch_session).
struct CompositorWatch {
    GSource source;
    Native* native;
    int fd;
    gpointer tag;
};

// A window as the shell knows it; its toolkit window lives in a window
// process while `process` is set. What was asked meanwhile is kept here for
// the next process.
struct NativeWindow {
    Native* native = nullptr;
    // Its address follows navigations and its standby page every change.
    WindowSpec spec;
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

namespace {

constexpr const char* icon_prefix = "/app/quillon/shell/icons/";
// Raw images for the tray; panels pick the size nearest theirs.
constexpr int tray_icon_sizes[] = {16, 24, 32, 48, 64};
// The actions a later start or the desktop may ask for
// (org.freedesktop.Application ActivateAction); Activate means "open".
constexpr const char* remote_actions[] = {"open", "quit"};

// Only one application per process: the X11 connection-loss handler finds
// it here.
Native* display_owner = nullptr;

std::string take_message(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

std::shared_ptr<const Icon> load_icon() {
    auto icon = std::make_shared<Icon>();
    for (int size : tray_icon_sizes) {
        std::string path = std::string(icon_prefix) + std::to_string(size) + "x" + std::to_string(size) + ".rgba";
        GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        if (!bytes) return nullptr;
        gsize length = 0;
        const auto* rgba = static_cast<const guint8*>(g_bytes_get_data(bytes, &length));
        Icon::Image image{size, std::vector<guint8>(length)};
        for (gsize i = 0; i + 3 < length; i += 4) {
            image.argb[i] = rgba[i + 3];
            image.argb[i + 1] = rgba[i];
            image.argb[i + 2] = rgba[i + 1];
            image.argb[i + 3] = rgba[i + 2];
        }
        g_bytes_unref(bytes);
        if (length != static_cast<gsize>(size) * size * 4) return nullptr;
        icon->images.push_back(std::move(image));
    }
    return icon;
}

// GApplication's object path: the identifier with '.' as '/' ("-" as "_").
std::string object_path_of(std::string_view identifier) {
    std::string path = "/";
    for (char c : identifier) path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

void on_remote_action(GSimpleAction* action, GVariant*, gpointer data) {
    static_cast<Native*>(data)->hooks.remote_action(g_action_get_name(G_ACTION(action)));
}

void on_activate(GApplication*, gpointer data) { static_cast<Native*>(data)->hooks.remote_action("open"); }

// ---- Startup ids between starts ----------------------------------------------

// GApplication carrying the startup id (X11) or activation token (Wayland)
// of a later start to the running shell, whose window takes the foreground
// with it: window managers refuse the focus to a request without one.
struct ShellApplication {
    GApplication parent;
};

struct ShellApplicationClass {
    GApplicationClass parent_class;
};

G_DEFINE_TYPE(ShellApplication, shell_application, G_TYPE_APPLICATION)

constexpr const char* native_key = "quillon-native";

// The later start's side.
void shell_application_add_platform_data(GApplication* application, GVariantBuilder* builder) {
    G_APPLICATION_CLASS(shell_application_parent_class)->add_platform_data(application, builder);
    for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        g_variant_builder_add(builder, "{sv}", "desktop-startup-id", g_variant_new_string(value));
        g_variant_builder_add(builder, "{sv}", "activation-token", g_variant_new_string(value));
        break;
    }
}

// The running shell's side, before the request's signal.
void shell_application_before_emit(GApplication* application, GVariant* platform_data) {
    G_APPLICATION_CLASS(shell_application_parent_class)->before_emit(application, platform_data);
    auto* native = static_cast<Native*>(g_object_get_data(G_OBJECT(application), native_key));
    const char* id = nullptr;
    if (native && (g_variant_lookup(platform_data, "activation-token", "&s", &id) ||
                   g_variant_lookup(platform_data, "desktop-startup-id", "&s", &id)))
        native->startup_id = id;
}

void shell_application_init(ShellApplication*) {}

void shell_application_class_init(ShellApplicationClass* type) {
    GApplicationClass* application = G_APPLICATION_CLASS(type);
    application->add_platform_data = shell_application_add_platform_data;
    application->before_emit = shell_application_before_emit;
}

gboolean run_ready(gpointer data) {
    static_cast<Native*>(data)->hooks.ready();
    return G_SOURCE_REMOVE;
}

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

gboolean on_stop_signal(gpointer data) {
    quit(*static_cast<Native*>(data), 0);
    return G_SOURCE_CONTINUE;
}

// ---- The end of the session ------------------------------------------------

// The session is over: nothing may outlive it.
[[noreturn]] void end_with_session(Native& native) {
    native.hooks.session_ending();
    window_process::end_all();
    _exit(0);
}

// Xlib ends the process when this returns; it must not.
int on_display_lost(Display*) { end_with_session(*display_owner); }

// The end of the shell's own Wayland connection. Ready in its prepare step
// already when the connection has hung up, and in its check step when the
// poll says so.
bool hung_up(int fd) {
    pollfd connection{fd, 0, 0};
    return ::poll(&connection, 1, 0) > 0 && (connection.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

gboolean compositor_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return hung_up(reinterpret_cast<CompositorWatch*>(source)->fd);
}

gboolean compositor_check(GSource* source) {
    return g_source_query_unix_fd(source, reinterpret_cast<CompositorWatch*>(source)->tag) != 0;
}

gboolean compositor_dispatch(GSource* source, GSourceFunc, gpointer) {
    end_with_session(*reinterpret_cast<CompositorWatch*>(source)->native);
}

GSourceFuncs compositor_watch_funcs = {
    compositor_prepare, compositor_check, compositor_dispatch, nullptr, nullptr, nullptr};

// Nothing is asked of the connection, so what arrives is the server's end
// (or the odd event, dropped); Xlib reports the end to on_display_lost.
gboolean on_x11_readable(gint, GIOCondition, gpointer data) {
    Display* display = static_cast<Native*>(data)->x11;
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
    }
    return G_SOURCE_CONTINUE;
}

// A connection of the shell's own, as GDK would choose it: Wayland when the
// session names a compositor, else X11.
bool open_display(Native& native) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) native.wayland = wl_display_connect(nullptr);
    if (!native.wayland) native.x11 = XOpenDisplay(nullptr);
    return native.wayland || native.x11;
}

void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) { quit(*static_cast<Native*>(data), 0); }

// Ends the shell with its session: its display connection is lost (Xlib's
// I/O error handler; the compositor's socket hangs up) or the session bus
// goes away. Window processes need no watch of their own: GDK ends one whose
// display has gone, and the shell ends with its session anyway.
void watch_session(Native& native) {
    display_owner = &native;
    XSetIOErrorHandler(on_display_lost);
    if (native.x11) {
        g_unix_fd_add_full(G_PRIORITY_HIGH, ConnectionNumber(native.x11),
                           static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR | G_IO_IN), on_x11_readable, &native, nullptr);
    } else {
        GSource* source = g_source_new(&compositor_watch_funcs, sizeof(CompositorWatch));
        auto* watch = reinterpret_cast<CompositorWatch*>(source);
        watch->native = &native;
        watch->fd = wl_display_get_fd(native.wayland);
        watch->tag = g_source_add_unix_fd(source, watch->fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
        g_source_set_priority(source, G_PRIORITY_HIGH);
        g_source_attach(source, nullptr);
    }
    if (GDBusConnection* bus = g_application_get_dbus_connection(native.application.get())) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), &native);
    }
}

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

// Whether `program` is another file than the one this process runs.
bool another_program(const std::filesystem::path& program) {
    struct stat running {};
    struct stat installed {};
    return ::stat("/proc/self/exe", &running) == 0 && ::stat(program.c_str(), &installed) == 0 &&
           (running.st_dev != installed.st_dev || running.st_ino != installed.st_ino);
}

// The install folder holds another build than the one running (an upgrade
// replaced it under a shell that sat in the tray): the shell stops its home
// base, gives up its name on the bus and becomes the installed one, which
// starts with its window shown. Returns only when that cannot be done.
void become_installed_shell(Native& native) {
    // /proc/self/exe names the replaced file, deleted, in the same folder.
    auto dir = os::executable_dir();
    if (!dir) return;
    std::filesystem::path program = *dir / "quillon";
    // Not a replaced install but a broken one: this shell is what is there.
    if (!another_program(program)) return;
    native.hooks.session_ending();
    window_process::end_all();
    if (GDBusConnection* bus = g_application_get_dbus_connection(native.application.get())) {
        GVariant* released =
            sni::call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", native.identifier.c_str()), G_VARIANT_TYPE("(u)"), -1);
        if (released) g_variant_unref(released);
    }
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    ::execv(path.c_str(), argv);
    std::fprintf(stderr, "%s: cannot start %s: %s\n", g_get_application_name(), path.c_str(), std::strerror(errno));
    quit(native, 1);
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
    create.window = window.spec;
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

Result<std::shared_ptr<Native>> start(const app::Description& description) {
    // An ignored SIGCHLD, inherited from whoever started the shell, would
    // have the kernel reap its children: their exits unseen, their pids free
    // for other programs.
    std::signal(SIGCHLD, SIG_DFL);
    // The program name is the X11 window class and the Wayland app id, which
    // desktops match against app.quillon.shell.desktop.
    g_set_prgname(std::string(description.identifier).c_str());
    g_set_application_name(std::string(description.product_name).c_str());

    auto native = std::make_shared<Native>();
    native->identifier = description.identifier;
    // A second start hands over without a display.
    native->application.reset(
        G_APPLICATION(g_object_new(shell_application_get_type(), "application-id", native->identifier.c_str(), "flags",
                                   G_APPLICATION_DEFAULT_FLAGS, nullptr)));
    g_object_set_data(G_OBJECT(native->application.get()), native_key, native.get());
    for (const char* name : remote_actions) {
        GSimpleAction* action = g_simple_action_new(name, nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(on_remote_action), native.get());
        g_action_map_add_action(G_ACTION_MAP(native->application.get()), G_ACTION(action));
        g_object_unref(action);
    }
    g_signal_connect(native->application.get(), "activate", G_CALLBACK(on_activate), native.get());
    GError* error = nullptr;
    if (!g_application_register(native->application.get(), nullptr, &error)) {
        std::fprintf(stderr, "%s: not claimed for this session (%s); a later start will run beside this one\n",
                     std::string(description.product_name).c_str(), take_message(error).c_str());
    } else if (g_application_get_is_remote(native->application.get())) {
        native->runs_elsewhere = true;
        return native;
    } else if (!g_application_get_dbus_connection(native->application.get())) {
        std::fprintf(stderr, "%s: no D-Bus session bus; a later start will run beside this one, with no tray icon\n",
                     std::string(description.product_name).c_str());
    }

    // For the first window, and for no other program the shell starts.
    for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
        const char* value = std::getenv(name);
        if (value && *value && native->startup_id.empty()) native->startup_id = value;
        ::unsetenv(name);
    }
    if (!open_display(*native)) return Error{"cannot open the display (neither DISPLAY nor WAYLAND_DISPLAY works)"};
    native->ui_thread = std::this_thread::get_id();
    native->icon = load_icon();
    return native;
}

bool runs_elsewhere(const Native& native) { return native.runs_elsewhere; }

void hand_over(Native& native, const std::string& action) {
    GApplication* application = native.application.get();
    if (action == "open")
        g_application_activate(application);
    else if (!action.empty())
        g_action_group_activate_action(G_ACTION_GROUP(application), action.c_str(), nullptr);
    // The calls are on their way only once written out.
    if (GDBusConnection* bus = g_application_get_dbus_connection(application))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

// Linux: without a session bus a shell may run all the same (it says so at
// its start), out of reach: that is no "none ran".
Result<bool> quit_running(const app::Description& description, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return Error{"no session bus: cannot reach a running " + std::string(description.product_name)};
    std::string identifier(description.identifier);
    std::string owner = sni::name_owner(bus.get(), identifier.c_str());
    if (owner.empty()) return true;

    // Answered once the quit action has stopped the home base.
    GVariant* no_parameters = g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0);
    GVariant* no_platform_data = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    auto left_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
    };
    GVariant* reply = sni::call_sync(
        bus.get(), owner.c_str(), object_path_of(identifier).c_str(), "org.freedesktop.Application", "ActivateAction",
        g_variant_new("(s@av@a{sv})", "quit", no_parameters, no_platform_data), nullptr, left_ms());
    if (reply) g_variant_unref(reply);

    // Its connection closes when its process ends.
    for (;;) {
        GVariant* has_owner =
            sni::call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", owner.c_str()), G_VARIANT_TYPE("(b)"), left_ms());
        if (!has_owner) return false;
        gboolean running = FALSE;
        g_variant_get(has_owner, "(b)", &running);
        g_variant_unref(has_owner);
        if (!running) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int run_loop(Native& native, const LoopHooks& hooks) {
    native.hooks = hooks;
    native.loop = g_main_loop_new(nullptr, FALSE);
    // Ending the loop runs the exit hook, so no home base outlives the shell.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(signal_number, on_stop_signal, &native);
    watch_session(native);
    g_idle_add_full(G_PRIORITY_DEFAULT, run_ready, &native, nullptr);
    g_main_loop_run(native.loop);
    window_process::end_all();
    // Sends what is still queued, such as the reply to the menu click that
    // asked to quit, before the process goes.
    if (GDBusConnection* bus = g_application_get_dbus_connection(native.application.get()))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return native.exit_code;
}

void quit(Native& native, int code) {
    native.exit_code = code;
    if (native.loop) g_main_loop_quit(native.loop);
}

void post(Native&, std::function<void()> work) {
    // Default priority, above redraws' idle level, keeps requests in order and
    // prompt while pages animate.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), delete_posted);
}

bool on_ui_thread(const Native& native) { return std::this_thread::get_id() == native.ui_thread; }

void post_after(Native&, std::chrono::milliseconds delay, std::function<void()> work) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_posted,
                       new std::function<void()>(std::move(work)), delete_posted);
}

// Returns before the window process has answered: one of another build, or
// one that cannot open the display, is seen later, when it says so.
Result<NativeWindow*> create_window(Native& native, const WindowSpec& options, WindowEventSink on_event) {
    auto window = std::make_unique<NativeWindow>();
    window->native = &native;
    window->spec = options;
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
    window.spec.url = url;
    window.spec.standby_first = false;
    window.served = false;
    send(window, {.kind = window_protocol::Request::Kind::navigate, .text = url});
    window.navigated_at = window.requests_sent;
}

void run_script(NativeWindow& window, const std::string& script) {
    send(window, {.kind = window_protocol::Request::Kind::run_script, .text = script});
}

void set_standby_page(NativeWindow& window, const std::string& html) {
    window.spec.standby_html = html;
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

std::shared_ptr<const Icon> default_window_icon(Native& native) { return native.icon; }

Status add_tray_icon(Native& native, const TraySpec& options,
                     std::function<void(const std::string& id)> on_menu_event) {
    if (native.tray) return Error{"the tray icon already exists"};
    if (!options.icon || options.icon->images.empty()) return Error{"the tray icon has no image"};
    auto tray = sni::add_item(native.identifier, options, std::move(on_menu_event));
    if (!tray) return Error{tray.error()};
    native.tray = std::move(tray.value());
    return Ok{};
}

bool tray_icon_shown(Native& native) { return native.tray && sni::shown(*native.tray); }

void when_tray_settled(Native& native, std::function<void(bool shown)> answer) {
    if (native.tray)
        sni::when_settled(*native.tray, std::move(answer));
    else
        answer(false);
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

}  // namespace backend
}  // namespace quillon::desktop
