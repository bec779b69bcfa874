// The keys of the window: reload (F5, Ctrl+R), zoom (Ctrl+plus, minus, 0)
// and Ctrl+W, which closes as the close button does.
#include <array>
#include <cmath>

#include "platform/linux/web_window.h"

namespace quillon::desktop::window_module {

namespace {

// The zoom steps of the common browsers.
constexpr std::array<double, 13> zoom_levels = {0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

void zoom(WebKitWebView* view, int direction) {
    double now = webkit_web_view_get_zoom_level(view);
    double next = direction == 0 ? 1.0 : now;
    if (direction > 0) {
        for (double level : zoom_levels)
            if (level > now + 0.001) {
                next = level;
                break;
            }
    } else if (direction < 0) {
        for (auto level = zoom_levels.rbegin(); level != zoom_levels.rend(); ++level)
            if (*level < now - 0.001) {
                next = *level;
                break;
            }
    }
    if (std::fabs(next - now) > 0.001) webkit_web_view_set_zoom_level(view, next);
}

// In place of the shell's own page, the address is tried again.
void reload(Window& window) {
    if (window.showing_standby)
        load_address(window);
    else
        webkit_web_view_reload(window.webview);
}

}  // namespace

// The keys of an app window, taken before the page sees them. The zoom is
// the view's: it holds across reloads while the window lives.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (!window->webview) return FALSE;
    GdkModifierType held = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
    guint key = gdk_keyval_to_lower(event->keyval);
    if (key == GDK_KEY_F5 && held == 0) {
        reload(*window);
        return TRUE;
    }
    // Shift is let through: Ctrl+plus is Ctrl+Shift+= on many layouts.
    if ((held & ~GDK_SHIFT_MASK) != GDK_CONTROL_MASK) return FALSE;
    switch (key) {
        case GDK_KEY_r:
            reload(*window);
            return TRUE;
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_KP_Add:
            zoom(window->webview, 1);
            return TRUE;
        case GDK_KEY_minus:
        case GDK_KEY_underscore:
        case GDK_KEY_KP_Subtract:
            zoom(window->webview, -1);
            return TRUE;
        case GDK_KEY_0:
        case GDK_KEY_KP_0:
        case GDK_KEY_KP_Insert:
            zoom(window->webview, 0);
            return TRUE;
        case GDK_KEY_w:
            // As the close button: the shell's hook decides.
            gtk_window_close(GTK_WINDOW(window->window));
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace quillon::desktop::window_module
