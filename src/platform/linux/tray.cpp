// The StatusNotifierItem and its menu (declarations in tray.h). The rest of
// the Linux desktop backend is application.cpp, session.cpp and windows.cpp.
#include "platform/linux/tray.h"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <string_view>
#include <utility>

#include "platform/linux/gobject_ptr.h"

namespace quillon::desktop::sni {

struct Tray {
    // The session bus connection, nullptr when there is none.
    GObjectPtr<GDBusConnection> bus;
    std::string id;
    std::string title;
    std::vector<Icon::Image> images;
    GObjectPtr<DbusmenuServer> menu;
    window_module::HeaderMenu header_menu;
    // The StatusNotifierWatcher's unique name, empty while there is none;
    // the one the item was last registered with; whether that one accepted
    // it; whether it reported a host.
    std::string watcher;
    std::string registered_with;
    bool accepted = false;
    bool host = false;
    // Until settled, whether a host shows the icon may still change to yes:
    // the first seconds after start-up. The answers waiting for it.
    bool settled = false;
    std::vector<std::function<void(bool shown)>> waiting;
};

void TrayDeleter::operator()(Tray* tray) const { delete tray; }

namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/StatusNotifierItem/menu";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
// A watcher that does not answer within this long counts as having no host.
constexpr int watcher_call_timeout_ms = 2000;
// How long a start waits for a tray host to come: at sign-in the panel may
// come up after the shell.
constexpr guint host_grace_seconds = 10;

constexpr const char* item_xml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "<arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface></node>";

std::string take_message(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// ---- The StatusNotifierItem ------------------------------------------------

GVariant* icon_pixmaps(const Tray& tray) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const Icon::Image& image : tray.images) {
        GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.argb.data(), image.argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", image.size, image.size, pixels);
    }
    return g_variant_builder_end(&builder);
}

GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                        gpointer data) {
    const Tray& tray = *static_cast<const Tray*>(data);
    std::string_view property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(tray.id.c_str());
    if (property == "Title") return g_variant_new_string(tray.title.c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconPixmap") return icon_pixmaps(tray);
    if (property == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (property == "Menu") return g_variant_new_object_path(menu_path);
    // No icon name, the item's own pixmaps, the title, no description.
    if (property == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", icon_pixmaps(tray), tray.title.c_str(), "");
    if (property == "IconName" || property == "OverlayIconName" || property == "AttentionIconName")
        return g_variant_new_string("");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

// The item is a menu: hosts open it on every click, and there is nothing
// else to do for a click or a scroll.
void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

constexpr GDBusInterfaceVTable item_vtable = {item_method, item_property, nullptr, {}};

struct MenuEntry {
    Tray* tray;
    std::string id;
};

void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto* entry = static_cast<MenuEntry*>(data);
    entry->tray->header_menu.on_choose(entry->id);
}

void delete_menu_entry(gpointer data, GClosure*) { delete static_cast<MenuEntry*>(data); }

void export_menu(Tray& tray) {
    tray.menu.reset(dbusmenu_server_new(menu_path));
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const MenuItem& item : tray.header_menu.items) {
        DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.label.c_str());
        g_signal_connect_data(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                              new MenuEntry{&tray, item.id}, delete_menu_entry, GConnectFlags{});
        dbusmenu_menuitem_child_append(root, entry);
        g_object_unref(entry);
    }
    dbusmenu_server_set_root(tray.menu.get(), root);
    g_object_unref(root);
}

// ---- The StatusNotifierWatcher ---------------------------------------------

bool host_from_reply(GVariant* reply) {
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return host;
}

void answer_waiting(Tray& tray) {
    bool is_shown = shown(tray);
    for (auto& answer : std::exchange(tray.waiting, {})) answer(is_shown);
}

// Called whenever the host or the registration changes.
void on_shown_changed(Tray& tray) {
    if (tray.settled || !shown(tray)) return;
    tray.settled = true;
    answer_waiting(tray);
}

gboolean on_host_grace_over(gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    tray->settled = true;
    answer_waiting(*tray);
    return G_SOURCE_REMOVE;
}

GVariant* host_property_query() { return g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"); }

// An answer from a watcher counts only while that one is still the watcher.
struct Asked {
    Tray* tray;
    std::string watcher;
};

void on_host_answer(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
    bool host = host_from_reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr));
    if (asked->tray->watcher != asked->watcher) return;
    asked->tray->host = host;
    on_shown_changed(*asked->tray);
}

// A refused or unanswered registration shows nothing, whatever the watcher
// says of its hosts.
void on_registration_answer(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    if (reply) g_variant_unref(reply);
    if (asked->tray->registered_with != asked->watcher) return;
    asked->tray->accepted = reply != nullptr;
    on_shown_changed(*asked->tray);
}

GVariant* registration() { return g_variant_new("(s)", item_path); }

// Once per owner of the watcher's name: a restarted panel knows nothing of
// the items the last one showed. The watcher takes the sender for the
// item's bus name.
void register_item(Tray& tray) {
    if (tray.watcher.empty() || tray.registered_with == tray.watcher) return;
    tray.registered_with = tray.watcher;
    tray.accepted = false;
    g_dbus_connection_call(tray.bus.get(), tray.watcher.c_str(), watcher_path, watcher_name,
                           "RegisterStatusNotifierItem", registration(), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           watcher_call_timeout_ms, nullptr, on_registration_answer, new Asked{&tray, tray.watcher});
}

void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    if (tray->watcher == owner) return;
    tray->watcher = owner;
    tray->host = false;
    register_item(*tray);
    g_dbus_connection_call(bus, owner, watcher_path, "org.freedesktop.DBus.Properties", "Get", host_property_query(),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, watcher_call_timeout_ms, nullptr,
                           on_host_answer, new Asked{tray, owner});
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    tray->watcher.clear();
    tray->registered_with.clear();
    tray->accepted = false;
    tray->host = false;
}

void on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                    gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    tray->host = g_strcmp0(signal, "StatusNotifierHostRegistered") == 0;
    on_shown_changed(*tray);
}

// Whether a host shows the icon is known before this returns, so that a
// window opened at once knows whether to carry the menu.
void watch_watcher(Tray& tray) {
    GDBusConnection* bus = tray.bus.get();
    tray.watcher = name_owner(bus, watcher_name);
    if (!tray.watcher.empty()) {
        tray.host =
            host_from_reply(call_sync(bus, tray.watcher.c_str(), watcher_path, "org.freedesktop.DBus.Properties", "Get",
                                      host_property_query(), G_VARIANT_TYPE("(v)"), watcher_call_timeout_ms));
        tray.registered_with = tray.watcher;
        GVariant* reply = call_sync(bus, tray.watcher.c_str(), watcher_path, watcher_name, "RegisterStatusNotifierItem",
                                    registration(), nullptr, watcher_call_timeout_ms);
        tray.accepted = reply != nullptr;
        if (reply) g_variant_unref(reply);
    }
    g_bus_watch_name_on_connection(bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                   on_watcher_vanished, &tray, nullptr);
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
        g_dbus_connection_signal_subscribe(bus, watcher_name, watcher_name, signal, watcher_path, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_host_signal, &tray, nullptr);
    }
}

}  // namespace

GVariant* call_sync(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                    const char* method, GVariant* parameters, const GVariantType* reply_type, int timeout_ms) {
    return g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters, reply_type,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, nullptr);
}

std::string name_owner(GDBusConnection* bus, const char* name) {
    GVariant* reply = call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), -1);
    if (!reply) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string text = owner;
    g_variant_unref(reply);
    return text;
}

Result<TrayPtr> add_item(const std::string& id, const TraySpec& options,
                         std::function<void(const std::string& id)> on_menu_event) {
    TrayPtr tray(new Tray);
    tray->id = id;
    tray->title = options.tooltip;
    tray->images = options.icon->images;
    tray->header_menu = {options.menu, std::move(on_menu_event)};
    tray->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    // Without a session bus no host can show the icon: the menu goes into
    // the windows' header bars.
    if (!tray->bus) {
        tray->settled = true;
        return tray;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(item_xml, nullptr);
    GError* error = nullptr;
    guint object = g_dbus_connection_register_object(tray->bus.get(), item_path,
                                                     g_dbus_node_info_lookup_interface(node, item_interface),
                                                     &item_vtable, tray.get(), nullptr, &error);
    g_dbus_node_info_unref(node);
    if (object == 0) return Error{"the status notifier item could not be made: " + take_message(error)};
    export_menu(*tray);
    watch_watcher(*tray);
    tray->settled = shown(*tray);
    if (!tray->settled) g_timeout_add_seconds(host_grace_seconds, on_host_grace_over, tray.get());
    return tray;
}

bool shown(const Tray& tray) { return !tray.watcher.empty() && tray.accepted && tray.host; }

void when_settled(Tray& tray, std::function<void(bool shown)> answer) {
    if (tray.settled)
        answer(shown(tray));
    else
        tray.waiting.push_back(std::move(answer));
}

const window_module::HeaderMenu& header_menu(const Tray& tray) { return tray.header_menu; }

}  // namespace quillon::desktop::sni
