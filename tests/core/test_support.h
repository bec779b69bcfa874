// Shared by the probe, supervisor and subcommand tests: scratch directories,
// the stand-in node (tests/helpers/fake_node.cpp) and small readers of the
// shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "homebase/homebase.h"
#include "homebase/shell_state.h"
#include "platform/os.h"

namespace quillon::test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed with
// everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::random_device random;
        std::ostringstream name;
        name << "quillon-test-" << std::hex << random() << random();
        path_ = fs::temp_directory_path() / name.str();
        fs::create_directories(path_);
    }
    // Under Wine a deleted file stays listed while a process still holds it
    // (a home base's console host may outlive it for a moment), and
    // fs::remove_all then loops on it for ever. So the tree is listed once
    // and removed deepest first, retrying for a while; what still lingers is
    // left behind.
    ~TempDir() {
        std::error_code error;
        std::vector<fs::path> entries;
        for (fs::recursive_directory_iterator it(path_, error), end; !error && it != end; it.increment(error))
            entries.push_back(it->path());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) fs::remove(*entry, error);
            if (fs::remove(path_, error) || !fs::exists(path_, error)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A program built from tests/helpers, next to the test program.
inline fs::path helper_program(std::string_view name) {
    std::string file(name);
#ifdef _WIN32
    file += ".exe";
#endif
    return os::executable_dir().value_or(fs::path()) / file;
}

inline void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// Shell state for a home base run by `node` (the stand-in unless given):
// <dir>/data, <dir>/homebase (created), port 8788.
inline std::shared_ptr<ShellState> make_state(const fs::path& dir, fs::path node = helper_program("fake_node")) {
    fs::create_directories(dir / "homebase");
    return std::make_shared<ShellState>(dir / "data", dir / "homebase", std::move(node));
}

inline std::optional<std::uint32_t> child_id(ShellState& state) {
    std::lock_guard lock(state.mutex);
    if (!state.child) return std::nullopt;
    return state.child->id();
}

inline std::uint16_t current_port(ShellState& state) {
    std::lock_guard lock(state.mutex);
    return state.port;
}

// Stops whatever home base the state holds, so none outlives its test.
inline void stop_child(ShellState& state) {
    std::lock_guard lock(state.mutex);
    stop_home_base(state);
}

inline std::string home_base_log(ShellState& state) { return read_text(state.data_dir / "home-base.log"); }

// Sets (or with nullptr removes) a variable of this process's environment,
// where the OS layer reads it (Windows: the process's block, not the C
// runtime's copy).
inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
    SetEnvironmentVariableW(os::path_from_utf8(name).c_str(), value ? os::path_from_utf8(value).c_str() : nullptr);
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

// Sets (or with nullopt unsets) a variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)), old_(os::env_var(name_)) {
        put(value);
    }
    ~ScopedEnv() { put(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void put(const std::optional<std::string>& value) { set_env(name_.c_str(), value ? value->c_str() : nullptr); }
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace quillon::test
