// The shell's window in GTK 3 with a WebKitGTK webview, and its dialogs: the
// window program's half that knows the toolkit (window_program.cpp serves it
// to the shell). Here the window is made, shown, pointed at its address, given
// the shell's page in place of a failed load and brought back after its web
// process ended; where its pages may go, its keys and its downloads are in
// web_navigation.cpp, window_keys.cpp and web_downloads.cpp.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib's macro would hide quillon::Status.
#undef Status

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/web_window.h"

namespace quillon::desktop::window_module {

namespace {

constexpr gint64 recovery_interval_us = 10 * G_USEC_PER_SEC;

constexpr const char* icon_prefix = "/app/quillon/shell/icons/";
constexpr int icon_sizes[] = {16, 24, 32, 48, 64, 256};

// Windows live as long as the process: closing one only hides it.
std::vector<std::unique_ptr<Window>> windows;

WebFolders web_folders;

// One web context and one set of settings for every window, made with the
// first. The page is one local application: nothing to gain from keeping
// earlier pages in memory, and compositing in software spares the web
// process a GL context (on a display without a GPU, Mesa's LLVM pipeline).
// The engine's files go to folders of its own: by default they would follow
// the program name into the home base's data directory.
WebKitWebContext* web_context() {
    static WebKitWebContext* context = [] {
        WebKitWebsiteDataManager* data =
            webkit_website_data_manager_new("base-data-directory", web_folders.data.c_str(), "base-cache-directory",
                                            web_folders.cache.c_str(), nullptr);
        auto* made = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
        g_object_unref(data);
        webkit_web_context_set_cache_model(made, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        g_signal_connect(made, "download-started", G_CALLBACK(on_download_started), nullptr);
        return made;
    }();
    return context;
}

WebKitSettings* web_settings() {
    static WebKitSettings* settings = [] {
        WebKitSettings* made = webkit_settings_new();
        webkit_settings_set_hardware_acceleration_policy(made, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        webkit_settings_set_enable_page_cache(made, FALSE);
        return made;
    }();
    return settings;
}

bool start(const WebFolders& folders) {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    web_folders = folders;
    // The icons are in the shell's resource bundle, registered process-wide.
    GList* images = nullptr;
    for (int size : icon_sizes) {
        std::string path = std::string(icon_prefix) + std::to_string(size) + "x" + std::to_string(size) + ".png";
        if (GdkPixbuf* image = gdk_pixbuf_new_from_resource(path.c_str(), nullptr))
            images = g_list_append(images, image);
    }
    gtk_window_set_default_icon_list(images);
    g_list_free_full(images, g_object_unref);
    return true;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    return window->on_event && window->on_event(WindowEvent::Kind::close_requested) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->window = nullptr;
    window->webview = nullptr;
}

void changed(Window& window) {
    if (window.on_change) window.on_change();
}

}  // namespace

void load_address(Window& window) {
    window.showing_standby = false;
    window.served = false;
    changed(window);
    webkit_web_view_load_uri(window.webview, window.address.c_str());
}

namespace {

// About:blank as its base: the page reaches nothing and never carries the
// address, whose fragment holds the token.
void show_standby(Window& window) {
    window.showing_standby = true;
    window.served = false;
    changed(window);
    webkit_web_view_load_html(window.webview, window.standby_html.c_str(), nullptr);
}

// In place of WebKit's error page. A load cut short by the next one, or
// turned into a download, is no failure of the address.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        error->domain == WEBKIT_POLICY_ERROR || window->showing_standby)
        return FALSE;
    show_standby(*window);
    if (window->on_event) window->on_event(WindowEvent::Kind::load_failed);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (event != WEBKIT_LOAD_COMMITTED || window->showing_standby) return;
    window->served = true;
    changed(*window);
}

void on_playing_audio(GObject*, GParamSpec*, gpointer data) { changed(*static_cast<Window*>(data)); }

gboolean recover(gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->pending_recovery = 0;
    if (!window->webview) return G_SOURCE_REMOVE;
    window->last_recovery = g_get_monotonic_time();
    load_address(*window);
    return G_SOURCE_REMOVE;
}

// The page's process was killed or crashed and left the view blank. At most
// one reload per interval, so a page that kills its own process cannot loop;
// one that comes sooner waits for the interval's end.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (window->pending_recovery) return;
    gint64 wait_us = window->last_recovery + recovery_interval_us - g_get_monotonic_time();
    if (window->last_recovery == 0 || wait_us <= 0) {
        recover(window);
        return;
    }
    window->pending_recovery = g_timeout_add(static_cast<guint>(wait_us / 1000) + 1, recover, window);
}

struct MenuEntry {
    const HeaderMenu* menu;
    std::string id;
};

void on_menu_item_activate(GtkMenuItem*, gpointer data) {
    auto* entry = static_cast<MenuEntry*>(data);
    entry->menu->on_choose(entry->id);
}

void delete_menu_entry(gpointer data, GClosure*) { delete static_cast<MenuEntry*>(data); }

GtkWidget* build_menu(const HeaderMenu& header_menu) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : header_menu.items) {
        GtkWidget* menu_item = gtk_menu_item_new_with_label(item.label.c_str());
        g_signal_connect_data(menu_item, "activate", G_CALLBACK(on_menu_item_activate),
                              new MenuEntry{&header_menu, item.id}, delete_menu_entry, GConnectFlags{});
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item);
    }
    gtk_widget_show_all(menu);
    return menu;
}

// The tray's menu behind a button in the window's header bar, for a desktop
// that shows no tray icon.
void add_header_bar_menu(GtkWidget* window, const std::string& title, const HeaderMenu& menu) {
    GtkWidget* header = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), title.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
    GtkWidget* button = gtk_menu_button_new();
    gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_widget_set_tooltip_text(button, "Menu");
    atk_object_set_name(gtk_widget_get_accessible(button), "Menu");
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), build_menu(menu));
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header), button);
    gtk_window_set_titlebar(GTK_WINDOW(window), header);
}

void focus(Window& window) {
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

Window* create(const WindowSpec& options, std::function<bool(WindowEvent::Kind)> on_event, const HeaderMenu* menu) {
    auto owned = std::make_unique<Window>();
    Window* native = owned.get();
    native->on_event = std::move(on_event);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.inner.width, options.inner.height);
    if (menu) add_header_bar_menu(window, options.title, *menu);
    // No script message handlers, URI schemes or injected scripts: pages get
    // no way into the shell.
    GtkWidget* webview = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "settings", web_settings(), nullptr));
    gtk_widget_set_size_request(webview, options.min_inner.width, options.min_inner.height);
    gtk_container_add(GTK_CONTAINER(window), webview);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), native);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), native);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), native);
    g_signal_connect(webview, "decide-policy", G_CALLBACK(on_decide_policy), native);
    g_signal_connect(webview, "create", G_CALLBACK(on_create), native);
    g_signal_connect(webview, "permission-request", G_CALLBACK(on_permission_request), native);
    // Before on_load_failed: a foreign load's failure goes no further.
    g_signal_connect(webview, "load-failed", G_CALLBACK(on_foreign_load_failed), native);
    g_signal_connect(webview, "load-failed", G_CALLBACK(on_load_failed), native);
    g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), native);
    g_signal_connect(webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated), native);
    g_signal_connect(webview, "notify::is-playing-audio", G_CALLBACK(on_playing_audio), native);
    native->window = window;
    native->webview = WEBKIT_WEB_VIEW(webview);
    native->address = options.url;
    native->standby_html = options.standby_html;

    if (options.standby_first)
        show_standby(*native);
    else
        load_address(*native);
    gtk_widget_show_all(window);
    focus(*native);
    windows.push_back(std::move(owned));
    return native;
}

void show(Window& window) {
    if (window.window) gtk_widget_show(window.window);
}

void hide(Window& window) {
    if (window.window) gtk_widget_hide(window.window);
}

void navigate(Window& window, const std::string& url) {
    window.address = url;
    if (window.webview) load_address(window);
}

void set_standby_page(Window& window, const std::string& html) {
    if (html == window.standby_html) return;
    window.standby_html = html;
    if (window.webview && window.showing_standby) show_standby(window);
}

bool served(Window& window) { return window.served; }

bool playing_audio(Window& window) { return window.webview && webkit_web_view_is_playing_audio(window.webview); }

void watch(Window& window, std::function<void()> on_change) { window.on_change = std::move(on_change); }

// GTK hands it to the window system at once: X11's _NET_STARTUP_ID and user
// time, Wayland's activation token.
void set_startup_id(Window& window, const std::string& id) {
    if (window.window) gtk_window_set_startup_id(GTK_WINDOW(window.window), id.c_str());
}

// The view first, so that its web process is let go before the program ends.
void destroy(Window& window) {
    window.on_change = nullptr;
    if (window.pending_recovery) g_source_remove(std::exchange(window.pending_recovery, 0));
    if (window.webview) gtk_widget_destroy(GTK_WIDGET(std::exchange(window.webview, nullptr)));
    if (window.window) gtk_widget_destroy(window.window);
}

void run_script(Window& window, const std::string& script) {
    if (!window.webview) return;
    webkit_web_view_evaluate_javascript(window.webview, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void on_dialog_response(GtkDialog* dialog, gint, gpointer data) {
    std::function<void()> closed = *static_cast<std::function<void()>*>(data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (closed) closed();
}

void delete_closed(gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }

void show_dialog(const std::string& title, const std::string& text, std::function<void()> closed) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_dialog_response),
                          new std::function<void()>(std::move(closed)), delete_closed, GConnectFlags{});
    gtk_widget_show(dialog);
}

constexpr Calls calls = {start,       create,           show,   focus,         hide,  navigate,       run_script,
                         show_dialog, set_standby_page, served, playing_audio, watch, set_startup_id, destroy};

}  // namespace

const Calls& window_calls() { return calls; }

}  // namespace quillon::desktop::window_module
