// The Linux desktop backend's application: GIO's GApplication for one shell
// per session (hand-over, --quit, startup ids between starts), the GLib main
// loop with its posted work and timers, the backend's tray calls over
// tray.cpp, and the upgrade path. The end of the session is session.cpp's;
// windows and notices are windows.cpp's.
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/native.h"
#include "platform/linux/tray.h"
#include "platform/linux/window_process.h"
#include "platform/os.h"

namespace quillon::desktop::backend {

namespace {

constexpr const char* icon_prefix = "/app/quillon/shell/icons/";
// Raw images for the tray; panels pick the size nearest theirs.
constexpr int tray_icon_sizes[] = {16, 24, 32, 48, 64};
// The actions a later start or the desktop may ask for
// (org.freedesktop.Application ActivateAction); Activate means "open".
constexpr const char* remote_actions[] = {"open", "quit"};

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

// Whether `program` is another file than the one this process runs.
bool another_program(const std::filesystem::path& program) {
    struct stat running {};
    struct stat installed {};
    return ::stat("/proc/self/exe", &running) == 0 && ::stat(program.c_str(), &installed) == 0 &&
           (running.st_dev != installed.st_dev || running.st_ino != installed.st_ino);
}

}  // namespace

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

}  // namespace quillon::desktop::backend
