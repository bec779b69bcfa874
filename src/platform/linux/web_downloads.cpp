// Downloads: into the user's Downloads folder under a safe name, no dialog.
#include <string>

#include "platform/linux/web_window.h"

namespace quillon::desktop::window_module {

namespace {

// A single file name from what the server suggests: no folders, no "..",
// nothing hidden, no control characters.
std::string safe_file_name(const char* suggested) {
    std::string name = suggested ? suggested : "";
    auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    std::string kept;
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) kept += c;
    auto start = kept.find_first_not_of(". ");
    kept = start == std::string::npos ? std::string() : kept.substr(start);
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == '.')) kept.pop_back();
    return kept.empty() ? "download" : kept;
}

// The user's Downloads folder (~/Downloads where none is set), the
// suggested name made safe, and "name (1).ext" and on where that is taken.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::string folder = special ? special : std::string(g_get_home_dir()) + "/Downloads";
    if (g_mkdir_with_parents(folder.c_str(), 0755) != 0) {
        webkit_download_cancel(download);
        return TRUE;
    }
    std::string name = safe_file_name(suggested);
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
    std::string path = folder + "/" + name;
    for (int copy = 1; g_file_test(path.c_str(), G_FILE_TEST_EXISTS); ++copy)
        path = folder + "/" + stem + " (" + std::to_string(copy) + ")" + extension;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) {
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

}  // namespace

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

}  // namespace quillon::desktop::window_module
