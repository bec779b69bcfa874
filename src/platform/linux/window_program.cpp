// lib/quillon-window: the shell's window, or a dialog, in a process of its
// own (see window_module.h). It serves the shell's requests on the socket
// the shell started it with and reports the window's events there; it ends
// when asked, when the shell's end of the socket closes, when the shell
// ends, and on a message it cannot read.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "app/app.h"
#include "platform/linux/window_module.h"
#include "platform/window_protocol.h"

namespace quillon::desktop::window_module {
namespace {

namespace protocol = window_protocol;

struct Server {
    const Calls& calls = window_calls();
    GMainLoop* loop = nullptr;
    std::string received;
    std::uint32_t requests_taken = 0;
    bool started = false;
    Window* window = nullptr;
    HeaderMenu menu;
    bool served = false;
    bool playing_audio = false;
    int dialogs_open = 0;
    // Asked to end, or its last dialog closed: what follows goes unread.
    bool ending = false;
};

// The shell has gone or cannot be told: nothing left to serve.
void tell(const protocol::Event& event) {
    std::string message = protocol::encode(event);
    std::size_t sent = 0;
    while (sent < message.size()) {
        ssize_t count = ::send(protocol::socket_fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) _exit(0);
        sent += static_cast<std::size_t>(count);
    }
}

void end(Server& server) {
    server.ending = true;
    if (server.window) server.calls.destroy(*server.window);
    g_main_loop_quit(server.loop);
}

[[noreturn]] void refuse(const char* reason) {
    std::fprintf(stderr, "%s: window process: %s from the shell\n", g_get_application_name(), reason);
    _exit(1);
}

void report_changes(Server& server) {
    bool served = server.calls.served(*server.window);
    if (served != server.served) {
        server.served = served;
        tell({.kind = protocol::Event::Kind::served, .on = served, .requests_taken = server.requests_taken});
    }
    bool playing = server.calls.playing_audio(*server.window);
    if (playing != server.playing_audio) {
        server.playing_audio = playing;
        tell({.kind = protocol::Event::Kind::playing_audio, .on = playing});
    }
}

void start_toolkit(Server& server, const protocol::Request& request) {
    if (server.started) return;
    if (!server.calls.start(WebFolders{request.data_folder, request.cache_folder})) {
        tell({.kind = protocol::Event::Kind::no_display});
        _exit(1);
    }
    server.started = true;
}

void create(Server& server, const protocol::Request& request) {
    start_toolkit(server, request);
    if (request.header_menu)
        server.menu = {request.menu,
                       [](const std::string& id) { tell({.kind = protocol::Event::Kind::menu_choice, .text = id}); }};
    // The shell's hook decides about a close; the window stays until it does.
    auto on_event = [](WindowEvent::Kind kind) {
        if (kind == WindowEvent::Kind::close_requested) {
            tell({.kind = protocol::Event::Kind::close_requested});
            return true;
        }
        tell({.kind = protocol::Event::Kind::load_failed});
        return false;
    };
    server.window = server.calls.create(request.window, on_event, request.header_menu ? &server.menu : nullptr);
    server.calls.watch(*server.window, [&server] { report_changes(server); });
    report_changes(server);
}

void dialog(Server& server, const protocol::Request& request) {
    start_toolkit(server, request);
    ++server.dialogs_open;
    server.calls.show_dialog(request.title, request.text, [&server] {
        if (--server.dialogs_open == 0 && !server.window) end(server);
    });
}

void take(Server& server, const protocol::Request& request) {
    ++server.requests_taken;
    using Kind = protocol::Request::Kind;
    if (request.kind == Kind::dialog) {
        dialog(server, request);
        return;
    }
    if (request.kind == Kind::quit) {
        end(server);
        return;
    }
    if (request.kind == Kind::create) {
        if (server.window) refuse("a second window");
        create(server, request);
        return;
    }
    if (!server.window) refuse("a request before its window");
    Window& window = *server.window;
    switch (request.kind) {
        case Kind::show:
            server.calls.show(window);
            break;
        case Kind::focus:
            if (!request.text.empty()) server.calls.set_startup_id(window, request.text);
            server.calls.focus(window);
            break;
        case Kind::hide:
            server.calls.hide(window);
            break;
        case Kind::navigate:
            server.calls.navigate(window, request.text);
            break;
        case Kind::run_script:
            server.calls.run_script(window, request.text);
            break;
        case Kind::set_standby_page:
            server.calls.set_standby_page(window, request.text);
            break;
        default:
            break;
    }
}

gboolean on_readable(gint fd, GIOCondition, gpointer data) {
    auto& server = *static_cast<Server*>(data);
    char buffer[65536];
    ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (count <= 0) {
        end(server);
        return G_SOURCE_REMOVE;
    }
    server.received.append(buffer, static_cast<std::size_t>(count));
    std::string body;
    for (;;) {
        protocol::Frame frame = protocol::take_frame(server.received, body);
        if (frame == protocol::Frame::partial) return G_SOURCE_CONTINUE;
        if (frame == protocol::Frame::oversized) refuse("a message over the limit");
        auto request = protocol::decode_request(body);
        if (!request) refuse("a malformed message");
        take(server, *request);
        if (server.ending) return G_SOURCE_REMOVE;
    }
}

}  // namespace
}  // namespace quillon::desktop::window_module

int main() {
    using namespace quillon::desktop::window_module;
    namespace protocol = quillon::desktop::window_protocol;
    // Ends with the shell, whatever becomes of the socket.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The web engine's helper processes must not hold the shell's socket.
    if (fcntl(protocol::socket_fd, F_SETFD, FD_CLOEXEC) != 0) {
        std::fprintf(stderr, "quillon-window: no socket from the shell\n");
        return 2;
    }
    // As the shell's: the X11 window class and Wayland app id, which
    // desktops match against the desktop entry.
    g_set_prgname(std::string(quillon::app::description.identifier).c_str());
    g_set_application_name(std::string(quillon::app::description.product_name).c_str());
    tell({.kind = protocol::Event::Kind::hello, .text = build_stamp});

    Server server;
    server.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(protocol::socket_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, &server);
    g_main_loop_run(server.loop);
    return 0;
}
