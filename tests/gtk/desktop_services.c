// Stands in for the session services a desktop runs, which the test bus
// lacks: a StatusNotifierWatcher (as a panel or a shell extension provides)
// and, with --notifications, a notification server. Prints "ready" once its
// names are owned, then one line for each thing asked of it:
//   registered SENDER ITEM          RegisterStatusNotifierItem
//   notify SUMMARY<TAB>BODY         Notify
// It yields its names to a later copy (and then ends) so that a test can
// replace the watcher's owner as a restarted panel does.
// Usage: desktop_services [--no-host] [--refuse | --no-answer] [--notifications]
//   --no-host    the watcher reports no StatusNotifierHost
//   --refuse     it answers RegisterStatusNotifierItem with an error
//   --no-answer  it never answers RegisterStatusNotifierItem
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* const introspection =
    "<node>"
    " <interface name='org.kde.StatusNotifierWatcher'>"
    "  <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "  <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "  <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "  <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "  <property name='ProtocolVersion' type='i' access='read'/>"
    "  <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "  <signal name='StatusNotifierHostRegistered'/>"
    " </interface>"
    " <interface name='org.freedesktop.Notifications'>"
    "  <method name='Notify'>"
    "   <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "   <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
    "  </method>"
    "  <method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "  <method name='GetServerInformation'>"
    "   <arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "   <arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "  </method>"
    " </interface>"
    "</node>";

static gboolean has_host = TRUE;
static enum { accept_items, refuse_items, ignore_items } registration = accept_items;
static GPtrArray* items;
static guint notifications_sent;
static int names_wanted;
static int names_owned;

static void method_call(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar* interface,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    (void)path;
    (void)interface;
    (void)data;
    if (strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* item = NULL;
        g_variant_get(parameters, "(&s)", &item);
        if (registration == refuse_items) {
            printf("refused %s %s\n", sender, item);
            fflush(stdout);
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
            return;
        }
        if (registration == ignore_items) {
            printf("ignored %s %s\n", sender, item);
            fflush(stdout);
            // Never answered: the caller's own timeout ends the call.
            return;
        }
        char* entry = g_strdup_printf("%s%s", item[0] == '/' ? sender : "", item);
        g_ptr_array_add(items, entry);
        printf("registered %s %s\n", sender, item);
        fflush(stdout);
        g_dbus_connection_emit_signal(connection, NULL, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", entry), NULL);
        g_dbus_method_invocation_return_value(invocation, NULL);
    } else if (strcmp(method, "RegisterStatusNotifierHost") == 0) {
        g_dbus_method_invocation_return_value(invocation, NULL);
    } else if (strcmp(method, "Notify") == 0) {
        const gchar* summary = NULL;
        const gchar* body = NULL;
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", NULL, NULL, NULL, &summary, &body, NULL, NULL, NULL);
        printf("notify %s\t%s\n", summary, body);
        fflush(stdout);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++notifications_sent));
    } else if (strcmp(method, "GetCapabilities") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(@as ['body'],)"));
    } else {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "desktop_services", "test", "1", "1.2"));
    }
}

static GVariant* get_property(GDBusConnection* connection, const gchar* sender, const gchar* path,
                              const gchar* interface, const gchar* property, GError** error, gpointer data) {
    (void)connection;
    (void)sender;
    (void)path;
    (void)interface;
    (void)error;
    (void)data;
    if (strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(has_host);
    if (strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv((const gchar* const*)items->pdata, (gssize)items->len);
}

static const GDBusInterfaceVTable vtable = {method_call, get_property, NULL, {0}};

static void on_name_acquired(GDBusConnection* connection, const gchar* name, gpointer data) {
    (void)connection;
    (void)name;
    (void)data;
    if (++names_owned == names_wanted) {
        printf("ready\n");
        fflush(stdout);
    }
}

static void on_name_lost(GDBusConnection* connection, const gchar* name, gpointer data) {
    (void)connection;
    (void)data;
    fprintf(stderr, "desktop_services: %s is gone\n", name);
    exit(0);
}

int main(int argc, char** argv) {
    gboolean notifications = FALSE;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--no-host") == 0) {
            has_host = FALSE;
        } else if (strcmp(argv[i], "--refuse") == 0) {
            registration = refuse_items;
        } else if (strcmp(argv[i], "--no-answer") == 0) {
            registration = ignore_items;
        } else if (strcmp(argv[i], "--notifications") == 0) {
            notifications = TRUE;
        } else {
            fprintf(stderr, "usage: desktop_services [--no-host] [--refuse | --no-answer] [--notifications]\n");
            return 2;
        }
    }
    items = g_ptr_array_new_null_terminated(0, g_free, TRUE);

    GError* error = NULL;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (!bus) {
        fprintf(stderr, "desktop_services: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, NULL);
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, NULL, NULL, NULL);
    const gchar* names[] = {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"};
    names_wanted = notifications ? 2 : 1;
    if (notifications)
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[1], &vtable, NULL,
                                          NULL, NULL);
    for (int i = 0; i < names_wanted; ++i) {
        g_bus_own_name_on_connection(bus, names[i],
                                     G_BUS_NAME_OWNER_FLAGS_ALLOW_REPLACEMENT | G_BUS_NAME_OWNER_FLAGS_REPLACE,
                                     on_name_acquired, on_name_lost, NULL, NULL);
    }
    g_main_loop_run(g_main_loop_new(NULL, FALSE));
    return 0;
}
