// The end of the Linux session for the shell: its own display connection
// (X11 or Wayland) and its session bus, watched so that nothing outlives the
// session. The loop and the windows are application.cpp's and windows.cpp's.
#include <X11/Xlib.h>
#include <glib-unix.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>
// Xlib's macro would hide quillon::Status.
#undef Status

#include <cstdlib>

#include "platform/linux/native.h"
#include "platform/linux/window_process.h"

namespace quillon::desktop::backend {

// A GSource watching the Wayland connection for its end (see watch_session).
struct CompositorWatch {
    GSource source;
    Native* native;
    int fd;
    gpointer tag;
};

namespace {

// Only one application per process: the X11 connection-loss handler finds
// it here.
Native* display_owner = nullptr;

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

}  // namespace

// A connection of the shell's own, as GDK would choose it: Wayland when the
// session names a compositor, else X11.
bool open_display(Native& native) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) native.wayland = wl_display_connect(nullptr);
    if (!native.wayland) native.x11 = XOpenDisplay(nullptr);
    return native.wayland || native.x11;
}

namespace {

void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) { quit(*static_cast<Native*>(data), 0); }

}  // namespace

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

}  // namespace quillon::desktop::backend
