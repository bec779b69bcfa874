// The tray menu and its actions on the recording desktop, with real child
// processes: the tools and the home base are played by tests/helpers/
// tool_node.cpp, the log viewer by a script found on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/test_support.h"
#include "fake/fake_desktop.h"
#include "tray/tray.h"
#include "window/main_window.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Calls = std::vector<std::string>;
using quillon::test::child_id;
using quillon::test::read_text;
using quillon::test::set_env;
using quillon::test::write_text;

// Time after which an action that has not acted is taken not to act.
constexpr auto settle = 1500ms;

// Tools run on the test's own streams: no display, so no terminal emulator
// is looked for, and PATH holds nothing but `path_dir`.
void isolate_environment(const fs::path& path_dir) {
    fs::create_directories(path_dir);
    set_env("PATH", path_dir.string().c_str());
    set_env("DISPLAY", nullptr);
    set_env("WAYLAND_DISPLAY", nullptr);
    set_env("TERMINAL", nullptr);
}

// Home bases that have got as far as writing to the log.
std::size_t started_home_bases(const quillon::ShellState& state) {
    return quillon::test::count_of(read_text(state.data_dir / "home-base.log"), "started");
}

// Under Wine a child started without a window gets a console host that
// inherits its handles (the log among them) and its working directory. When
// the child is killed before that host has finished starting, the host stays
// behind and keeps them; a home base is therefore stopped only once it has
// written to the log, and then its log must be released. A file removed
// while held stays listed, and removing a tree holding one spins.
void stop_and_release_log(quillon::ShellState& state) {
    quillon::test::stop_child(state);
    fs::path log = state.data_dir / "home-base.log";
    auto released = [&] {
        std::error_code ignored;
        fs::remove(log, ignored);
        return fs::symlink_status(log, ignored).type() == fs::file_type::not_found;
    };
    EXPECT_TRUE(quillon::fake::wait_until(released)) << log;
}

class Tray : public ::testing::Test {
protected:
    Tray() : desktop_({.setup = {}, .on_window_event = quillon::close_hook, .on_run_event = {}}) {}

    void SetUp() override {
        isolate_environment(dir_.path() / "path");
        fs::create_directories(state_->data_dir);
        desktop_.start();
        desktop_.on_ui([&] { ASSERT_TRUE(quillon::build_tray(desktop_.app(), state_).ok()); });
    }
    void TearDown() override { stop_and_release_log(*state_); }

    std::uint32_t launch_home_base() {
        std::lock_guard lock(state_->mutex);
        EXPECT_TRUE(quillon::launch_home_base(*state_).ok());
        EXPECT_TRUE(quillon::fake::wait_until([&] { return started_home_bases(*state_) == 1; }));
        return state_->child ? state_->child->id() : 0;
    }

    quillon::test::TempDir dir_;
    // Blanks in the path: the log viewer must get it as one argument.
    std::shared_ptr<quillon::ShellState> state_ =
        quillon::test::make_state(dir_.path() / "a user's home", quillon::test::helper_program("tool_node"));
    quillon::fake::Desktop desktop_;
};

}  // namespace

TEST_F(Tray, ShowsTheIconWithSixItemsInOrder) {
    auto tray = desktop_.tray();
    ASSERT_TRUE(tray);
    EXPECT_TRUE(tray->has_icon);
    EXPECT_EQ(tray->tooltip, "Quillon");
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& item : tray->menu) items.emplace_back(item.id, item.label);
    EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                         {"open", "Open Quillon"},
                         {"pair", "Show pairing code..."},
                         {"takeover", "Take over from Tarnwick (WSL)..."},
                         {"restart", "Restart mission control"},
                         {"log", "Open log"},
                         {"quit", "Quit (stops Quillon here)"},
                     }));
    EXPECT_EQ(desktop_.calls(), Calls{"tray Quillon"});
}

TEST(TrayDeathTest, NoDefaultIconEndsTheProcessWithIcon) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    quillon::test::TempDir dir;
    auto state = quillon::test::make_state(dir.path());
    EXPECT_EXIT(
        {
            quillon::fake::Desktop desktop({}, {.default_icon = false});
            desktop.start();
            desktop.on_ui([&] { (void)quillon::build_tray(desktop.app(), state); });
        },
        ::testing::ExitedWithCode(1), "icon");
}

TEST_F(Tray, IdsMustMatchExactly) {
    write_text(state_->homebase_dir / "bin" / "relay-pair", "0");
    for (const char* id : {"Open", "open ", " open", "OPEN", "quit ", "Quit", "restart\n", "Restart", "pair ", "Pair",
                           "takeover ", "take-over", "", "opens"})
        EXPECT_TRUE(desktop_.click(id)) << id;

    // The same handler still acts on the exact ids.
    desktop_.click("open");
    desktop_.click("pair");
    ASSERT_TRUE(quillon::fake::wait_until([&] { return !read_text(state_->data_dir / "tool-runs.txt").empty(); }));
    std::this_thread::sleep_for(settle);
    EXPECT_EQ(quillon::test::count_of(read_text(state_->data_dir / "tool-runs.txt"), "\n"), 1u);
    EXPECT_EQ(desktop_.calls(), (Calls{"tray Quillon", "create main http://127.0.0.1:8788/app"}));
    EXPECT_FALSE(child_id(*state_));
}

TEST_F(Tray, QuitStopsTheHomeBaseAndExitsWithZero) {
    ASSERT_TRUE(launch_home_base());
    desktop_.click("quit");
    EXPECT_EQ(desktop_.join(), 0);
    EXPECT_FALSE(child_id(*state_));
    EXPECT_EQ(desktop_.calls(), (Calls{"tray Quillon", "quit 0"}));
}

TEST_F(Tray, LogStartsTheViewerWithThePathAsItsOnlyArgument) {
#ifdef _WIN32
    GTEST_SKIP() << "notepad.exe is found in the system folder before PATH";
#else
    // The stand-in viewer writes its pid, argument count and arguments.
    fs::path viewer = dir_.path() / "path" / "xdg-open";
    write_text(viewer,
               "#!/bin/sh\nPATH=/usr/bin:/bin\nout=$(dirname \"$0\")/viewer\n"
               "printf '%s\\n' $$ $# \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out.txt\"\n");
    fs::permissions(viewer, fs::perms::owner_all);

    desktop_.click("log");
    fs::path record = dir_.path() / "path" / "viewer.txt";
    ASSERT_TRUE(quillon::fake::wait_until([&] { return fs::exists(record); }));
    std::string text = read_text(record);
    std::string pid = text.substr(0, text.find('\n'));
    EXPECT_EQ(text, pid + "\n1\n" + (state_->data_dir / "home-base.log").string() + "\n");
    // Reaped in the background: no zombie stays behind.
    EXPECT_TRUE(quillon::fake::wait_until([&] { return !fs::exists("/proc/" + pid); }));
#endif
}

TEST_F(Tray, PairAndTakeOverRestartOnlyWhenTheirToolSaysSo) {
    struct Case {
        const char* name;
        const char* id;
        const char* tool;    // nullptr: node cannot be started
        bool env_before;     // .env exists (with an old time) before the tool runs
        const char* script;  // exit code, then what the tool does to .env
        bool restarts;
    };
    const Case cases[] = {
        {"pair, no .env before or after", "pair", "relay-pair", false, "0", false},
        {"pair, .env created", "pair", "relay-pair", false, "0 write-env", true},
        {"pair, .env deleted", "pair", "relay-pair", true, "0 delete-env", true},
        {"pair, .env rewritten, tool failed", "pair", "relay-pair", true, "1 write-env", true},
        {"pair, .env untouched", "pair", "relay-pair", true, "0", false},
        {"pair, tool not started", "pair", nullptr, true, "0 write-env", false},
        {"take-over succeeded", "takeover", "quillon-take-over", true, "0", true},
        {"take-over failed", "takeover", "quillon-take-over", true, "1", false},
        {"take-over not started", "takeover", nullptr, true, "0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quillon::test::TempDir dir;
        auto node = c.tool ? quillon::test::helper_program("tool_node") : dir.path() / "missing";
        auto state = quillon::test::make_state(dir.path(), node);
        fs::path env = state->data_dir / ".env";
        fs::path log = state->data_dir / "home-base.log";
        std::optional<std::uint32_t> before;
        if (c.tool) {
            {
                std::lock_guard lock(state->mutex);
                ASSERT_TRUE(quillon::launch_home_base(*state).ok());
                before = state->child->id();
            }
            ASSERT_TRUE(quillon::fake::wait_until([&] { return started_home_bases(*state) == 1; }));
        }
        if (c.env_before) {
            write_text(env, "PORT=8788\n");
            fs::last_write_time(env, fs::file_time_type::clock::now() - 1h);
        } else {
            fs::remove(env);
        }
        for (const char* tool : {"relay-pair", "quillon-take-over"})
            write_text(state->homebase_dir / "bin" / tool, c.script);

        desktop_.on_ui([&] { quillon::dispatch_menu_action(desktop_.app(), state, c.id); });

        if (c.tool) {
            fs::path runs = state->data_dir / "tool-runs.txt";
            ASSERT_TRUE(quillon::fake::wait_until([&] { return !read_text(runs).empty(); }));
            std::string args = std::string(c.id) == "pair" ? " --setup --wait\n" : " --wait\n";
            EXPECT_EQ(read_text(runs), (fs::path("bin") / c.tool).string() + args);
        }
        // A restart shows as a second home base writing to the log, and,
        // without a node to start, as the log that its launch opens.
        if (c.restarts) {
            EXPECT_TRUE(quillon::fake::wait_until([&] { return started_home_bases(*state) == 2; }));
            auto now = child_id(*state);
            EXPECT_TRUE(now && now != before);
        } else {
            std::this_thread::sleep_for(settle);
            EXPECT_EQ(child_id(*state), before);
            if (c.tool) {
                EXPECT_EQ(started_home_bases(*state), 1u);
            } else {
                EXPECT_FALSE(fs::exists(log));
            }
        }
        stop_and_release_log(*state);
    }
}
