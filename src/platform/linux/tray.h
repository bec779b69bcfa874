// The Linux tray: a StatusNotifierItem of the shell's own over GDBus, its
// menu exported by libdbusmenu-glib, registered with the desktop's
// StatusNotifierWatcher. Part of the Linux desktop backend; everything here
// runs on the UI thread (the GLib main loop's).
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/result.h"
#include "platform/linux/window_module.h"

namespace quillon::desktop {

// The application icon compiled into the binary (GResource) as raw pixels,
// smallest first: square ARGB32 images in network byte order, as
// StatusNotifierItem's IconPixmap carries them.
struct Icon {
    struct Image {
        int size = 0;
        std::vector<guint8> argb;
    };
    std::vector<Image> images;
};

namespace sni {

struct Tray;
struct TrayDeleter {
    void operator()(Tray* tray) const;
};
using TrayPtr = std::unique_ptr<Tray, TrayDeleter>;

// Exports the item `id` with the icon, the title and the menu of `options`,
// and registers it with the watcher, now and whenever the watcher's owner
// changes. Without a session bus the tray exists but nothing can show it.
// Whether a host shows the icon is known before this returns.
Result<TrayPtr> add_item(const std::string& id, const TraySpec& options,
                         std::function<void(const std::string& id)> on_menu_event);

// Whether a StatusNotifierHost shows the item now: a watcher accepted its
// registration and reports a host.
bool shown(const Tray& tray);

// Calls `answer` with whether a host shows the item once that is settled:
// at once when one does, else when one comes, or with false when none came
// within 10 s of add_item (a sign-in may start the shell before the panel).
void when_settled(Tray& tray, std::function<void(bool shown)> answer);

// The menu as windows carry it when no host shows the item.
const window_module::HeaderMenu& header_menu(const Tray& tray);

// A method call that waits up to `timeout_ms` (-1: D-Bus's default) for its
// reply, starting no service; nullptr when none came.
GVariant* call_sync(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                    const char* method, GVariant* parameters, const GVariantType* reply_type, int timeout_ms);

// The unique name that owns `name`, empty when none does.
std::string name_owner(GDBusConnection* bus, const char* name);

}  // namespace sni
}  // namespace quillon::desktop
