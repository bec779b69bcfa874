// The Linux desktop backend: GTK 3 and the GLib main loop, WebKitGTK webviews,
// and an Ayatana AppIndicator for the tray (a StatusNotifierItem whose menu is
// exported over D-Bus as a dbusmenu).
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>
// Xlib's macro would hide quillon::Status.
#undef Status

#include <cerrno>
#include <csignal>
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
    // The session bus connection: held so that the indicator's own
    // asynchronous lookup finds it open, and flushed when the loop ends.
    GObjectPtr<GDBusConnection> bus;
    GObjectPtr<AppIndicator> indicator;
    std::function<void(const std::string& id)> on_menu_event;
};

struct Native {
    std::string identifier;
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

gboolean run_ready(gpointer data) {
    (*static_cast<const std::function<void()>*>(data))();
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

}  // namespace

Result<std::shared_ptr<Native>> start(const app::Description& description) {
    // The program name is the X11 window class and the Wayland app id, which
    // desktops match against app.quillon.shell.desktop.
    g_set_prgname(std::string(description.identifier).c_str());
    g_set_application_name(std::string(description.product_name).c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return Error{"cannot open the display (neither DISPLAY nor WAYLAND_DISPLAY works)"};

    auto native = std::make_shared<Native>();
    native->identifier = description.identifier;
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

int run_loop(Native& native, const std::function<void()>& ready) {
    native.loop = g_main_loop_new(nullptr, FALSE);
    // Ending the loop runs the exit hook, so no home base outlives the shell.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(signal_number, on_stop_signal, &native);
    g_idle_add_full(G_PRIORITY_DEFAULT, run_ready, const_cast<std::function<void()>*>(&ready), nullptr);
    g_main_loop_run(native.loop);
    // Sends what is still queued, such as the reply to the menu click that
    // asked to quit, before the process goes.
    if (native.tray) g_dbus_connection_flush_sync(native.tray->bus.get(), nullptr, nullptr);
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
    // Activation comes from a D-Bus menu click, which carries no X event time;
    // the server's current time keeps focus-stealing prevention from turning
    // the request into a mere "is ready" notice.
    GdkWindow* gdk_window = gtk_widget_get_window(window.window);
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
    GError* error = nullptr;
    tray->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!tray->bus) return Error{"no D-Bus session bus for the tray: " + take_message(error)};
    auto icon_dir = write_tray_icon(native.identifier, *options.icon);
    if (!icon_dir) return Error{icon_dir.error()};

    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : options.menu) {
        GtkWidget* menu_item = gtk_menu_item_new_with_label(item.label.c_str());
        g_signal_connect_data(menu_item, "activate", G_CALLBACK(on_menu_item_activate),
                              new MenuEntry{tray.get(), item.id}, delete_menu_entry, GConnectFlags{});
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item);
    }
    gtk_widget_show_all(menu);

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
    native.tray = std::move(tray);
    return Ok{};
}

}  // namespace backend
}  // namespace quillon::desktop
