// Start-up on the recording desktop: the command line, the setup callback
// with a real stand-in home base, and the exit hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/test_support.h"
#include "fake/fake_desktop.h"
#include "homebase/homebase.h"
#include "main/startup.h"
#include "window/main_window.h"

namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;
using quillon::ShellState;
using quillon::test::child_id;
namespace desktop = quillon::desktop;

}  // namespace

TEST(Startup, FlagsAreWholeCaseSensitiveArguments) {
    using Args = std::vector<std::string>;
    const std::pair<Args, bool> cases[] = {
        {{"quillon", "--tray"}, true},
        {{"quillon", "x", "--tray", "--tray"}, true},
        {{"--tray"}, true},  // the program path is scanned too
        {{"quillon", "--TRAY"}, false},
        {{"quillon", "--tray=1"}, false},
        {{"quillon", "--tray "}, false},
        {{"quillon", "-tray"}, false},
        {{"quillon"}, false},
        {{}, false},
    };
    for (const auto& [args, expected] : cases) {
        EXPECT_EQ(quillon::has_flag(args, "--tray"), expected) << ::testing::PrintToString(args);
        // A later start asks the running shell to open its window unless
        // it is a sign-in start with "--tray".
        EXPECT_EQ(quillon::hand_over_action(args), expected ? "" : "open") << ::testing::PrintToString(args);
        Args quit = args;
        for (auto& arg : quit)
            if (arg.find("tray") != std::string::npos) arg.replace(arg.find("tray"), 4, "quit");
        EXPECT_EQ(quillon::has_flag(quit, "--quit"), expected) << ::testing::PrintToString(quit);
    }
}

#ifndef _WIN32

// The shell's own folders hold the stand-in node (tests/helpers/fake_node.cpp)
// and a homebase folder; the data directory is a scratch one.
class FirstStart : public ::testing::Test {
protected:
    void SetUp() override {
        quillon::test::set_env("XDG_DATA_HOME", dir_.path().string().c_str());
        quillon::test::write_text(data_dir_ / ".token", "smoke token\n");
        fs::create_directories(node_dir_);
        fs::create_directories(homebase_dir_);
        fs::copy_file(quillon::test::helper_program("fake_node"), quillon::os::node_executable(resource_dir_),
                      fs::copy_options::overwrite_existing);
    }
    void TearDown() override {
        fs::remove_all(node_dir_);
        fs::remove_all(homebase_dir_);
    }

    static desktop::AppConfig config(bool tray_only) {
        return {.setup = [tray_only](const desktop::AppHandle& app) { return quillon::setup_shell(app, tray_only); },
                .on_window_event = quillon::window_event_hook,
                .on_run_event = quillon::exit_hook,
                .on_remote_action = quillon::remote_action_hook};
    }

    quillon::test::TempDir dir_;
    fs::path data_dir_ = dir_.path() / "app.quillon.shell";
    fs::path resource_dir_ = *quillon::os::executable_dir();
    fs::path node_dir_ = resource_dir_ / "node";
    fs::path homebase_dir_ = resource_dir_ / "homebase";
};

// The whole road of a start-up and a quit.
TEST_F(FirstStart, StartsTheHomeBaseOpensTheWindowAndQuits) {
    quillon::fake::Desktop fake(config(false));
    fake.start();
    // Setup itself made the tray and nothing else.
    EXPECT_EQ(fake.calls(), std::vector<std::string>{"tray Quillon"});
    std::shared_ptr<ShellState> state;
    fake.on_ui([&] { state = desktop::managed<ShellState>(fake.app()); });
    ASSERT_TRUE(state);
    {
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->data_dir, data_dir_);
        EXPECT_EQ(state->homebase_dir, homebase_dir_);
        EXPECT_EQ(state->node_exe, quillon::os::node_executable(resource_dir_));
        EXPECT_EQ(state->port, 8788);
    }
    // A second registration keeps the first.
    fake.on_ui([&] {
        EXPECT_FALSE(desktop::manage(fake.app(), std::make_shared<ShellState>("a", "b", "c")));
        EXPECT_EQ(desktop::managed<ShellState>(fake.app()), state);
    });

    // Supervision launched the home base and opened the window at once; the
    // home base listens soon after.
    ASSERT_TRUE(fake.wait_for_call("create main http://127.0.0.1:8788/app#t=smoke%20token"));
    EXPECT_TRUE(child_id(*state));
    EXPECT_TRUE(quillon::fake::wait_until([] { return quillon::port_in_use(8788); }));

    EXPECT_TRUE(fake.click("quit"));
    EXPECT_EQ(fake.join(), 0);
    EXPECT_FALSE(child_id(*state));
    EXPECT_FALSE(quillon::port_in_use(8788));
}

// A load of the page that fails while the home base listens (a connection
// cut) is tried again without a click; one that fails while it is down is
// left to the watcher, and a quit ends the wait for the next try.
TEST_F(FirstStart, AFailedLoadIsTriedAgainWhileTheHomeBaseListens) {
    using namespace std::chrono_literals;
    const std::string url = "http://127.0.0.1:8788/app#t=smoke%20token";
    quillon::fake::Desktop fake(config(false));
    fake.start();
    std::shared_ptr<ShellState> state;
    fake.on_ui([&] { state = desktop::managed<ShellState>(fake.app()); });
    ASSERT_TRUE(state);
    auto loads = [&] {
        auto calls = fake.calls();
        return std::count(calls.begin(), calls.end(), "navigate main " + url);
    };
    ASSERT_TRUE(fake.wait_for_call("navigate main " + url, 20s)) << "the window did not move to the home base's page";

    fake.fail_load("main");
    ASSERT_TRUE(quillon::fake::wait_until([&] { return loads() >= 2; }, 15s)) << "the failed load was not tried again";

    // Down: nothing until the watcher's relaunch listens.
    {
        std::lock_guard lock(state->mutex);
        state->listening = false;
    }
    fake.fail_load("main");
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(loads(), 2);

    {
        std::lock_guard lock(state->mutex);
        state->listening = true;
    }
    fake.fail_load("main");  // the second try waits 10 s
    EXPECT_TRUE(fake.click("quit"));
    EXPECT_EQ(fake.join(), 0);
    EXPECT_TRUE(quillon::fake::wait_until(
        [&] {
            std::lock_guard lock(state->mutex);
            return !state->page_load_waiting;
        },
        3s))
        << "the quit left the try waiting";
    EXPECT_EQ(loads(), 2);
}

// With no tray host the window is the only way in, so "--tray" does not
// keep it closed.
TEST_F(FirstStart, WithoutATrayHostTheWindowOpensDespiteTrayFlag) {
    quillon::fake::Desktop fake(config(true), {.tray_shown = false});
    fake.start();
    ASSERT_TRUE(fake.wait_for_call("create main http://127.0.0.1:8788/app#t=smoke%20token"));
    EXPECT_TRUE(fake.click("quit"));
    EXPECT_EQ(fake.join(), 0);
}

// A later start hands over to this one and ends: without arguments the
// window opens as "Open Quillon" opens it, with "--tray" nothing happens,
// and "--quit" ends this shell as its "Quit" entry does.
TEST_F(FirstStart, LaterStartsHandOverToTheRunningShell) {
    quillon::fake::Desktop fake(config(true));
    fake.start();
    std::shared_ptr<ShellState> state;
    fake.on_ui([&] { state = desktop::managed<ShellState>(fake.app()); });
    ASSERT_TRUE(state);
    ASSERT_TRUE(quillon::fake::wait_until([&] { return child_id(*state).has_value(); }));

    EXPECT_EQ(quillon::run_shell({"quillon", "--tray"}), 0);
    EXPECT_EQ(quillon::run_shell({"quillon"}), 0);
    ASSERT_TRUE(fake.wait_for_call("create main http://127.0.0.1:8788/app#t=smoke%20token"));
    EXPECT_EQ(quillon::run_shell({"quillon", "--another"}), 0);
    ASSERT_TRUE(fake.wait_for_call("focus main"));
    EXPECT_EQ(fake.calls(), (Calls{"tray Quillon", "create main http://127.0.0.1:8788/app#t=smoke%20token", "show main",
                                   "focus main"}));
    EXPECT_TRUE(child_id(*state));

    EXPECT_EQ(quillon::run_shell({"quillon", "--quit"}), 0);
    EXPECT_EQ(fake.join(), 0);
    EXPECT_FALSE(child_id(*state));
    EXPECT_FALSE(quillon::port_in_use(8788));
    // With no shell running there is nothing to quit.
    EXPECT_EQ(quillon::run_shell({"quillon", "--quit"}), 0);
}

// A fatal stop once the home base runs (Windows: no taskbar for two minutes,
// tests/win32/shell_test.sh no-taskbar) stops it before the process ends.
TEST_F(FirstStart, AFatalStopStopsTheHomeBaseFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            quillon::fake::Desktop fake(config(true));
            fake.start();
            if (!quillon::fake::wait_until([] { return quillon::port_in_use(8788); })) std::_Exit(3);
            quillon::os::fatal("no way on");
        },
        ::testing::ExitedWithCode(1), "no way on");
    EXPECT_FALSE(quillon::port_in_use(8788));
}

#endif  // !_WIN32

// When the session ends under the loop the home base is stopped at once,
// the exit hook runs only that once, and the shell ends with 0.
TEST(Startup, SessionEndStopsTheHomeBaseOnce) {
    quillon::test::TempDir dir;
    auto state = quillon::test::make_state(dir.path(), quillon::test::helper_program("tool_node"));
    int exit_events = 0;
    quillon::fake::Desktop fake({.setup =
                                     [&](const desktop::AppHandle& app) {
                                         desktop::manage(app, state);
                                         return quillon::Status(quillon::Ok{});
                                     },
                                 .on_window_event = {},
                                 .on_run_event =
                                     [&](const desktop::AppHandle& app, desktop::RunEvent event) {
                                         ++exit_events;
                                         quillon::exit_hook(app, event);
                                     }});
    fake.start();
    {
        std::lock_guard lock(state->mutex);
        ASSERT_TRUE(quillon::launch_home_base(*state).ok());
    }
    fake.end_session();
    EXPECT_EQ(fake.join(), 0);
    EXPECT_FALSE(child_id(*state));
    EXPECT_EQ(exit_events, 1);
}

TEST(Startup, ExitHookStopsTheHomeBaseOfTheRegisteredState) {
    quillon::fake::Desktop unregistered({.setup = {}, .on_window_event = {}, .on_run_event = quillon::exit_hook});
    unregistered.start();
    EXPECT_EQ(unregistered.stop(0), 0);

    quillon::test::TempDir dir;
    auto state = quillon::test::make_state(dir.path(), quillon::test::helper_program("tool_node"));
    quillon::fake::Desktop fake({.setup =
                                     [&](const desktop::AppHandle& app) {
                                         desktop::manage(app, state);
                                         return quillon::Status(quillon::Ok{});
                                     },
                                 .on_window_event = {},
                                 .on_run_event = quillon::exit_hook});
    fake.start();
    {
        std::lock_guard lock(state->mutex);
        ASSERT_TRUE(quillon::launch_home_base(*state).ok());
    }
    EXPECT_EQ(fake.stop(7), 7);
    EXPECT_FALSE(child_id(*state));
}
