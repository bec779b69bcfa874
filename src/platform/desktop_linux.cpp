// The Linux desktop backend: GIO's GApplication for one shell per session,
// the GLib main loop, and the tray as a StatusNotifierItem of the shell's own
// over GDBus, its menu exported by libdbusmenu-glib. Windows and dialogs are
// GTK 3 and WebKitGTK in quillon-window.so, loaded when the first is needed:
// until then the shell maps no toolkit, web engine or GL stack.
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>
#include <wayland-client.h>
// Xlib's macro would hide quillon::Status.
#undef Status

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "platform/desktop_backend.h"
#include "platform/os.h"
#include "platform/window_module.h"

namespace quillon::desktop {

namespace {
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
}  // namespace

// The application icon compiled into the binary (GResource) as raw pixels,
// smallest first: square ARGB32 images in network byte order, as
// StatusNotifierItem's IconPixmap carries them.
struct Icon {
    struct Image {
        int size = 0;
        std::vector<guint8> argb;
    };
    std::vector<Image> images;
};

namespace backend {

struct NativeWindow {
    const window_module::Calls* calls = nullptr;
    window_module::Window* window = nullptr;
};

struct Tray {
    // The session bus connection, nullptr when there is none.
    GObjectPtr<GDBusConnection> bus;
    std::string id;
    std::string title;
    std::vector<Icon::Image> images;
    GObjectPtr<DbusmenuServer> menu;
    // The menu as windows carry it when no tray shows the icon.
    window_module::HeaderMenu header_menu;
    // The StatusNotifierWatcher's unique name, empty while there is none;
    // the one the item was last registered with; whether it reported a host.
    std::string watcher;
    std::string registered_with;
    bool host = false;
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
    const window_module::Calls* window_calls = nullptr;
    std::vector<std::unique_ptr<NativeWindow>> windows;
    std::unique_ptr<Tray> tray;
};

namespace {

constexpr const char* icon_prefix = "/app/quillon/shell/icons/";
// Raw images for the tray; panels pick the size nearest theirs.
constexpr int tray_icon_sizes[] = {16, 24, 32, 48, 64};
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/StatusNotifierItem/menu";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
// A watcher that does not answer within this long counts as having no host.
constexpr int watcher_call_timeout_ms = 2000;
// The actions a later start or the desktop may ask for
// (org.freedesktop.Application ActivateAction); Activate means "open".
constexpr const char* remote_actions[] = {"open", "quit"};

constexpr const char* item_xml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "<arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface></node>";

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

gboolean on_display_hangup(gint, GIOCondition, gpointer data) { end_with_session(*static_cast<Native*>(data)); }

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
// I/O error handler; the compositor's socket hangs up, seen at high priority
// before GDK would end the process on its own) or the session bus goes away.
void watch_session(Native& native) {
    display_owner = &native;
    XSetIOErrorHandler(on_display_lost);
    auto condition = static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR);
    if (native.x11)
        g_unix_fd_add_full(G_PRIORITY_HIGH, ConnectionNumber(native.x11),
                           static_cast<GIOCondition>(condition | G_IO_IN), on_x11_readable, &native, nullptr);
    else
        g_unix_fd_add_full(G_PRIORITY_HIGH, wl_display_get_fd(native.wayland), condition, on_display_hangup, &native,
                           nullptr);
    if (GDBusConnection* bus = g_application_get_dbus_connection(native.application.get())) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), &native);
    }
}

// ---- The window module -----------------------------------------------------

Result<const window_module::Calls*> window_calls(Native& native) {
    if (native.window_calls) return native.window_calls;
    auto dir = os::executable_dir();
    if (!dir) return Error{"cannot find the shell's own folder"};
    std::string path = (*dir / window_module::file_name).string();
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return Error{std::string("cannot load the window module: ") + dlerror()};
    auto entry = reinterpret_cast<window_module::EntryPoint>(dlsym(module, window_module::entry_point));
    if (!entry) return Error{path + ": no " + window_module::entry_point};
    const window_module::Calls* calls = entry();
    if (!calls->start()) return Error{"cannot open the display (neither DISPLAY nor WAYLAND_DISPLAY works)"};
    // GDK put in its own handler, which would end the process with code 1.
    XSetIOErrorHandler(on_display_lost);
    native.window_calls = calls;
    return calls;
}

// ---- The StatusNotifierItem ------------------------------------------------

GVariant* icon_pixmaps(const Tray& tray) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const Icon::Image& image : tray.images) {
        GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.argb.data(), image.argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", image.size, image.size, pixels);
    }
    return g_variant_builder_end(&builder);
}

GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                        gpointer data) {
    const Tray& tray = *static_cast<const Tray*>(data);
    std::string_view property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(tray.id.c_str());
    if (property == "Title") return g_variant_new_string(tray.title.c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconPixmap") return icon_pixmaps(tray);
    if (property == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (property == "Menu") return g_variant_new_object_path(menu_path);
    if (property == "IconName" || property == "OverlayIconName" || property == "AttentionIconName")
        return g_variant_new_string("");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

// The item is a menu: hosts open it on every click, and there is nothing
// else to do for a click or a scroll.
void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

constexpr GDBusInterfaceVTable item_vtable = {item_method, item_property, nullptr, {}};

struct MenuEntry {
    Tray* tray;
    std::string id;
};

void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto* entry = static_cast<MenuEntry*>(data);
    entry->tray->header_menu.on_choose(entry->id);
}

void delete_menu_entry(gpointer data, GClosure*) { delete static_cast<MenuEntry*>(data); }

void export_menu(Tray& tray) {
    tray.menu.reset(dbusmenu_server_new(menu_path));
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const MenuItem& item : tray.header_menu.items) {
        DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.label.c_str());
        g_signal_connect_data(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                              new MenuEntry{&tray, item.id}, delete_menu_entry, GConnectFlags{});
        dbusmenu_menuitem_child_append(root, entry);
        g_object_unref(entry);
    }
    dbusmenu_server_set_root(tray.menu.get(), root);
    g_object_unref(root);
}

// ---- The StatusNotifierWatcher ---------------------------------------------

GVariant* call_sync(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                    const char* method, GVariant* parameters, const GVariantType* reply_type, int timeout_ms) {
    return g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters, reply_type,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, nullptr);
}

std::string name_owner(GDBusConnection* bus, const char* name) {
    GVariant* reply = call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), -1);
    if (!reply) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string text = owner;
    g_variant_unref(reply);
    return text;
}

bool host_from_reply(GVariant* reply) {
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return host;
}

GVariant* host_property_query() { return g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"); }

void on_host_answer(GObject* bus, GAsyncResult* result, gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    tray->host = host_from_reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr));
}

// Once per owner of the watcher's name: a restarted panel knows nothing of
// the items the last one showed. The watcher takes the sender for the
// item's bus name.
void register_item(Tray& tray) {
    if (tray.watcher.empty() || tray.registered_with == tray.watcher) return;
    tray.registered_with = tray.watcher;
    g_dbus_connection_call(tray.bus.get(), tray.watcher.c_str(), watcher_path, watcher_name,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", item_path), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, watcher_call_timeout_ms, nullptr, nullptr, nullptr);
}

void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    if (tray->watcher == owner) return;
    tray->watcher = owner;
    register_item(*tray);
    g_dbus_connection_call(bus, owner, watcher_path, "org.freedesktop.DBus.Properties", "Get", host_property_query(),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, watcher_call_timeout_ms, nullptr,
                           on_host_answer, tray);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    tray->watcher.clear();
    tray->registered_with.clear();
    tray->host = false;
}

void on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                    gpointer data) {
    static_cast<Tray*>(data)->host = g_strcmp0(signal, "StatusNotifierHostRegistered") == 0;
}

// Whether a host shows the icon is known before this returns: the shell
// decides on it whether a tray-only start opens its window all the same.
void watch_watcher(Tray& tray) {
    GDBusConnection* bus = tray.bus.get();
    tray.watcher = name_owner(bus, watcher_name);
    if (!tray.watcher.empty()) {
        tray.host =
            host_from_reply(call_sync(bus, tray.watcher.c_str(), watcher_path, "org.freedesktop.DBus.Properties", "Get",
                                      host_property_query(), G_VARIANT_TYPE("(v)"), watcher_call_timeout_ms));
        register_item(tray);
    }
    g_bus_watch_name_on_connection(bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                   on_watcher_vanished, &tray, nullptr);
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
        g_dbus_connection_signal_subscribe(bus, watcher_name, watcher_name, signal, watcher_path, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_host_signal, &tray, nullptr);
    }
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

bool quit_running(const app::Description& description, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return true;  // no bus, so no shell this one could reach
    std::string identifier(description.identifier);
    std::string owner = name_owner(bus.get(), identifier.c_str());
    if (owner.empty()) return true;

    // Answered once the quit action has stopped the home base.
    GVariant* no_parameters = g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0);
    GVariant* no_platform_data = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    auto left_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
    };
    GVariant* reply = call_sync(
        bus.get(), owner.c_str(), object_path_of(identifier).c_str(), "org.freedesktop.Application", "ActivateAction",
        g_variant_new("(s@av@a{sv})", "quit", no_parameters, no_platform_data), nullptr, left_ms());
    if (reply) g_variant_unref(reply);

    // Its connection closes when its process ends.
    for (;;) {
        GVariant* has_owner =
            call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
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

Result<NativeWindow*> create_window(Native& native, const WindowSpec& options, CloseRequest on_close) {
    auto calls = window_calls(native);
    if (!calls) {
        // Nothing else would tell that the install is incomplete.
        std::fprintf(stderr, "%s: no window: %s\n", g_get_application_name(), calls.error().c_str());
        return Error{calls.error()};
    }
    const window_module::HeaderMenu* menu =
        native.tray && !tray_icon_shown(native) ? &native.tray->header_menu : nullptr;
    auto window = std::make_unique<NativeWindow>();
    window->calls = calls.value();
    window->window = window->calls->create(options, std::move(on_close), menu);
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

std::shared_ptr<const Icon> default_window_icon(Native& native) { return native.icon; }

Status add_tray_icon(Native& native, const TraySpec& options,
                     std::function<void(const std::string& id)> on_menu_event) {
    if (native.tray) return Error{"the tray icon already exists"};
    if (!options.icon || options.icon->images.empty()) return Error{"the tray icon has no image"};

    auto tray = std::make_unique<Tray>();
    tray->id = native.identifier;
    tray->title = options.tooltip;
    tray->images = options.icon->images;
    tray->header_menu = {options.menu, std::move(on_menu_event)};
    tray->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    // Without a session bus no host can show the icon: the menu goes into
    // the windows' header bars.
    if (!tray->bus) {
        native.tray = std::move(tray);
        return Ok{};
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(item_xml, nullptr);
    GError* error = nullptr;
    guint object = g_dbus_connection_register_object(tray->bus.get(), item_path,
                                                     g_dbus_node_info_lookup_interface(node, item_interface),
                                                     &item_vtable, tray.get(), nullptr, &error);
    g_dbus_node_info_unref(node);
    if (object == 0) return Error{"the status notifier item could not be made: " + take_message(error)};
    export_menu(*tray);
    watch_watcher(*tray);
    native.tray = std::move(tray);
    return Ok{};
}

bool tray_icon_shown(Native& native) { return native.tray && !native.tray->watcher.empty() && native.tray->host; }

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
