// Reads, and clicks, the menu in the header bar of a process's window
// through the accessibility bus, as a screen reader user would: prints the
// label of each entry behind the button named "Menu", one per line, and
// with LABEL activates that entry. Exit 1 when the process's windows have
// no such button, or no such entry.
// Usage: window_menu PID [LABEL]
#include <atspi/atspi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static AtspiAccessible* find_menu_button(AtspiAccessible* node, int depth) {
    AtspiRole role = atspi_accessible_get_role(node, NULL);
    if (role == ATSPI_ROLE_TOGGLE_BUTTON || role == ATSPI_ROLE_PUSH_BUTTON) {
        gchar* name = atspi_accessible_get_name(node, NULL);
        gboolean found = name && strcmp(name, "Menu") == 0;
        g_free(name);
        if (found) return g_object_ref(node);
    }
    // The web document's tree is deep and holds no such button.
    if (depth > 12 || role == ATSPI_ROLE_DOCUMENT_WEB) return NULL;
    gint count = atspi_accessible_get_child_count(node, NULL);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, NULL);
        if (!child) continue;
        AtspiAccessible* found = find_menu_button(child, depth + 1);
        g_object_unref(child);
        if (found) return found;
    }
    return NULL;
}

static int visit_entries(AtspiAccessible* node, const char* label, int depth) {
    if (atspi_accessible_get_role(node, NULL) == ATSPI_ROLE_MENU_ITEM) {
        gchar* name = atspi_accessible_get_name(node, NULL);
        int clicked = 0;
        if (!label) {
            printf("%s\n", name ? name : "");
        } else if (name && strcmp(name, label) == 0) {
            AtspiAction* action = atspi_accessible_get_action_iface(node);
            clicked = action && atspi_action_do_action(action, 0, NULL);
            if (action) g_object_unref(action);
        }
        g_free(name);
        return clicked;
    }
    if (depth > 4) return 0;
    int clicked = 0;
    gint count = atspi_accessible_get_child_count(node, NULL);
    for (gint i = 0; i < count && !clicked; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, NULL);
        if (!child) continue;
        clicked = visit_entries(child, label, depth + 1);
        g_object_unref(child);
    }
    return clicked;
}

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: window_menu PID [LABEL]\n");
        return 2;
    }
    guint pid = (guint)strtoul(argv[1], NULL, 10);
    const char* label = argc == 3 ? argv[2] : NULL;
    if (atspi_init() < 0) return 1;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* button = NULL;
    gint count = atspi_accessible_get_child_count(desktop, NULL);
    for (gint i = 0; i < count && !button; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, NULL);
        if (!app) continue;
        if (atspi_accessible_get_process_id(app, NULL) == pid) button = find_menu_button(app, 0);
        g_object_unref(app);
    }
    if (!button) return 1;
    int clicked = visit_entries(button, label, 0);
    g_object_unref(button);
    fflush(stdout);
    return label && !clicked ? 1 : 0;
}
