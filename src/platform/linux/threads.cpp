// Linux: detached threads and the fatal stop, which writes its reason, runs
// the clean-up set for it and exits.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/os.h"

namespace quillon::os {

void start_detached_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& error) {
        fatal(std::string("thread: ") + error.what());
    }
}

namespace {

std::function<void()> fatal_cleanup;
std::atomic<bool> fatal_cleanup_started{false};

}  // namespace

void set_fatal_cleanup(std::function<void()> cleanup) { fatal_cleanup = std::move(cleanup); }

[[noreturn]] void fatal(std::string_view message) {
    std::string line(message);
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (fatal_cleanup && !fatal_cleanup_started.exchange(true)) fatal_cleanup();
    ::_exit(1);
}

}  // namespace quillon::os
