// The window keeps to mission control: a main-frame navigation that leaves
// the home base's origin is refused, one a person asked for goes to the
// desktop's browser or mail program, no second window opens, and every
// permission a page asks for is refused.
#include <gio/gio.h>

#include "platform/linux/web_window.h"
#include "platform/url.h"

namespace quillon::desktop::window_module {

namespace {

// The window keeps to the origin of the address it is for, and to the
// shell's own page while that shows (loaded as HTML on about:blank).
bool keeps_to(const Window& window, const char* uri) {
    if (!uri) return false;
    if (window.showing_standby && g_strcmp0(uri, "about:blank") == 0) return true;
    return same_origin(window.address, uri);
}

// GIO's default application for the address, as mimeapps.list names it:
// xdg-open is not on every desktop.
void open_on_desktop(const char* uri) { (void)g_app_info_launch_default_for_uri(uri, nullptr, nullptr); }

}  // namespace

// WebKitGTK does not say which frame a navigation action is for. One a person
// started (a click) that leaves the window's origin is refused at once and
// handed to the desktop; one a script or the page started goes on, and the
// main frame's is stopped at its response (or fails: on_foreign_load_failed):
// frames load what they like.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response) || keeps_to(*window, uri))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (keeps_to(*window, uri) || !webkit_navigation_action_is_user_gesture(action)) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (opens_on_desktop(uri, true)) open_on_desktop(uri);
    return TRUE;
}

// A stopped or failed load of another origin leaves the page as it was:
// neither WebKit's error page nor the shell's own takes its place.
gboolean on_foreign_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data) {
    return keeps_to(*static_cast<Window*>(data), uri) ? FALSE : TRUE;
}

// No second window: target="_blank", window.open and "Open Link in New
// Window" get no view, and what a person asked for goes to the desktop.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (opens_on_desktop(uri, webkit_navigation_action_is_user_gesture(action))) open_on_desktop(uri);
    return nullptr;
}

// Camera, microphone, location, notifications, clipboard reading and the
// rest: refused without asking anyone.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

}  // namespace quillon::desktop::window_module
