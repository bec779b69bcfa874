// Start-up on the recording desktop: the command line, the setup callback
// with a real stand-in home base, and the exit hook.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/test_support.h"
#include "fake/fake_desktop.h"
#include "homebase/homebase.h"
#include "main/startup.h"
#include "window/main_window.h"

namespace {

namespace fs = std::filesystem;
using quillon::ShellState;
using quillon::test::child_id;
namespace desktop = quillon::desktop;

}  // namespace

TEST(Startup, TrayFlagIsAWholeCaseSensitiveArgument) {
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
    for (const auto& [args, expected] : cases)
        EXPECT_EQ(quillon::has_tray_flag(args), expected) << ::testing::PrintToString(args);
}

// The whole road of a start-up and a quit: the shell's own folders hold the
// stand-in node (tests/helpers/fake_node.cpp) and a homebase folder.
TEST(Startup, StartsTheHomeBaseOpensTheWindowAndQuits) {
#ifdef _WIN32
    GTEST_SKIP() << "the data directory would be the user's real local application data";
#else
    quillon::test::TempDir dir;
    quillon::test::set_env("XDG_DATA_HOME", dir.path().string().c_str());
    fs::path data_dir = dir.path() / "app.quillon.shell";
    quillon::test::write_text(data_dir / ".token", "smoke token\n");

    fs::path resource_dir = *quillon::os::executable_dir();
    struct Installed {
        fs::path node_dir, homebase_dir;
        ~Installed() {
            fs::remove_all(node_dir);
            fs::remove_all(homebase_dir);
        }
    } installed{resource_dir / "node", resource_dir / "homebase"};
    fs::create_directories(installed.node_dir);
    fs::create_directories(installed.homebase_dir);
    fs::copy_file(quillon::test::helper_program("fake_node"), quillon::os::node_executable(resource_dir),
                  fs::copy_options::overwrite_existing);

    auto setup = [](const desktop::AppHandle& app) { return quillon::setup_shell(app, false); };
    quillon::fake::Desktop fake(
        {.setup = setup, .on_window_event = quillon::close_hook, .on_run_event = quillon::exit_hook});
    fake.start();
    // Setup itself made the tray and nothing else.
    EXPECT_EQ(fake.calls(), std::vector<std::string>{"tray Quillon"});
    std::shared_ptr<ShellState> state;
    fake.on_ui([&] { state = desktop::managed<ShellState>(fake.app()); });
    ASSERT_TRUE(state);
    {
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->data_dir, data_dir);
        EXPECT_EQ(state->homebase_dir, installed.homebase_dir);
        EXPECT_EQ(state->node_exe, quillon::os::node_executable(resource_dir));
        EXPECT_EQ(state->port, 8788);
    }
    // A second registration keeps the first.
    fake.on_ui([&] {
        EXPECT_FALSE(desktop::manage(fake.app(), std::make_shared<ShellState>("a", "b", "c")));
        EXPECT_EQ(desktop::managed<ShellState>(fake.app()), state);
    });

    // Supervision launched the home base and, once it listened, opened the
    // window on it.
    ASSERT_TRUE(fake.wait_for_call("create main http://127.0.0.1:8788/app#t=smoke%20token"));
    EXPECT_TRUE(child_id(*state));
    EXPECT_TRUE(quillon::port_in_use(8788));

    EXPECT_TRUE(fake.click("quit"));
    EXPECT_EQ(fake.join(), 0);
    EXPECT_FALSE(child_id(*state));
    EXPECT_FALSE(quillon::port_in_use(8788));
#endif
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
