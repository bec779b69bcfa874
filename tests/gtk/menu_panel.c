// Stands in for a desktop panel, which Xvfb lacks: draws a strip across the
// top of the screen with a StatusNotifierItem's icon (from its IconPixmap, the
// image nearest the panel's size) at its right end and drops the item's menu
// down from the icon, built from the dbusmenu object on the session bus as
// panels build it. Once the menu is on screen it prints the
// rectangle holding the icon and the menu ("X Y WIDTH HEIGHT"), then each
// entry's label on a line of its own and an empty line, and stays until killed.
// Usage: menu_panel BUS-NAME ITEM-PATH
#include <gtk/gtk.h>
#include <libdbusmenu-gtk/menu.h>
#include <stdio.h>
#include <stdlib.h>

enum { PANEL_HEIGHT = 32, ICON_SIZE = 22, MARGIN = 12 };

typedef struct {
    GtkWidget* icon;
    DbusmenuGtkMenu* menu;
    gulong draw_handler;
} Panel;

// The entries arrive over D-Bus a while after the menu is made: true once
// every child of the remote root has its GTK item in the menu.
static gboolean entries_arrived(Panel* panel) {
    DbusmenuGtkClient* client = dbusmenu_gtkmenu_get_client(panel->menu);
    DbusmenuMenuitem* root = dbusmenu_client_get_root(DBUSMENU_CLIENT(client));
    if (!root) return FALSE;
    GList* remote = dbusmenu_menuitem_get_children(root);
    if (!remote) return FALSE;
    for (GList* entry = remote; entry; entry = entry->next) {
        GtkMenuItem* item = dbusmenu_gtkclient_menuitem_get(client, entry->data);
        if (!item || gtk_widget_get_parent(GTK_WIDGET(item)) != GTK_WIDGET(panel->menu)) return FALSE;
    }
    return TRUE;
}

static GVariant* item_property(GDBusConnection* bus, const char* name, const char* path, const char* property) {
    GError* error = NULL;
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", property),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, NULL, &error);
    if (!reply) {
        fprintf(stderr, "menu_panel: %s: %s\n", property, error->message);
        exit(1);
    }
    GVariant* value = NULL;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

// The smallest image at least as large as the panel's icons, else the
// largest, turned from ARGB32 in network byte order into a pixbuf.
static GdkPixbuf* icon_from_pixmaps(GVariant* pixmaps) {
    gint32 best = 0;
    GVariant* chosen = NULL;
    for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
        GVariant* image = g_variant_get_child_value(pixmaps, i);
        gint32 width = 0;
        gint32 height = 0;
        g_variant_get_child(image, 0, "i", &width);
        g_variant_get_child(image, 1, "i", &height);
        gboolean better = !chosen || (best < ICON_SIZE ? width > best : width >= ICON_SIZE && width < best);
        if (width != height || !better) {
            g_variant_unref(image);
            continue;
        }
        if (chosen) g_variant_unref(chosen);
        chosen = image;
        best = width;
    }
    if (!chosen) return NULL;
    GVariant* bytes = g_variant_get_child_value(chosen, 2);
    gsize length = 0;
    const guint8* argb = g_variant_get_fixed_array(bytes, &length, 1);
    GdkPixbuf* pixbuf = NULL;
    if (length == (gsize)best * (gsize)best * 4) {
        pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, best, best);
        guint8* rgba = gdk_pixbuf_get_pixels(pixbuf);
        int stride = gdk_pixbuf_get_rowstride(pixbuf);
        for (int y = 0; y < best; ++y) {
            for (int x = 0; x < best; ++x) {
                const guint8* from = argb + ((gsize)y * (gsize)best + (gsize)x) * 4;
                guint8* to = rgba + y * stride + x * 4;
                to[0] = from[1];
                to[1] = from[2];
                to[2] = from[3];
                to[3] = from[0];
            }
        }
    }
    g_variant_unref(bytes);
    g_variant_unref(chosen);
    return pixbuf;
}

static int screen_width(void) {
    GdkRectangle screen;
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    return screen.width;
}

static GdkRectangle screen_rectangle(GtkWidget* widget) {
    GdkRectangle rect = {0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    int origin_x = 0, origin_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &origin_x, &origin_y);
    gtk_widget_translate_coordinates(widget, toplevel, 0, 0, &rect.x, &rect.y);
    rect.x += origin_x;
    rect.y += origin_y;
    return rect;
}

static gboolean report_shown(gpointer data) {
    Panel* panel = data;
    GdkRectangle icon = screen_rectangle(panel->icon);
    GdkRectangle menu = screen_rectangle(gtk_widget_get_toplevel(GTK_WIDGET(panel->menu)));
    GdkRectangle both;
    gdk_rectangle_union(&icon, &menu, &both);
    int left = MAX(both.x - MARGIN, 0), right = MIN(both.x + both.width + MARGIN, screen_width());
    printf("%d %d %d %d\n", left, 0, right - left, both.y + both.height + MARGIN);
    GList* items = gtk_container_get_children(GTK_CONTAINER(panel->menu));
    for (GList* item = items; item; item = item->next) {
        if (gtk_widget_get_visible(item->data)) printf("%s\n", gtk_menu_item_get_label(item->data));
    }
    g_list_free(items);
    printf("\n");
    fflush(stdout);
    return G_SOURCE_REMOVE;
}

// After the first frame is drawn and flushed to the server.
static gboolean on_menu_drawn(GtkWidget* widget, cairo_t* cr, gpointer data) {
    (void)cr;
    Panel* panel = data;
    g_signal_handler_disconnect(widget, panel->draw_handler);
    gdk_display_sync(gtk_widget_get_display(widget));
    g_idle_add_full(G_PRIORITY_LOW, report_shown, panel, NULL);
    return FALSE;
}

static gboolean pop_up_when_ready(gpointer data) {
    Panel* panel = data;
    if (!gtk_widget_get_mapped(panel->icon) || !entries_arrived(panel)) return G_SOURCE_CONTINUE;
    GtkWidget* popup = gtk_widget_get_toplevel(GTK_WIDGET(panel->menu));
    panel->draw_handler = g_signal_connect_after(popup, "draw", G_CALLBACK(on_menu_drawn), panel);
    gtk_menu_popup_at_widget(GTK_MENU(panel->menu), panel->icon, GDK_GRAVITY_SOUTH_EAST, GDK_GRAVITY_NORTH_EAST, NULL);
    // GTK gives up on a menu it cannot grab the pointer and keyboard for.
    if (!gtk_widget_get_visible(GTK_WIDGET(panel->menu))) {
        fprintf(stderr, "menu_panel: the menu could not be shown\n");
        exit(1);
    }
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: menu_panel BUS-NAME ITEM-PATH\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
    if (!bus) {
        fprintf(stderr, "menu_panel: no session bus\n");
        return 1;
    }
    GVariant* menu_path = item_property(bus, argv[1], argv[2], "Menu");
    GVariant* pixmaps = item_property(bus, argv[1], argv[2], "IconPixmap");
    GdkPixbuf* image = icon_from_pixmaps(pixmaps);
    g_variant_unref(pixmaps);
    if (!image) {
        fprintf(stderr, "menu_panel: the item's IconPixmap holds no usable image\n");
        return 1;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_scale_simple(image, ICON_SIZE, ICON_SIZE, GDK_INTERP_BILINEAR);
    g_object_unref(image);

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "#panel { background-color: #2e3436; }", -1, NULL);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    GtkWidget* strip = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_widget_set_name(strip, "panel");
    gtk_window_move(GTK_WINDOW(strip), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(strip), screen_width(), PANEL_HEIGHT);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    Panel panel = {gtk_image_new_from_pixbuf(pixbuf),
                   dbusmenu_gtkmenu_new(argv[1], g_variant_dup_string(menu_path, NULL)), 0};
    g_object_unref(pixbuf);
    gtk_widget_set_margin_end(panel.icon, 8);
    gtk_box_pack_end(GTK_BOX(row), panel.icon, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(strip), row);
    gtk_widget_show_all(strip);

    g_timeout_add(50, pop_up_when_ready, &panel);
    gtk_main();
    return 0;
}
