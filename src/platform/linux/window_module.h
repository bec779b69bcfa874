// The window half of the Linux desktop: GTK 3 and WebKitGTK (web_window.h)
// in a program of its own, lib/quillon-window beside the shell, which the
// shell starts when it needs a window or a dialog and drives over a socket
// (window_protocol.h). The shell never maps the toolkit, the web engine or
// the GL stack, and a window process that ends gives their memory back.
// Everything here runs on the window program's UI thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "build_id.h"
#include "platform/desktop.h"

namespace quillon::desktop::window_module {

struct Window;

// The tray's menu, for windows that carry it in their header bar.
struct HeaderMenu {
    std::vector<MenuItem> items;
    std::function<void(const std::string& id)> on_choose;
};

// Where the web engine keeps what pages store (their storage, HSTS, media
// keys) and its caches.
struct WebFolders {
    std::string data;
    std::string cache;
};

struct Calls {
    // Opens the display, sets the window icon and the web engine's folders;
    // false when the display cannot be opened.
    bool (*start)(const WebFolders& folders);
    // `on_event` is told of the window's events and answers the user's close
    // request: true vetoes it. `menu` is nullptr, or outlives the window.
    Window* (*create)(const WindowSpec& options, std::function<bool(WindowEvent::Kind)> on_event,
                      const HeaderMenu* menu);
    void (*show)(Window& window);
    void (*focus)(Window& window);
    void (*hide)(Window& window);
    void (*navigate)(Window& window, const std::string& url);
    void (*run_script)(Window& window, const std::string& script);
    // A dialog that tells the user something; `closed` runs when its button
    // or the window manager closes it.
    void (*show_dialog)(const std::string& title, const std::string& text, std::function<void()> closed);
    void (*set_standby_page)(Window& window, const std::string& html);
    bool (*served)(Window& window);
    bool (*playing_audio)(Window& window);
    // `on_change` runs whenever served or playing_audio may have changed.
    void (*watch)(Window& window, std::function<void()> on_change);
    // The startup id (X11) or activation token (Wayland) of a request to come
    // forward, for the next focus.
    void (*set_startup_id)(Window& window, const std::string& id);
    // Destroys the view, then the window; the Window stays, inert.
    void (*destroy)(Window& window);
};

const Calls& window_calls();

// Relative to the shell's own folder.
constexpr const char* program_name = "lib/quillon-window";
// The window program's hello: "quillon-build-" and the build id, the same in
// both programs of one build (an upgrade may put a window program of another
// build beside a shell that runs on).
constexpr const char* build_stamp = "quillon-build-" QUILLON_BUILD_ID;

}  // namespace quillon::desktop::window_module
