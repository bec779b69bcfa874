#include "window/main_window.h"

#include <string>

#include "platform/os.h"

namespace quillon {

namespace {

constexpr desktop::Size main_window_size{1180, 780};
constexpr desktop::Size main_window_min_size{760, 480};

// The note is the shell's own text or a launch error from the system: it is
// escaped all the same, so no text can become markup.
std::string escape_html(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace

std::string shell_page(std::string_view note) {
    // The home base's own colours, so the move to its page does not jar.
    return "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Quillon</title><style>"
           ":root{color-scheme:light dark;--bg:#f4f5f7;--card:#fff;--ink:#1d2330;--line:#dde1e7;--wait:#b7791f}"
           "@media (prefers-color-scheme:dark){:root{--bg:#14171c;--card:#1d2128;--ink:#e8ebf0;--line:#2d333d}}"
           "html{background:var(--bg)}"
           "body{margin:0;min-height:100vh;display:grid;place-items:center;color:var(--ink);"
           "font:15px/1.5 system-ui,\"Segoe UI\",sans-serif}"
           "main{width:min(560px,calc(100vw - 48px));background:var(--card);border:1px solid var(--line);"
           "border-radius:12px;padding:28px 32px;display:flex;gap:12px;align-items:baseline;"
           "opacity:0;animation:appear .2s linear 1.5s forwards}"
           "@keyframes appear{to{opacity:1}}"
           ".dot{width:12px;height:12px;border-radius:50%;background:var(--wait);flex:none}"
           "p{margin:0}"
           "</style><main><span class=\"dot\"></span><p>" +
           escape_html(note) + "</p></main></html>";
}

void open_main_window(const desktop::AppHandle& app, const MainWindowPage& page) {
    if (desktop::window_exists(app, main_window_label)) {
        // A window that let its web engine go while hidden comes back on the
        // address as it is now; one that kept its page shows it as it was.
        follow_home_base(app, page);
        desktop::show_window(app, main_window_label);
        desktop::focus_window(app, main_window_label);
        return;
    }
    // The token sits in the fragment, so the address parses whatever it is.
    auto parsed = parse_url(page.url);
    if (!parsed) os::fatal("loopback url");
    desktop::WindowSpec window{.label = std::string(main_window_label),
                               .url = *parsed,
                               .title = "Quillon",
                               .inner = main_window_size,
                               .min_inner = main_window_min_size,
                               .standby_html = shell_page(page.note),
                               .standby_first = !page.listening};
    // A refused window stays absent; the next open tries again. Two threads
    // racing here get one window: the second creation finds the label taken.
    (void)desktop::create_window(app, window);
}

void refresh_main_window(const desktop::AppHandle& app, const MainWindowPage& page, bool port_changed) {
    if (!desktop::window_exists(app, main_window_label)) {
        open_main_window(app, page);
        return;
    }
    desktop::set_standby_page(app, main_window_label, shell_page(page.note));
    if (port_changed) {
        retarget_main_window(app, page.url);
        return;
    }
    if (auto parsed = parse_url(page.url)) desktop::reload_window(app, main_window_label, *parsed);
}

void follow_home_base(const desktop::AppHandle& app, const MainWindowPage& page) {
    desktop::set_standby_page(app, main_window_label, shell_page(page.note));
    if (!page.listening) return;
    if (auto parsed = parse_url(page.url)) desktop::navigate_unless_served(app, main_window_label, *parsed);
}

void retarget_main_window(const desktop::AppHandle& app, std::string_view url) {
    if (auto parsed = parse_url(url)) desktop::navigate_window(app, main_window_label, *parsed);
}

void close_hook(const desktop::AppHandle& app, desktop::WindowEvent& event) {
    if (event.kind != desktop::WindowEvent::Kind::close_requested) return;
    // Closing only hides: the shell lives on in the tray.
    desktop::hide_window(app, event.label);
    event.veto = true;
}

}  // namespace quillon
