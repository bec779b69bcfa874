// Stands in for a window manager, which Xvfb lacks, as far as minimising
// goes: maps windows when they ask, minimises one on the ICCCM request
// (WM_CHANGE_STATE to IconicState, as `xdotool windowminimize` sends), and
// restores one that is asked to be activated (_NET_ACTIVE_WINDOW), as EWMH
// window managers do. Prints "ready" once it manages the screen, then
// "iconified ID" and "activated ID" as it does so. Runs until killed.
// Usage: mini_wm
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>

static Atom wm_state;

static int refuse_second_manager(Display* display, XErrorEvent* error) {
    (void)display;
    if (error->error_code == BadAccess) {
        fprintf(stderr, "mini_wm: another window manager runs\n");
        exit(1);
    }
    return 0;
}

// Windows may go away between a request and the answer.
static int ignore_errors(Display* display, XErrorEvent* error) {
    (void)display;
    (void)error;
    return 0;
}

static void set_wm_state(Display* display, Window window, long state) {
    long data[2] = {state, None};
    XChangeProperty(display, window, wm_state, wm_state, 32, PropModeReplace, (unsigned char*)data, 2);
}

int main(void) {
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "mini_wm: cannot open the display\n");
        return 1;
    }
    Window root = DefaultRootWindow(display);
    XSetErrorHandler(refuse_second_manager);
    XSelectInput(display, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(display, False);
    XSetErrorHandler(ignore_errors);

    wm_state = XInternAtom(display, "WM_STATE", False);
    Atom change_state = XInternAtom(display, "WM_CHANGE_STATE", False);
    Atom active_window = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
    // Toolkits believe a window manager's hints only with this check window.
    Window check_window = XCreateSimpleWindow(display, root, -1, -1, 1, 1, 0, 0, 0);
    XChangeProperty(display, root, check, XA_WINDOW, 32, PropModeReplace, (unsigned char*)&check_window, 1);
    XChangeProperty(display, check_window, check, XA_WINDOW, 32, PropModeReplace, (unsigned char*)&check_window, 1);
    Atom hints[] = {active_window, check};
    XChangeProperty(display, root, supported, XA_ATOM, 32, PropModeReplace, (unsigned char*)hints, 2);
    XSync(display, False);
    printf("ready\n");
    fflush(stdout);

    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapRequest) {
            XMapWindow(display, event.xmaprequest.window);
            set_wm_state(display, event.xmaprequest.window, NormalState);
        } else if (event.type == ConfigureRequest) {
            XConfigureRequestEvent* request = &event.xconfigurerequest;
            XWindowChanges changes = {
                request->x,     request->y,     request->width, request->height, request->border_width,
                request->above, request->detail};
            XConfigureWindow(display, request->window, (unsigned int)request->value_mask, &changes);
        } else if (event.type == ClientMessage) {
            Window window = event.xclient.window;
            if (event.xclient.message_type == change_state && event.xclient.data.l[0] == IconicState) {
                XUnmapWindow(display, window);
                set_wm_state(display, window, IconicState);
                printf("iconified 0x%lx\n", window);
            } else if (event.xclient.message_type == active_window) {
                XMapRaised(display, window);
                set_wm_state(display, window, NormalState);
                XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
                printf("activated 0x%lx\n", window);
            }
            fflush(stdout);
        }
        XFlush(display);
    }
}
