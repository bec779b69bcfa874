// The address of the home base's page, which the main window shows.
#include <mutex>
#include <string>

#include "homebase/homebase.h"

namespace quillon {

std::string home_base_url(ShellState& state) {
    std::string token;
    std::uint16_t port;
    {
        std::lock_guard lock(state.mutex);
        token = read_token(state.data_dir);
        port = state.port;
    }
    return home_base_url(port, token);
}

MainWindowPage home_base_page(ShellState& state) {
    MainWindowPage page;
    std::string token;
    std::uint16_t port;
    {
        std::lock_guard lock(state.mutex);
        token = read_token(state.data_dir);
        port = state.port;
        page.listening = state.listening;
        if (state.launch_error)
            page.note = "Mission control could not start: " + *state.launch_error;
        else if (state.short_runs > state.pace.unpaced_runs)
            page.note =
                "Mission control keeps stopping. Quillon will try again in a moment; \u201cOpen log\u201d in the tray "
                "menu shows why.";
        else
            page.note = "Mission control is starting\u2026";
    }
    page.url = home_base_url(port, token);
    return page;
}

// The token travels only in the fragment, which never reaches the server in
// a request.
std::string home_base_url(std::uint16_t port, std::string_view token) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/app";
    if (!token.empty()) {
        url += "#t=";
        url += token;
    }
    return url;
}

}  // namespace quillon
