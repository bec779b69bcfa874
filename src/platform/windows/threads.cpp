// Windows: detached threads and the fatal stop, which writes its reason to
// standard error (a console if there is one), runs the clean-up set for it
// and exits.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/windows/os_internal.h"

namespace quillon::os {

namespace {

void write_standard_error(std::string_view text) {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (!usable(error)) return;
    DWORD mode = 0;
    if (GetConsoleMode(error, &mode)) {
        const std::wstring wide = widen_lossy(text);
        DWORD written = 0;
        WriteConsoleW(error, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    DWORD written = 0;
    WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

void start_detached_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& error) {
        fatal(std::string("failed to start thread: ") + error.what());
    }
}

namespace {

std::function<void()> fatal_cleanup;
std::atomic<bool> fatal_cleanup_started{false};

}  // namespace

void set_fatal_cleanup(std::function<void()> cleanup) { fatal_cleanup = std::move(cleanup); }

[[noreturn]] void fatal(std::string_view message) {
    write_standard_error(std::string(message) + "\n");
    if (fatal_cleanup && !fatal_cleanup_started.exchange(true)) fatal_cleanup();
    std::_Exit(1);
}

}  // namespace quillon::os
