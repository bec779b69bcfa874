// The shell's side of its window processes (declarations and the rules in
// window_process.h); what the windows are for is windows.cpp's, and the
// program at the other end is window_program.cpp.
#include "platform/linux/window_process.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/linux/window_module.h"

namespace quillon::desktop::window_process {

struct Process {
    GPid pid = 0;
    int socket = -1;
    guint read_watch = 0;
    guint write_watch = 0;
    guint child_watch = 0;
    guint quit_deadline = 0;
    // Its hello named this build: what is queued may go.
    bool greeted = false;
    // Let go or killed: what it says no longer counts.
    bool ending = false;
    std::string received;
    // Requests made before its hello.
    std::string held;
    std::string outbox;
    Handlers handlers;
};

namespace {

namespace protocol = window_protocol;

// How long a window process may take to quit before it is killed.
constexpr guint quit_deadline_s = 5;
// The shell waits this long in all for its window processes when it ends.
constexpr auto end_all_wait = std::chrono::milliseconds(2000);
// A process that lets this much pile up unread is stuck.
constexpr std::size_t max_outbox = 16 * protocol::max_message;

std::vector<Process*> processes;

void kill_now(Process& process) {
    process.ending = true;
    ::kill(process.pid, SIGKILL);
}

// The program broke the protocol: it is ended, with a line saying why, and
// on_end tells its owner once it is reaped.
void fail(Process& process, const std::string& reason) {
    if (process.ending) return;
    std::fprintf(stderr, "%s: window process %d ended: %s\n", g_get_application_name(), static_cast<int>(process.pid),
                 reason.c_str());
    kill_now(process);
}

gboolean on_writable(gint, GIOCondition, gpointer data);

void flush(Process& process) {
    while (!process.outbox.empty()) {
        ssize_t sent =
            ::send(process.socket, process.outbox.data(), process.outbox.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!process.write_watch)
                process.write_watch = g_unix_fd_add(process.socket, G_IO_OUT, on_writable, &process);
            return;
        }
        // It has gone; its child watch says so.
        if (sent < 0) {
            process.outbox.clear();
            return;
        }
        process.outbox.erase(0, static_cast<std::size_t>(sent));
    }
}

gboolean on_writable(gint, GIOCondition, gpointer data) {
    auto& process = *static_cast<Process*>(data);
    process.write_watch = 0;
    flush(process);
    return G_SOURCE_REMOVE;
}

void queue(Process& process, const std::string& message) {
    if (!process.greeted) {
        process.held += message;
        return;
    }
    process.outbox += message;
    if (process.outbox.size() > max_outbox) {
        fail(process, "it does not read what the shell sends");
        return;
    }
    flush(process);
}

void take_event(Process& process, const protocol::Event& event) {
    if (!process.greeted) {
        if (event.kind != protocol::Event::Kind::hello) {
            fail(process, "it did not begin with its hello");
            return;
        }
        if (event.text != window_module::build_stamp) {
            kill_now(process);
            auto another_build = std::move(process.handlers.on_another_build);
            process.handlers = {};
            if (another_build) another_build();
            return;
        }
        process.greeted = true;
        queue(process, std::exchange(process.held, {}));
        return;
    }
    if (event.kind == protocol::Event::Kind::hello) {
        fail(process, "a second hello");
        return;
    }
    if (process.handlers.on_event) process.handlers.on_event(event);
}

gboolean on_readable(gint fd, GIOCondition, gpointer data) {
    auto& process = *static_cast<Process*>(data);
    char buffer[65536];
    for (;;) {
        ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
        // The end of the conversation: the child watch tells the rest.
        if (count <= 0) {
            process.read_watch = 0;
            return G_SOURCE_REMOVE;
        }
        if (process.ending) continue;
        process.received.append(buffer, static_cast<std::size_t>(count));
        std::string body;
        for (;;) {
            protocol::Frame frame = protocol::take_frame(process.received, body);
            if (frame == protocol::Frame::partial) break;
            if (frame == protocol::Frame::oversized) {
                fail(process, "a message over " + std::to_string(protocol::max_message) + " bytes");
                break;
            }
            auto event = protocol::decode_event(body);
            if (!event) {
                fail(process, "a malformed message");
                break;
            }
            take_event(process, *event);
            // A handler may have let it go or failed it.
            if (process.ending) break;
        }
        if (process.ending) process.received.clear();
    }
}

void forget(Process& process) {
    for (guint* source : {&process.read_watch, &process.write_watch, &process.quit_deadline})
        if (*source) g_source_remove(std::exchange(*source, 0));
    ::close(process.socket);
    processes.erase(std::find(processes.begin(), processes.end(), &process));
}

void on_child_ended(GPid, gint status, gpointer data) {
    auto* process = static_cast<Process*>(data);
    process->child_watch = 0;
    g_spawn_close_pid(process->pid);
    forget(*process);
    auto on_end = std::move(process->handlers.on_end);
    delete process;
    if (on_end) on_end(status);
}

gboolean on_quit_deadline(gpointer data) {
    auto& process = *static_cast<Process*>(data);
    process.quit_deadline = 0;
    ::kill(process.pid, SIGKILL);
    return G_SOURCE_REMOVE;
}

}  // namespace

Result<Process*> start(const std::string& program, const std::vector<std::string>& environment, Handlers handlers) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return Error{std::string("cannot make a socket pair: ") + std::strerror(errno)};
    std::vector<const char*> envp;
    for (const std::string& entry : environment) envp.push_back(entry.c_str());
    envp.push_back(nullptr);
    const char* argv[] = {program.c_str(), nullptr};
    const int source_fds[] = {ends[1]};
    const int target_fds[] = {protocol::socket_fd};
    GPid pid = 0;
    GError* error = nullptr;
    // Every other descriptor of the shell stays behind.
    gboolean started =
        g_spawn_async_with_pipes_and_fds(nullptr, argv, envp.data(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, -1,
                                         -1, -1, source_fds, target_fds, 1, &pid, nullptr, nullptr, nullptr, &error);
    ::close(ends[1]);
    if (!started) {
        std::string text = error->message;
        g_error_free(error);
        ::close(ends[0]);
        return Error{"cannot start " + program + ": " + text};
    }
    auto* process = new Process;
    process->pid = pid;
    process->socket = ends[0];
    process->handlers = std::move(handlers);
    process->read_watch =
        g_unix_fd_add(ends[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, process);
    process->child_watch = g_child_watch_add(pid, on_child_ended, process);
    processes.push_back(process);
    return process;
}

void send(Process& process, const protocol::Request& request) {
    if (!process.ending) queue(process, protocol::encode(request));
}

void let_go(Process& process) {
    process.handlers = {};
    if (process.ending) return;
    if (!process.greeted) {
        kill_now(process);
        return;
    }
    queue(process, protocol::encode(protocol::Request{.kind = protocol::Request::Kind::quit}));
    process.ending = true;
    process.quit_deadline = g_timeout_add_seconds(quit_deadline_s, on_quit_deadline, &process);
}

void end_all() {
    auto deadline = std::chrono::steady_clock::now() + end_all_wait;
    for (Process* process : processes) {
        if (process->child_watch) g_source_remove(std::exchange(process->child_watch, 0));
        if (process->greeted && !process->ending) {
            process->outbox += protocol::encode(protocol::Request{.kind = protocol::Request::Kind::quit});
            flush(*process);
        } else if (!process->greeted) {
            ::kill(process->pid, SIGKILL);
        }
    }
    // A process's socket hangs up as it ends.
    for (Process* process : processes) {
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd end{process->socket, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&end, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            if (::recv(process->socket, buffer, sizeof buffer, MSG_DONTWAIT) <= 0 && errno != EINTR) break;
        }
        ::kill(process->pid, SIGKILL);
        while (::waitpid(process->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // Not freed: the shell is going, and this may run under one of their
    // own handlers.
    for (Process* process : std::exchange(processes, {})) {
        process->ending = true;
        process->handlers = {};
        for (guint* source : {&process->read_watch, &process->write_watch, &process->quit_deadline})
            if (*source) g_source_remove(std::exchange(*source, 0));
        ::close(process->socket);
    }
}

}  // namespace quillon::desktop::window_process
