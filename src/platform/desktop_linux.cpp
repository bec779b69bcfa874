// The Linux desktop backend: GIO's GApplication for one shell per session,
// the GLib main loop and the watch on the end of the session. The tray is
// apart in tray_sni.cpp. Windows and dialogs are GTK 3 and WebKitGTK in
// quillon-window.so, loaded when the first is needed: until then the shell
// maps no toolkit, web engine or GL stack.
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>
// Xlib's macro would hide quillon::Status.
#undef Status

#include <algorithm>
#include <cerrno>
#include <filesystem>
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
#include "platform/window_module.h"

namespace quillon::desktop {

namespace backend {

// A GSource watching Wayland connections for their end (see watch_session).
struct CompositorWatch {
    GSource source;
    Native* native;
    int fds[2];
    gpointer tags[2];
    int count;
};

struct NativeWindow {
    const window_module::Calls* calls = nullptr;
    window_module::Window* window = nullptr;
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
    CompositorWatch* compositor_watch = nullptr;
    std::shared_ptr<const Icon> icon;
    const window_module::Calls* window_calls = nullptr;
    bool module_of_another_build = false;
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

// The session is over: nothing may outlive it, and GTK, once loaded, cannot
// go on.
[[noreturn]] void end_with_session(Native& native) {
    native.hooks.session_ending();
    _exit(0);
}

// Xlib ends the process when this returns; it must not.
int on_display_lost(Display*) { end_with_session(*display_owner); }

// The end of the Wayland connections, the shell's own and, once loaded,
// GDK's. GDK ends the process with code 1 when it reads from or flushes a
// closed connection, which it does in its source's prepare and check steps;
// GLib skips those of a lower-priority source once one of higher priority is
// ready. So this source, at high priority, is ready in its prepare step
// already when a connection has hung up, and in its check step when the poll
// says so: GDK's source then waits, and this one ends the shell first.
bool hung_up(int fd) {
    pollfd connection{fd, 0, 0};
    return ::poll(&connection, 1, 0) > 0 && (connection.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

gboolean compositor_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    auto* watch = reinterpret_cast<CompositorWatch*>(source);
    return std::any_of(watch->fds, watch->fds + watch->count, hung_up);
}

gboolean compositor_check(GSource* source) {
    auto* watch = reinterpret_cast<CompositorWatch*>(source);
    return std::any_of(watch->tags, watch->tags + watch->count,
                       [source](gpointer tag) { return g_source_query_unix_fd(source, tag) != 0; });
}

gboolean compositor_dispatch(GSource* source, GSourceFunc, gpointer) {
    end_with_session(*reinterpret_cast<CompositorWatch*>(source)->native);
}

GSourceFuncs compositor_watch_funcs = {
    compositor_prepare, compositor_check, compositor_dispatch, nullptr, nullptr, nullptr};

void watch_compositor(CompositorWatch& watch, int fd) {
    if (watch.count == 2) return;
    watch.fds[watch.count] = fd;
    watch.tags[watch.count] = g_source_add_unix_fd(&watch.source, fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
    ++watch.count;
}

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

// Ends the shell with its session: the display connection is lost (Xlib's
// I/O error handler; the compositor's sockets hang up, seen before GDK would
// end the process on its own) or the session bus goes away.
void watch_session(Native& native) {
    display_owner = &native;
    XSetIOErrorHandler(on_display_lost);
    if (native.x11) {
        g_unix_fd_add_full(G_PRIORITY_HIGH, ConnectionNumber(native.x11),
                           static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR | G_IO_IN), on_x11_readable, &native, nullptr);
    } else {
        GSource* source = g_source_new(&compositor_watch_funcs, sizeof(CompositorWatch));
        native.compositor_watch = reinterpret_cast<CompositorWatch*>(source);
        native.compositor_watch->native = &native;
        native.compositor_watch->count = 0;
        watch_compositor(*native.compositor_watch, wl_display_get_fd(native.wayland));
        g_source_set_priority(source, G_PRIORITY_HIGH);
        g_source_attach(source, nullptr);
    }
    if (GDBusConnection* bus = g_application_get_dbus_connection(native.application.get())) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), &native);
    }
}

// ---- The window module -----------------------------------------------------

// What an earlier version's WebKit kept in the data directory itself, as its
// default folder followed the program name: the page's storage among them.
constexpr const char* earlier_web_data[] = {"storage",           "localstorage",       "databases",
                                            "mediakeys",         "serviceworkers",     "itp",
                                            "deviceidhashsalts", "hsts-storage.sqlite"};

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

Result<const window_module::Calls*> window_calls(Native& native) {
    if (native.window_calls) return native.window_calls;
    auto dir = os::executable_dir();
    if (!dir) return Error{"cannot find the shell's own folder"};
    std::string path = (*dir / window_module::file_name).string();
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return Error{std::string("cannot load the window module: ") + dlerror()};
    const auto* stamp = static_cast<const char*>(dlsym(module, window_module::build_stamp_symbol));
    if (!stamp || std::strcmp(stamp, window_module::build_stamp) != 0) {
        native.module_of_another_build = true;
        return Error{path + " belongs to another build than this shell"};
    }
    auto entry = reinterpret_cast<window_module::EntryPoint>(dlsym(module, window_module::entry_point));
    if (!entry) return Error{path + ": no " + window_module::entry_point};
    const window_module::Calls* calls = entry();
    window_module::WebFolders folders = web_folders(native);
    move_earlier_web_data(folders.data);
    if (!calls->start(folders)) return Error{"cannot open the display (neither DISPLAY nor WAYLAND_DISPLAY works)"};
    // GDK put in its own handler, which would end the process with code 1.
    XSetIOErrorHandler(on_display_lost);
    if (int fd = calls->wayland_fd(); fd >= 0 && native.compositor_watch)
        watch_compositor(*native.compositor_watch, fd);
    native.window_calls = calls;
    return calls;
}

// ---- Notices ---------------------------------------------------------------

struct Notice {
    Native* native;
    std::string title;
    std::string text;
};

void show_dialog(const Notice& notice) {
    auto calls = window_calls(*notice.native);
    if (calls)
        calls.value()->show_dialog(notice.title, notice.text);
    else
        std::fprintf(stderr, "%s: %s (%s)\n", notice.title.c_str(), notice.text.c_str(), calls.error().c_str());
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
    native->application.reset(g_application_new(native->identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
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

Result<NativeWindow*> create_window(Native& native, const WindowSpec& options, WindowEventSink on_event) {
    auto calls = window_calls(native);
    if (!calls && native.module_of_another_build) become_installed_shell(native);
    if (!calls) {
        // Nothing else would tell that the install is incomplete.
        std::fprintf(stderr, "%s: no window: %s\n", g_get_application_name(), calls.error().c_str());
        return Error{calls.error()};
    }
    const window_module::HeaderMenu* menu =
        native.tray && !tray_icon_shown(native) ? &sni::header_menu(*native.tray) : nullptr;
    auto window = std::make_unique<NativeWindow>();
    window->calls = calls.value();
    window->window = window->calls->create(options, std::move(on_event), menu);
    native.windows.push_back(std::move(window));
    return native.windows.back().get();
}

void show(NativeWindow& window) { window.calls->show(*window.window); }

void focus(NativeWindow& window) { window.calls->focus(*window.window); }

void hide(NativeWindow& window) { window.calls->hide(*window.window); }

void navigate(NativeWindow& window, const std::string& url) { window.calls->navigate(*window.window, url); }

void run_script(NativeWindow& window, const std::string& script) { window.calls->run_script(*window.window, script); }

void set_standby_page(NativeWindow& window, const std::string& html) {
    window.calls->set_standby_page(*window.window, html);
}

bool served(NativeWindow& window) { return window.calls->served(*window.window); }

bool playing_audio(NativeWindow&) { return false; }

void release(NativeWindow&) {}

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
