// What the files of the window program's GTK half share: the window record
// (web_window.cpp makes and drives it) and the handlers the other files
// attach to its view: where it may go (web_navigation.cpp), its keys
// (window_keys.cpp) and its downloads (web_downloads.cpp).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "platform/linux/window_module.h"

namespace quillon::desktop::window_module {

struct Window {
    std::function<bool(WindowEvent::Kind)> on_event;
    std::function<void()> on_change;
    // Both nullptr once GTK has destroyed the window.
    GtkWidget* window = nullptr;
    WebKitWebView* webview = nullptr;
    // The web address the window is for: its first page or the last
    // navigation's.
    std::string address;
    std::string standby_html;
    bool showing_standby = false;
    // A load of `address` has committed since it began.
    bool served = false;
    // Monotonic time of the last reload after the web process ended, and a
    // reload put off until the interval has passed.
    gint64 last_recovery = 0;
    guint pending_recovery = 0;
};

// Loads the address the window is for, in place of whatever shows.
void load_address(Window& window);

// Connected to the view with the window as data.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data);
gboolean on_foreign_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data);
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer);
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
// Connected to the toplevel with the window as data.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data);
// Connected to the web context.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);

}  // namespace quillon::desktop::window_module
