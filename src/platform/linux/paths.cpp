// Linux: where things are (the install's node, the data folder under the
// home directory) and the environment variables the shell reads. The
// environment a child gets is made in processes.cpp.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/os.h"
#include "platform/utf8.h"

namespace quillon::os {

namespace {

std::optional<Path> home_dir() {
    // Paths are bytes here: HOME and XDG_DATA_HOME need not be UTF-8.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return Path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return Path(found->pw_dir);
}

}  // namespace

// ---- Paths -----------------------------------------------------------------

Path node_executable(const Path& install_dir) { return install_dir / "node" / "node"; }

std::optional<Path> executable_dir() {
    std::error_code error;
    Path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

std::optional<Path> local_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return Path(xdg);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share";
}

// ---- Environment -----------------------------------------------------------

std::optional<std::string> env_var(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> computer_name() {
    // Set but not UTF-8 is a name gone wrong, not a missing one: the
    // caller's fallback, not the host name.
    if (const char* name = std::getenv("COMPUTERNAME")) {
        if (!is_valid_utf8(name)) return std::nullopt;
        return std::string(name);
    }
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0' || !is_valid_utf8(host)) return std::nullopt;
    return std::string(host);
}

}  // namespace quillon::os
