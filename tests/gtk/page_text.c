// Prints what the web page in a process's window shows, read through the
// accessibility bus as a screen reader reads it: the document's title on the
// first line, then the text of every element, one per line.
// Usage: page_text PID. Exit 1 when that process shows no web document.
#include <atspi/atspi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static AtspiAccessible* find_document(AtspiAccessible* node, int depth) {
    if (atspi_accessible_get_role(node, NULL) == ATSPI_ROLE_DOCUMENT_WEB) return g_object_ref(node);
    if (depth > 12) return NULL;
    gint count = atspi_accessible_get_child_count(node, NULL);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, NULL);
        if (!child) continue;
        AtspiAccessible* found = find_document(child, depth + 1);
        g_object_unref(child);
        if (found) return found;
    }
    return NULL;
}

static void print_text(AtspiAccessible* node, int depth) {
    if (depth > 30) return;
    AtspiText* text_iface = atspi_accessible_get_text_iface(node);
    if (text_iface) {
        gchar* text = atspi_text_get_text(text_iface, 0, -1, NULL);
        // Child elements stand in their parent's text as U+FFFC.
        if (text && *text && strcmp(text, "\xef\xbf\xbc") != 0) printf("%s\n", text);
        g_free(text);
        g_object_unref(text_iface);
    }
    gint count = atspi_accessible_get_child_count(node, NULL);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, NULL);
        if (!child) continue;
        print_text(child, depth + 1);
        g_object_unref(child);
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: page_text PID\n");
        return 2;
    }
    guint pid = (guint)strtoul(argv[1], NULL, 10);
    if (atspi_init() < 0) return 1;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* document = NULL;
    gint count = atspi_accessible_get_child_count(desktop, NULL);
    for (gint i = 0; i < count && !document; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, NULL);
        if (!app) continue;
        if (atspi_accessible_get_process_id(app, NULL) == pid) document = find_document(app, 0);
        g_object_unref(app);
    }
    if (!document) return 1;
    gchar* title = atspi_accessible_get_name(document, NULL);
    printf("%s\n", title ? title : "");
    g_free(title);
    print_text(document, 0);
    g_object_unref(document);
    return 0;
}
