// Launching and stopping the home base, with child_probe standing in for node.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "core/test_support.h"
#include "homebase/homebase.h"
#include "homebase/shell_state.h"
#include "platform/os.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quillon {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using namespace std::chrono_literals;

#ifdef _WIN32
constexpr const char* exe_suffix = ".exe";
#else
constexpr const char* exe_suffix = "";
#endif

// For one scope this process's own standard input holds one byte, so a child
// that inherited it instead of getting the null device would read data.
class InputWithData {
public:
    InputWithData() {
#ifdef _WIN32
        HANDLE write_end = nullptr;
        CreatePipe(&read_end_, &write_end, nullptr, 0);
        DWORD written = 0;
        WriteFile(write_end, "x", 1, &written, nullptr);
        // With the write end closed, a reader gets the one byte and then end of file, so it cannot
        // hang.
        CloseHandle(write_end);
        saved_ = GetStdHandle(STD_INPUT_HANDLE);
        SetStdHandle(STD_INPUT_HANDLE, read_end_);
#else
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        if (::write(ends[1], "x", 1) != 1) ADD_FAILURE() << "pipe write";
        ::close(ends[1]);
        // The saved copy is close-on-exec, so a launched child does not receive it as an extra
        // descriptor; the test expects only 0, 1 and 2.
        saved_ = fcntl(0, F_DUPFD_CLOEXEC, 0);
        // dup2 does not carry the close-on-exec flag over to descriptor 0. A child that is given
        // no other input therefore really inherits the byte.
        dup2(ends[0], 0);
        ::close(ends[0]);
#endif
    }
    ~InputWithData() {
#ifdef _WIN32
        SetStdHandle(STD_INPUT_HANDLE, saved_);
        CloseHandle(read_end_);
#else
        // saved_ is still -1 when the pipe could not be made; standard input was not replaced then
        // and stays as it is.
        if (saved_ >= 0) {
            dup2(saved_, 0);
            ::close(saved_);
        }
#endif
    }
    InputWithData(const InputWithData&) = delete;
    InputWithData& operator=(const InputWithData&) = delete;

private:
#ifdef _WIN32
    HANDLE read_end_ = nullptr;
    HANDLE saved_ = nullptr;
#else
    int saved_ = -1;
#endif
};

// True once the process has ended and been released: on Linux no zombie is
// left (its /proc entry is gone).
bool process_gone(std::uint32_t id) {
#ifdef _WIN32
    // An ended process can still be opened while someone holds a handle to it, so a successful
    // open is followed by a wait of zero length that only asks whether it has ended.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (!process) return true;
    bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    return !fs::exists("/proc/" + std::to_string(id));
#endif
}

#ifdef _WIN32
constexpr std::uint32_t forced_exit_code = 1;
#else
// Death by a signal is reported as 128 plus its number, here 137.
constexpr std::uint32_t forced_exit_code = 128 + 9;  // SIGKILL
#endif

// The report child_probe writes into its working directory once it is up.
using Report = std::map<std::string, std::string>;

// Polls every 20 ms and gives up after 60 s with an empty result. The file is read as soon as it
// exists, so it has to appear with its content complete.
std::optional<Report> wait_for_report(const fs::path& dir, const std::string& tag) {
    fs::path path = dir / ("probe-" + tag + ".txt");
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    Report report;
    std::istringstream lines(read_text(path));
    for (std::string line; std::getline(lines, line);) {
        // Only the first '=' separates, so a value may contain more of them: "PORT=8790" splits at
        // index 4. A line without '=' becomes both key and value, because npos + 1 wraps to 0.
        auto equals = line.find('=');
        report[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return report;
}

// Under Wine the console host of a child started without a window inherits
// the child's handles and working directory and outlives it by a moment: the
// directory cannot be removed, and a file removed stays listed, until then.
// Everywhere else the first try succeeds.
std::error_code remove_tree(const fs::path& path) {
    // The deadline is looked at only after a failed try, so the tree is tried at least once. The
    // caller gets the error of the last try, or none on success; a path that does not exist counts
    // as success.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        std::error_code error;
        fs::remove_all(path, error);
        if (!error || std::chrono::steady_clock::now() > deadline) return error;
        std::this_thread::sleep_for(50ms);
    }
}

// Removing a tree that holds such a lingering file spins, so the log goes
// first, on its own.
void remove_released(const fs::path& file) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::error_code ignored;
    fs::remove(file, ignored);
    // The loop watches whether the name is still listed, not what remove returned, since a removed
    // file can stay visible while it is held. A log that never existed ends it at once.
    while (fs::symlink_status(file, ignored).type() != fs::file_type::not_found) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << file << " is still held";
            return;
        }
        std::this_thread::sleep_for(50ms);
        fs::remove(file, ignored);
    }
}

// child_probe has to lie in the same folder as this test executable.
fs::path probe_program() { return *os::executable_dir() / (std::string("child_probe") + exe_suffix); }

// A ShellState whose node executable is a copy of child_probe, in a fresh
// temporary install folder and data directory.
class LaunchTest : public ::testing::Test {
protected:
    // The child starts in this directory, so it must exist before a launch. The data directory is
    // left out on purpose of the first test, which checks the permissions it gets from the launch.
    LaunchTest() { fs::create_directories(state.homebase_dir); }
    // The child is stopped first because it holds the log open. Both steps run before the members
    // are destroyed, so the folder is still there.
    ~LaunchTest() override {
        stop();
        remove_released(state.data_dir / "home-base.log");
    }

    // The caller takes state.mutex around launch_home_base and stop_home_base; these helpers do so
    // for the tests.
    Status launch() {
        std::lock_guard lock(state.mutex);
        return launch_home_base(state);
    }
    void stop() {
        std::lock_guard lock(state.mutex);
        stop_home_base(state);
    }
    std::optional<Report> report(const std::string& tag) { return wait_for_report(state.homebase_dir, tag); }
    // Gives 0 for an empty slot, so a test that wants to follow a process must take the id before
    // stopping or replacing it.
    std::uint32_t child_id() { return state.child ? state.child->id() : 0; }

    static fs::path install_probe(const fs::path& root) {
        fs::path node = os::node_executable(root);
        fs::create_directories(node.parent_path());
        // A copy, so that a test can rename the node executable without touching the real
        // child_probe.
        fs::copy_file(probe_program(), node);
        return node;
    }

    // temp must stay declared before state: its path is used to build state, and install_probe
    // creates the executable there during that step. On destruction state goes first.
    TempDir temp;
    ShellState state{temp.path() / "data" / "Quillon", temp.path() / "homebase", install_probe(temp.path())};
};

TEST_F(LaunchTest, ChildGetsItsArgumentDirectoryEnvironmentAndEmptyInput) {
    ScopedEnv tag("PROBE_TAG", "first");
    ScopedEnv mark("PROBE_MARK", "kept");
    // Variables the launch sets replace the shell's own.
    ScopedEnv port("PORT", "1111");
    ScopedEnv node_env("NODE_ENV", "development");
    // Differs from the 1111 in the environment, so the report shows which of the two the child
    // got.
    state.port = 8790;
    InputWithData own_input;

    Status launched = launch();
    ASSERT_TRUE(launched) << launched.error();
    ASSERT_TRUE(state.child.has_value());
    auto seen = report("first");
    ASSERT_TRUE(seen) << "child_probe never reported";

    EXPECT_EQ((*seen)["argc"], "1");
    EXPECT_EQ((*seen)["arg1"], "src/index.js");
    EXPECT_EQ((*seen)["TARNWICK_DATA"], os::path_to_utf8(state.data_dir));
    EXPECT_EQ((*seen)["PORT"], "8790");
    EXPECT_EQ((*seen)["BIND"], "127.0.0.1");
    EXPECT_EQ((*seen)["QUILLON_SHELL"], "1");
    EXPECT_EQ((*seen)["NODE_ENV"], "production");
    EXPECT_EQ((*seen)["PROBE_MARK"], "kept");
    EXPECT_EQ((*seen)["stdin"], "eof");
#ifndef _WIN32
    EXPECT_EQ((*seen)["stdin_file"], "/dev/null");
    // Descriptors this test inherited from its own parent must not pass on either.
    EXPECT_EQ((*seen)["fds"], "0,1,2");
    // The mask covers the permission bits with set-id and sticky bits, so this demands exactly
    // 0700.
    EXPECT_EQ(fs::status(state.data_dir).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
    // rfind from position 0 tests for a prefix; what follows NAME= is left open.
    EXPECT_EQ(read_text(state.data_dir / ".env").rfind("PORT=8790\nBIND=127.0.0.1\nNAME=", 0), 0u);
    EXPECT_EQ(os::poll(*state.child), os::PollStatus::running);
}

TEST_F(LaunchTest, OutputOfSuccessiveChildrenFollowsInTheLogInWritingOrder) {
    fs::create_directories(state.data_dir);
    std::ofstream(state.data_dir / "home-base.log", std::ios::binary) << "earlier run\n";

    // An optional lets the tag change within one test: emplace ends the old scope before it begins
    // the next. The variable has to be set before launch, as the child gets its environment then.
    std::optional<ScopedEnv> tag;
    tag.emplace("PROBE_TAG", "one");
    ASSERT_TRUE(launch());
    ASSERT_TRUE(report("one"));
    std::uint32_t first = child_id();

    tag.emplace("PROBE_TAG", "two");
    ASSERT_TRUE(launch());
    // The first child was stopped, waited for and released before the second started.
    EXPECT_TRUE(process_gone(first));
    ASSERT_TRUE(report("two"));
    // The second child is ended before the log is read, so nothing more can be added to it.
    stop();

    // The earlier line must survive, and output and error lines must alternate as they were
    // written, which needs both streams to append to the same log.
    EXPECT_EQ(read_text(state.data_dir / "home-base.log"),
              "earlier run\n"
              "one out 1\none err 2\none out 3\none err 4\n"
              "two out 1\ntwo err 2\ntwo out 3\ntwo err 4\n");
}

TEST_F(LaunchTest, ALogOver10MiBIsKeptAsDotOneAndANewOneBegun) {
    fs::path log = state.data_dir / "home-base.log";
    fs::path kept = state.data_dir / "home-base.log.1";
    fs::create_directories(state.data_dir);
    std::ofstream(kept, std::ios::binary) << "oldest\n";
    // Exactly at the limit, so the first launch appends. Its four lines of 10 bytes take the log
    // 40 bytes over, which makes the second launch rotate. The third finds only those of the
    // second, 40 bytes, and appends again.
    const std::string at_limit(log_rotation_size, 'x');
    std::ofstream(log, std::ios::binary) << at_limit;
    std::ofstream(state.data_dir / ".env", std::ios::binary) << "PORT=8788\n";

    struct Case {
        const char* tag;
        bool rotated;
    };
    // At the limit: kept; one byte over: moved, replacing the older copy.
    const Case cases[] = {{"one", false}, {"two", true}, {"three", false}};
    std::optional<ScopedEnv> tag;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        // Both files are read before the launch, as rotation is judged by where the old content
        // ends up: in the kept copy, replacing "oldest" there, or still at the head of the log.
        std::string before = read_text(log);
        std::string kept_before = read_text(kept);
        tag.emplace("PROBE_TAG", c.tag);
        ASSERT_TRUE(launch());
        ASSERT_TRUE(report(c.tag));
        stop();
        std::string output =
            std::string(c.tag) + " out 1\n" + c.tag + " err 2\n" + c.tag + " out 3\n" + c.tag + " err 4\n";
        if (c.rotated) {
            EXPECT_EQ(read_text(log), output);
            EXPECT_EQ(read_text(kept), before);
        } else {
            EXPECT_EQ(read_text(log), before + output);
            EXPECT_EQ(read_text(kept), kept_before);
        }
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(state.data_dir)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before comparing. The list also
    // shows that .env was not moved and no further numbered copy was made.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".env", "home-base.log", "home-base.log.1"})) << "something else moved";
}

TEST_F(LaunchTest, FailedStartLeavesTheSlotEmptyAndThePreviousChildStopped) {
    ScopedEnv tag("PROBE_TAG", "running");
    ASSERT_TRUE(launch());
    ASSERT_TRUE(report("running"));
    std::uint32_t previous = child_id();

    fs::path moved = state.node_exe.parent_path() / "moved";
    // The executable is now missing from its path while the previous child still runs. The launch
    // stops that child before it tries to start the next, so after the failure neither is left.
    fs::rename(state.node_exe, moved);
    Status launched = launch();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().rfind("could not start node: ", 0), 0u) << launched.error();
    EXPECT_NE(launched.error().find("(os error "), std::string::npos) << launched.error();
    EXPECT_FALSE(state.child.has_value());
    EXPECT_TRUE(process_gone(previous));

    // A missing homebase directory (the child's working directory) fails alike.
    fs::rename(moved, state.node_exe);
    // No child runs at this point, so the directory is not in use by one; the retries cover a
    // console host that still lingers in it.
    std::error_code removed = remove_tree(state.homebase_dir);
    ASSERT_FALSE(removed) << removed.message();
    launched = launch();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().rfind("could not start node: ", 0), 0u) << launched.error();
    EXPECT_FALSE(state.child.has_value());
}

TEST_F(LaunchTest, LogThatCannotBeOpenedFailsTheLaunchBeforeStarting) {
    // A directory under the log's name cannot be opened for writing, not even by root, whom file
    // permissions would not stop. Being empty, it can still be removed like a file in the
    // teardown.
    fs::create_directories(state.data_dir / "home-base.log");
    Status launched = launch();
    ASSERT_FALSE(launched);
    // The prefix of a failed start is absent, so the launch ended at the log. The .env below shows
    // that this file is written earlier.
    EXPECT_EQ(launched.error().find("could not start node"), std::string::npos) << launched.error();
    EXPECT_NE(launched.error().find("(os error "), std::string::npos) << launched.error();
    EXPECT_FALSE(state.child.has_value());
    EXPECT_TRUE(fs::exists(state.data_dir / ".env"));
}

TEST_F(LaunchTest, ChildThatEndedOnItsOwnIsReleasedByTheNextLaunch) {
    std::optional<ScopedEnv> exit_code{std::in_place, "PROBE_EXIT_CODE", "3"};
    std::optional<ScopedEnv> tag{std::in_place, "PROBE_TAG", "ended"};
    ASSERT_TRUE(launch());
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polling does not empty the slot: the ended child stays there, and its exit code can still be
    // read, until the next launch replaces it.
    while (os::poll(*state.child) == os::PollStatus::running && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(os::poll(*state.child), os::PollStatus::exited);
    EXPECT_EQ(os::wait(*state.child), 3u);
    std::uint32_t ended = child_id();

    // Without this the next child would exit with 3 as well, and the final check for a running one
    // would fail.
    exit_code.reset();
    tag.emplace("PROBE_TAG", "again");
    Status launched = launch();
    ASSERT_TRUE(launched) << launched.error();
    ASSERT_TRUE(report("again"));
    EXPECT_NE(child_id(), ended);
    EXPECT_EQ(os::poll(*state.child), os::PollStatus::running);
}

TEST_F(LaunchTest, StopEndsTheChildAndEmptiesTheSlotAndRepeatsHarmlessly) {
    // Stopping must also work when nothing was ever launched.
    stop();
    stop();
    EXPECT_FALSE(state.child.has_value());

    ScopedEnv tag("PROBE_TAG", "stopped");
    ASSERT_TRUE(launch());
    ASSERT_TRUE(report("stopped"));
    std::uint32_t id = child_id();
    stop();
    EXPECT_FALSE(state.child.has_value());
    EXPECT_TRUE(process_gone(id));
    stop();
    EXPECT_FALSE(state.child.has_value());
}

TEST(ChildProcess, TerminatedChildReportsTheForcedExitCodeAndIsNotSignalledAgain) {
    TempDir temp;
    ScopedEnv tag("PROBE_TAG", "direct");
    os::ChildSpec command;
    command.program = probe_program();
    command.cwd = temp.path();
    command.stdin_null = true;
    auto log = os::open_append(temp.path() / "out.log");
    ASSERT_TRUE(log);
    // The command only points to the log, so log has to stay alive until spawn has returned. Both
    // streams share it.
    command.stdout_to = &log.value();
    command.stderr_to = &log.value();

    auto child = os::spawn(command);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(wait_for_report(temp.path(), "direct"));
    EXPECT_EQ(os::poll(child.value()), os::PollStatus::running);

    EXPECT_TRUE(os::terminate(child.value()));
    EXPECT_EQ(os::wait(child.value()), forced_exit_code);
    EXPECT_EQ(os::poll(child.value()), os::PollStatus::exited);
    // Once the exit has been collected, the system may give the id to another process, so
    // terminate must refuse. wait still returns the same code when asked again.
    EXPECT_FALSE(os::terminate(child.value()));
    EXPECT_EQ(os::wait(child.value()), forced_exit_code);
    // The child object still exists here: the process must be released by the wait, not only when
    // the object is destroyed.
    EXPECT_TRUE(process_gone(child.value().id()));
}

}  // namespace
}  // namespace quillon
