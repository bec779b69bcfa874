// Lists the top-level windows of a process as the accessibility bus shows
// them, one per line: "TITLE<TAB>shown" or "TITLE<TAB>hidden". With "close",
// clicks the close button in the title bar of the shown one, as its user
// does on Wayland, where no other program may ask a window to close.
// Exit 1 when the process is not on the bus, or has no such button.
// Usage: frames PID [close]
#include <atspi/atspi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static AtspiAccessible* find_close_button(AtspiAccessible* node, int depth) {
    AtspiRole role = atspi_accessible_get_role(node, NULL);
    if (role == ATSPI_ROLE_PUSH_BUTTON) {
        gchar* name = atspi_accessible_get_name(node, NULL);
        gboolean found = name && strcmp(name, "Close") == 0;
        g_free(name);
        if (found) return g_object_ref(node);
    }
    if (depth > 8 || role == ATSPI_ROLE_DOCUMENT_WEB) return NULL;
    gint count = atspi_accessible_get_child_count(node, NULL);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, NULL);
        if (!child) continue;
        AtspiAccessible* found = find_close_button(child, depth + 1);
        g_object_unref(child);
        if (found) return found;
    }
    return NULL;
}

static gboolean shown(AtspiAccessible* frame) {
    AtspiStateSet* states = atspi_accessible_get_state_set(frame);
    gboolean result = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    g_object_unref(states);
    return result;
}

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 3 && strcmp(argv[2], "close") == 0)) {
        fprintf(stderr, "usage: frames PID [close]\n");
        return 2;
    }
    guint pid = (guint)strtoul(argv[1], NULL, 10);
    gboolean close = argc == 3;
    if (atspi_init() < 0) return 1;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* app = NULL;
    gint count = atspi_accessible_get_child_count(desktop, NULL);
    for (gint i = 0; i < count && !app; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(desktop, i, NULL);
        if (!child) continue;
        if (atspi_accessible_get_process_id(child, NULL) == pid)
            app = child;
        else
            g_object_unref(child);
    }
    if (!app) return 1;
    int status = close ? 1 : 0;
    gint frames = atspi_accessible_get_child_count(app, NULL);
    for (gint i = 0; i < frames; ++i) {
        AtspiAccessible* frame = atspi_accessible_get_child_at_index(app, i, NULL);
        if (!frame) continue;
        if (!close) {
            gchar* name = atspi_accessible_get_name(frame, NULL);
            printf("%s\t%s\n", name ? name : "", shown(frame) ? "shown" : "hidden");
            g_free(name);
        } else if (status != 0 && shown(frame)) {
            AtspiAccessible* button = find_close_button(frame, 0);
            AtspiAction* action = button ? atspi_accessible_get_action_iface(button) : NULL;
            if (action && atspi_action_do_action(action, 0, NULL)) status = 0;
            if (action) g_object_unref(action);
            if (button) g_object_unref(button);
        }
        g_object_unref(frame);
    }
    g_object_unref(app);
    return status;
}
