// Faults tried on the shell (docs/faults.md) that no test of a single part
// covers: the data directory on a read-only or full file system (a tmpfs in
// a mount namespace of the test's own), removed under a running home base,
// or on a drive that is not there (Windows); a node that is not a program;
// a home base that crashes at start. Each launch fails with the system's
// reason or mends what it can, and the menu and "Quit" go on working.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/test_support.h"
#include "fake/fake_desktop.h"
#include "homebase/homebase.h"
#include "tray/tray.h"
#include "window/main_window.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillon::fake::wait_until;
using quillon::test::child_id;
using quillon::test::read_text;

// The shell as it runs: supervision started, the tray built. First launch
// fails with `error`: it is reported once on standard error, the window opens
// anyway, "Restart" fails silently and "Quit" ends the loop with 0.
void expect_shell_survives(const std::shared_ptr<quillon::ShellState>& state, const std::string& error) {
    quillon::fake::Desktop desktop({.setup = {}, .on_window_event = quillon::close_hook, .on_run_event = {}});
    desktop.start();
    desktop.on_ui([&] { ASSERT_TRUE(quillon::build_tray(desktop.app(), state).ok()); });
    testing::internal::CaptureStderr();
    quillon::start_supervision(desktop.app(), state, false);
    ASSERT_TRUE(desktop.wait_for_call("create main http://127.0.0.1:8788/app", 60s));
    desktop.click("restart");
    EXPECT_FALSE(child_id(*state));
    ASSERT_TRUE(desktop.request_close("main"));
    desktop.click("open");
    EXPECT_TRUE(desktop.wait_for_call("show main"));
    desktop.click("quit");
    EXPECT_EQ(desktop.join(), 0);
    std::string errors = testing::internal::GetCapturedStderr();
    if (error.empty()) {
        EXPECT_TRUE(errors.starts_with("mission control: ")) << errors;
        EXPECT_NE(errors.find("(os error "), std::string::npos) << errors;
        EXPECT_EQ(quillon::test::count_of(errors, "\n"), 1u) << errors;
    } else {
        EXPECT_EQ(errors, "mission control: " + error + "\n");
    }
    EXPECT_FALSE(child_id(*state));
}

// ---- node -------------------------------------------------------------------

TEST(NodeFaults, NodeThatIsNotAProgramFailsTheLaunchAndTheShellGoesOn) {
    quillon::test::TempDir dir;
    fs::path node = dir.path() / quillon::test::helper_program("fake_node").filename();
#ifdef _WIN32
    quillon::test::write_text(node, "not a program\r\n");
#else
    fs::copy_file(quillon::test::helper_program("fake_node"), node);
    fs::permissions(node, fs::perms::owner_read | fs::perms::owner_write);
#endif
    auto state = quillon::test::make_state(dir.path(), node);
    {
        std::lock_guard lock(state->mutex);
        auto launched = quillon::launch_home_base(*state);
        ASSERT_FALSE(launched);
        EXPECT_TRUE(launched.error().starts_with("could not start node: ")) << launched.error();
        EXPECT_FALSE(state->child);
    }
#ifdef _WIN32
    expect_shell_survives(state, "");
#else
    expect_shell_survives(state, "could not start node: Permission denied (os error 13)");
#endif
}

// ---- A home base that crashes at start --------------------------------------

// One that prints and exits at once: the watch loop launches it again 3 s
// after each launch five times, then pauses 10 s before the next, and
// nothing is reported. Ended ones are released each time.
TEST(CrashingHomeBase, IsLaunchedAgainEvery3SecondsFiveTimesThenSlowed) {
    quillon::test::TempDir dir;
    quillon::test::ScopedEnv exits("PROBE_EXIT_CODE", "1");
    quillon::test::ScopedEnv tag("PROBE_TAG", "crash");
    auto state = quillon::test::make_state(dir.path(), quillon::test::helper_program("child_probe"));
    quillon::fake::Desktop desktop({.setup = {}, .on_window_event = quillon::close_hook, .on_run_event = {}});
    desktop.start();
    auto launches = [&] { return quillon::test::count_of(quillon::test::home_base_log(*state), "crash out 1"); };

    testing::internal::CaptureStderr();
    quillon::start_supervision(desktop.app(), state, false);
    // The window opens at once.
    ASSERT_TRUE(desktop.wait_for_call("create main http://127.0.0.1:8788/app", 20s));
    ASSERT_TRUE(wait_until([&] { return launches() >= 1; }));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return launches() >= 6; }, 40s));
    const auto took = std::chrono::steady_clock::now() - start;
    // Five relaunches, each 3 s after the launch before it.
    EXPECT_GE(took, 14s);
    EXPECT_LE(took, 25s);
    const auto sixth = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return launches() >= 7; }, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - sixth, 9s) << "the sixth short run was not followed by a pause";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
#ifndef _WIN32
    // Each ended one is collected by the next pass: at most one zombie.
    std::size_t zombies = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string stat = read_text(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        char state_letter = 0;
        int parent = 0;
        fields >> state_letter >> parent;
        if (parent == getpid() && state_letter == 'Z') ++zombies;
    }
    EXPECT_LE(zombies, 1u);
#endif
    quillon::test::stop_child(*state);
}

// ---- The data directory -----------------------------------------------------

#ifndef _WIN32

// A tmpfs at `dir` that only this test process sees: the process moves into
// a mount namespace of its own first (each test runs in a process of its
// own). Unmounted at the end, before the folder is removed.
class PrivateTmpfs {
public:
    PrivateTmpfs(const fs::path& dir, const char* options) : dir_(dir) {
        fs::create_directories(dir);
        static const bool unshared =
            unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        mounted_ = unshared && mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
    }
    ~PrivateTmpfs() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    bool make_read_only() { return mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

private:
    fs::path dir_;
    bool mounted_ = false;
};

// Writes into `dir` until the file system refuses: no block left.
void fill(const fs::path& dir) {
    std::ofstream filler(dir / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
}

class DataDirFaults : public ::testing::Test {
protected:
    // A data directory on the tmpfs; the homebase directory stays off it.
    std::shared_ptr<quillon::ShellState> on_tmpfs(const fs::path& data_dir) {
        fs::create_directories(dir_.path() / "homebase");
        return std::make_shared<quillon::ShellState>(data_dir, dir_.path() / "homebase",
                                                     quillon::test::helper_program("fake_node"));
    }

    quillon::test::TempDir dir_;
    // <dir>/data is the data directory: the tmpfs mounts there, or holds it.
    std::shared_ptr<quillon::ShellState> state_ = quillon::test::make_state(dir_.path());
};

TEST_F(DataDirFaults, ReadOnlyFileSystem) {
    PrivateTmpfs local(dir_.path() / "local", "size=64k,mode=0700");
    if (!local.mounted()) GTEST_SKIP() << "needs the right to mount (root, or unshare -r)";
    // The files of an earlier run are there: .env is left alone, the log
    // cannot be opened for writing.
    auto earlier = on_tmpfs(dir_.path() / "local" / "earlier");
    ASSERT_TRUE(quillon::os::create_dir_all(earlier->data_dir));
    ASSERT_TRUE(quillon::ensure_env_file(earlier->data_dir, 8788));
    ASSERT_TRUE(local.make_read_only());
    {
        std::lock_guard lock(earlier->mutex);
        auto launched = quillon::launch_home_base(*earlier);
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error(), "Read-only file system (os error 30)");
        EXPECT_FALSE(earlier->child);
    }
    EXPECT_TRUE(fs::exists(earlier->data_dir / ".env"));

    // Nothing there yet: the data directory itself cannot be made.
    expect_shell_survives(on_tmpfs(dir_.path() / "local" / "fresh"), "Read-only file system (os error 30)");
}

TEST_F(DataDirFaults, FullFileSystemLeavesNoCutOffEnvAndTheNextLaunchWritesItWhole) {
    PrivateTmpfs data(state_->data_dir, "size=64k,mode=0700");
    if (!data.mounted()) GTEST_SKIP() << "needs the right to mount (root, or unshare -r)";
    fill(state_->data_dir);
    expect_shell_survives(state_, "No space left on device (os error 28)");
    EXPECT_FALSE(fs::exists(state_->data_dir / ".env")) << "a cut-off .env would never be mended";

    // The quit above holds for that state; the next shell's launch, once
    // there is room again:
    fs::remove(state_->data_dir / "filler");
    auto next = on_tmpfs(state_->data_dir);
    std::lock_guard lock(next->mutex);
    auto launched = quillon::launch_home_base(*next);
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_TRUE(read_text(next->data_dir / ".env").starts_with("PORT=8788\nBIND=127.0.0.1\nNAME="));
    quillon::stop_home_base(*next);
}

TEST_F(DataDirFaults, RemovedUnderARunningHomeBaseIsMadeAgainByTheRelaunch) {
    quillon::fake::Desktop desktop({.setup = {}, .on_window_event = quillon::close_hook, .on_run_event = {}});
    desktop.start();
    quillon::start_supervision(desktop.app(), state_, false);
    // The window opens once the readiness wait is over: the watch loop runs.
    ASSERT_TRUE(desktop.wait_for_call("create main http://127.0.0.1:8788/app", 60s));
    auto first = child_id(*state_);

    fs::remove_all(state_->data_dir);
    {
        std::lock_guard lock(state_->mutex);
        quillon::os::terminate(*state_->child);
    }
    ASSERT_TRUE(wait_until([&] { return child_id(*state_) != first && quillon::port_in_use(8788); }, 30s));
    EXPECT_TRUE(read_text(state_->data_dir / ".env").starts_with("PORT=8788\n"));
    EXPECT_TRUE(
        wait_until([&] { return quillon::test::home_base_log(*state_).find("listening 8788") != std::string::npos; }));
    quillon::test::stop_child(*state_);
}

#else

// A drive letter that no drive has.
std::wstring missing_drive() {
    const DWORD drives = GetLogicalDrives();
    for (wchar_t letter = L'Y'; letter >= L'D'; --letter) {
        if ((drives & (1u << (letter - L'A'))) == 0) return std::wstring(1, letter) + L":";
    }
    return {};
}

TEST(DataDirFaults, ADriveThatIsNotThereFailsTheLaunchAndTheShellGoesOn) {
    const std::wstring drive = missing_drive();
    if (drive.empty()) GTEST_SKIP() << "every drive letter is taken";
    // The root is its own parent: creating it must end, not climb for ever.
    for (const std::wstring& dir :
         {drive + L"\\", drive, drive + L"\\Local\\app.quillon.shell", drive + L"\\Local\\app.quillon.shell\\"}) {
        auto made = quillon::os::create_dir_all(dir);
        ASSERT_FALSE(made) << quillon::os::path_to_utf8(dir);
        EXPECT_NE(made.error().find("(os error "), std::string::npos) << made.error();
    }

    quillon::test::TempDir dir;
    fs::create_directories(dir.path() / "homebase");
    auto state =
        std::make_shared<quillon::ShellState>(fs::path(drive + L"\\Local\\app.quillon.shell"), dir.path() / "homebase",
                                              quillon::test::helper_program("fake_node"));
    {
        std::lock_guard lock(state->mutex);
        auto launched = quillon::launch_home_base(*state);
        ASSERT_FALSE(launched);
        EXPECT_NE(launched.error().find("(os error "), std::string::npos) << launched.error();
        EXPECT_FALSE(state->child);
    }
    expect_shell_survives(state, "");
}

#endif

}  // namespace
