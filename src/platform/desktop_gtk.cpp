// The Linux desktop backend: GIO's GApplication for one shell per session,
// GTK 3 and the GLib main loop, WebKitGTK webviews, and an Ayatana
// AppIndicator for the tray (a StatusNotifierItem whose menu is exported
// over D-Bus as a dbusmenu).
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
// Xlib's macro would hide quillon::Status.
#undef Status

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "platform/desktop_backend.h"

namespace quillon::desktop {

namespace {
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
}  // namespace

// The application icon compiled into the binary (GResource), smallest first.
struct Icon {
    std::vector<GObjectPtr<GdkPixbuf>> images;
};

namespace backend {

struct NativeWindow {
    CloseRequest on_close;
    // Both nullptr once GTK has destroyed the window.
    GtkWidget* window = nullptr;
    WebKitWebView* webview = nullptr;
};

struct Tray {
    // The session bus connection, nullptr when there is none: held so that
    // the indicator's own asynchronous lookup finds it open, and flushed
    // when the loop ends.
    GObjectPtr<GDBusConnection> bus;
    GObjectPtr<AppIndicator> indicator;
    std::string item_path;
    std::vector<MenuItem> menu;
    std::function<void(const std::string& id)> on_menu_event;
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
    std::shared_ptr<const Icon> icon;
    std::vector<std::unique_ptr<NativeWindow>> windows;
    std::unique_ptr<Tray> tray;
};

namespace {

constexpr const char* resource_prefix = "/app/quillon/shell";
constexpr int icon_sizes[] = {16, 24, 32, 48, 64, 256};
// Status notifier hosts scale the file to the panel; 64 px stays sharp on
// panels of doubled density.
constexpr int tray_icon_size = 64;
constexpr const char* tray_icon_name = "quillon";
// Where the indicator exports its item, after its id with every character
// other than a letter, digit or '_' made '_'.
constexpr const char* item_path_prefix = "/org/ayatana/NotificationItem/";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
// A watcher that does not answer within this long counts as having no host.
constexpr int watcher_call_timeout_ms = 2000;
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
    for (int size : icon_sizes) {
        std::string path =
            std::string(resource_prefix) + "/icons/" + std::to_string(size) + "x" + std::to_string(size) + ".png";
        GdkPixbuf* image = gdk_pixbuf_new_from_resource(path.c_str(), nullptr);
        if (!image) return nullptr;
        icon->images.emplace_back(image);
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

// The session is over: nothing may outlive it, and GTK cannot go on.
[[noreturn]] void end_with_session(Native& native) {
    native.hooks.session_ending();
    _exit(0);
}

// Xlib ends the process when this returns; it must not.
int on_display_lost(Display*) { end_with_session(*display_owner); }

gboolean on_display_hangup(gint, GIOCondition, gpointer data) { end_with_session(*static_cast<Native*>(data)); }

void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) { quit(*static_cast<Native*>(data), 0); }

// Ends the shell with its session: X11 reports a lost connection through
// Xlib's I/O error handler; on Wayland the compositor's socket hangs up,
// seen here before GDK, which would end the process on its own.
void watch_session(Native& native) {
    GdkDisplay* display = gdk_display_get_default();
    if (GDK_IS_X11_DISPLAY(display)) {
        display_owner = &native;
        XSetIOErrorHandler(on_display_lost);
    } else if (GDK_IS_WAYLAND_DISPLAY(display)) {
        int fd = wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
        g_unix_fd_add_full(G_PRIORITY_HIGH, fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR), on_display_hangup,
                           &native, nullptr);
    }
    if (GDBusConnection* bus = g_application_get_dbus_connection(native.application.get())) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), &native);
    }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    return window->on_close && window->on_close() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<NativeWindow*>(data);
    window->window = nullptr;
    window->webview = nullptr;
}

struct MenuEntry {
    Tray* tray;
    std::string id;
};

void on_menu_item_activate(GtkMenuItem*, gpointer data) {
    auto* entry = static_cast<MenuEntry*>(data);
    entry->tray->on_menu_event(entry->id);
}

void delete_menu_entry(gpointer data, GClosure*) { delete static_cast<MenuEntry*>(data); }

GtkWidget* build_menu(Tray& tray) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : tray.menu) {
        GtkWidget* menu_item = gtk_menu_item_new_with_label(item.label.c_str());
        g_signal_connect_data(menu_item, "activate", G_CALLBACK(on_menu_item_activate), new MenuEntry{&tray, item.id},
                              delete_menu_entry, GConnectFlags{});
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item);
    }
    gtk_widget_show_all(menu);
    return menu;
}

// The tray's menu behind a button in the window's header bar, for a desktop
// that shows no tray icon.
void add_header_bar_menu(GtkWidget* window, const std::string& title, Tray& tray) {
    GtkWidget* header = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), title.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
    GtkWidget* button = gtk_menu_button_new();
    gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_widget_set_tooltip_text(button, "Menu");
    atk_object_set_name(gtk_widget_get_accessible(button), "Menu");
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), build_menu(tray));
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header), button);
    gtk_window_set_titlebar(GTK_WINDOW(window), header);
}

// The indicator names its icon; hosts look the name up in the folder it gives.
// One fixed folder per user, only they can enter, rewritten atomically at each
// start: nothing piles up after a crash, and a second shell writes the same
// bytes.
Result<std::string> write_tray_icon(const std::string& identifier, const Icon& icon) {
    GdkPixbuf* image = icon.images.back().get();
    for (const auto& candidate : icon.images)
        if (gdk_pixbuf_get_width(candidate.get()) == tray_icon_size) image = candidate.get();

    gchar* dir = g_build_filename(g_get_user_runtime_dir(), identifier.c_str(), "tray", nullptr);
    std::string folder = dir;
    g_free(dir);
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
        return Error{"tray icon folder " + folder + ": " + g_strerror(errno)};

    gchar* bytes = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(image, &bytes, &size, "png", &error, nullptr))
        return Error{"tray icon: " + take_message(error)};
    std::string file = folder + "/" + tray_icon_name + ".png";
    gboolean written = g_file_set_contents(file.c_str(), bytes, static_cast<gssize>(size), &error);
    g_free(bytes);
    if (!written) return Error{"tray icon: " + take_message(error)};
    return folder;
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

void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    tray->watcher = owner;
    g_dbus_connection_call(bus, owner, watcher_path, "org.freedesktop.DBus.Properties", "Get", host_property_query(),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, watcher_call_timeout_ms, nullptr,
                           on_host_answer, tray);
    // A new watcher (a panel restarted, an extension switched on) knows
    // nothing of the item; the indicator registers it only with the watcher
    // it found when it was made.
    if (tray->registered_with == owner) return;
    tray->registered_with = owner;
    g_dbus_connection_call(bus, owner, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", tray->item_path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           nullptr, nullptr, nullptr);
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

void watch_watcher(Tray& tray) {
    GDBusConnection* bus = tray.bus.get();
    tray.watcher = name_owner(bus, watcher_name);
    if (!tray.watcher.empty()) {
        // The indicator registers itself with the watcher that is there now.
        tray.registered_with = tray.watcher;
        tray.host =
            host_from_reply(call_sync(bus, tray.watcher.c_str(), watcher_path, "org.freedesktop.DBus.Properties", "Get",
                                      host_property_query(), G_VARIANT_TYPE("(v)"), watcher_call_timeout_ms));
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
    std::string title;
    std::string text;
};

void show_dialog(const Notice& notice) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE, "%s",
                                               notice.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), notice.title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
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
    // GIO alone, no GTK yet: a second start hands over without a display.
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

    if (!gtk_init_check(nullptr, nullptr))
        return Error{"cannot open the display (neither DISPLAY nor WAYLAND_DISPLAY works)"};
    native->ui_thread = std::this_thread::get_id();
    native->icon = load_icon();
    if (native->icon) {
        GList* images = nullptr;
        for (const auto& image : native->icon->images) images = g_list_append(images, image.get());
        gtk_window_set_default_icon_list(images);
        g_list_free(images);
    }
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
    auto owned = std::make_unique<NativeWindow>();
    NativeWindow* native_window = owned.get();
    native_window->on_close = std::move(on_close);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.inner.width, options.inner.height);
    if (native.tray && !tray_icon_shown(native)) add_header_bar_menu(window, options.title, *native.tray);
    // No script message handlers, URI schemes or injected scripts: pages get
    // no way into the shell.
    GtkWidget* webview = webkit_web_view_new();
    gtk_widget_set_size_request(webview, options.min_inner.width, options.min_inner.height);
    gtk_container_add(GTK_CONTAINER(window), webview);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), native_window);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), native_window);
    native_window->window = window;
    native_window->webview = WEBKIT_WEB_VIEW(webview);

    webkit_web_view_load_uri(native_window->webview, options.url.c_str());
    gtk_widget_show_all(window);
    focus(*native_window);
    native.windows.push_back(std::move(owned));
    return native_window;
}

void show(NativeWindow& window) {
    if (window.window) gtk_widget_show(window.window);
}

void focus(NativeWindow& window) {
    if (!window.window) return;
    GdkWindow* gdk_window = gtk_widget_get_window(window.window);
    // As on Windows, a minimised window stays minimised: presenting it would
    // ask the window manager to restore it.
    if (gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED)) return;
    // Activation comes from a D-Bus menu click, which carries no X event time;
    // the server's current time keeps focus-stealing prevention from turning
    // the request into a mere "is ready" notice.
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window))
        gtk_window_present_with_time(GTK_WINDOW(window.window), gdk_x11_get_server_time(gdk_window));
    else
        gtk_window_present(GTK_WINDOW(window.window));
}

void hide(NativeWindow& window) {
    if (window.window) gtk_widget_hide(window.window);
}

void navigate(NativeWindow& window, const std::string& url) {
    if (window.webview) webkit_web_view_load_uri(window.webview, url.c_str());
}

void run_script(NativeWindow& window, const std::string& script) {
    if (!window.webview) return;
    webkit_web_view_evaluate_javascript(window.webview, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

std::shared_ptr<const Icon> default_window_icon(Native& native) { return native.icon; }

Status add_tray_icon(Native& native, const TraySpec& options,
                     std::function<void(const std::string& id)> on_menu_event) {
    if (native.tray) return Error{"the tray icon already exists"};
    if (!options.icon || options.icon->images.empty()) return Error{"the tray icon has no image"};

    auto tray = std::make_unique<Tray>();
    tray->on_menu_event = std::move(on_menu_event);
    tray->menu = options.menu;
    tray->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    // Without a session bus no host can show the icon: the menu goes into
    // the windows' header bars.
    if (!tray->bus) {
        native.tray = std::move(tray);
        return Ok{};
    }
    auto icon_dir = write_tray_icon(native.identifier, *options.icon);
    if (!icon_dir) return Error{icon_dir.error()};

    GtkWidget* menu = build_menu(*tray);
    tray->indicator.reset(app_indicator_new_with_path(native.identifier.c_str(), tray_icon_name,
                                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                      icon_dir.value().c_str()));
    if (!tray->indicator) {
        gtk_widget_destroy(menu);
        return Error{"the status notifier item could not be made"};
    }
    app_indicator_set_title(tray->indicator.get(), options.tooltip.c_str());
    app_indicator_set_menu(tray->indicator.get(), GTK_MENU(menu));
    app_indicator_set_status(tray->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    tray->item_path = item_path_prefix;
    for (char c : native.identifier) tray->item_path += g_ascii_isalnum(c) || c == '_' ? c : '_';
    watch_watcher(*tray);
    native.tray = std::move(tray);
    return Ok{};
}

bool tray_icon_shown(Native& native) { return native.tray && !native.tray->watcher.empty() && native.tray->host; }

void show_notice(Native& native, const std::string& title, const std::string& text) {
    post(native, [title, text] {
        auto notice = std::make_unique<Notice>(Notice{title, text});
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
