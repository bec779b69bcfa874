// The window half of the Linux desktop backend: GTK 3 and WebKitGTK, built
// as lib/quillon-window.so beside the shell and loaded with the first window, so
// that a shell living in the tray maps no toolkit, web engine or GL stack.
// Everything here runs on the UI thread (the GLib main loop's).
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
    // A dialog that tells the user something and closes on its button.
    void (*show_dialog)(const std::string& title, const std::string& text);
    void (*set_standby_page)(Window& window, const std::string& html);
    bool (*served)(Window& window);
    // The descriptor of GDK's Wayland connection; -1 on X11.
    int (*wayland_fd)();
};

// Relative to the shell's own folder.
constexpr const char* file_name = "lib/quillon-window.so";
constexpr const char* entry_point = "quillon_window_calls";
// A C string naming the build the module belongs to, "quillon-build-" and
// the build id. Read before anything else: a module of another build is
// never called.
constexpr const char* build_stamp_symbol = "quillon_window_build";
constexpr const char* build_stamp = "quillon-build-" QUILLON_BUILD_ID;
using EntryPoint = const Calls* (*)();

}  // namespace quillon::desktop::window_module
