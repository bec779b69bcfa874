// The supervision thread, the watch loop and restarts, with stand-in home
// bases (tests/helpers/fake_node.cpp) on 127.0.0.1:8788-8799 and the
// recording desktop. Supervision threads are detached and live as long as
// their process, so each test needs a process of its own (CTest runs them so)
// and a private network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/loopback_server.h"
#include "core/test_support.h"
#include "fake/fake_desktop.h"
#include "homebase/homebase.h"
#include "main/startup.h"
#include "tray/tray.h"
#include "window/main_window.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillon::fake::wait_until;
using quillon::test::child_id;
using quillon::test::count_of;
using quillon::test::current_port;
using quillon::test::home_base_log;
using quillon::test::LoopbackServer;

// Two passes of the watch loop and some slack.
constexpr auto two_passes = 7s;

class Supervision : public ::testing::Test {
protected:
    Supervision() : desktop_({.setup = {}, .on_window_event = quillon::close_hook, .on_run_event = {}}) {}

    void SetUp() override {
        state_ = quillon::test::make_state(dir_.path());
        desktop_.start();
    }

    // No home base may outlive its test; an empty slot also keeps the watch
    // loop from launching another.
    void TearDown() override { quillon::test::stop_child(*state_); }

    void start(bool tray_only) { quillon::start_supervision(desktop_.app(), state_, tray_only); }

    bool home_base_up(std::uint16_t port) {
        return wait_until([&] { return child_id(*state_) && quillon::port_in_use(port); });
    }

    // Started, and the home base listens: the window shows its page on 8788.
    bool watching() {
        start(false);
        return desktop_.wait_for_call("navigate main http://127.0.0.1:8788/app", 60s);
    }

    // As watching(), for a home base that makes its own token.
    bool watching_on_8788_with_any_token() {
        start(false);
        return wait_until([&] { return has_call_starting("navigate main http://127.0.0.1:8788/app#t="); }, 60s);
    }

    std::uint64_t attempts() {
        std::lock_guard lock(state_->mutex);
        return state_->attempts;
    }

    unsigned short_runs() {
        std::lock_guard lock(state_->mutex);
        return state_->short_runs;
    }

    bool listening() {
        std::lock_guard lock(state_->mutex);
        return state_->listening;
    }

    std::string standby_html() { return desktop_.page("main").value_or(quillon::fake::Desktop::Page{}).standby_html; }

    // Ends the home base as a crash would, with the lock held so the watch
    // loop sees it only afterwards.
    void kill_home_base() {
        std::lock_guard lock(state_->mutex);
        ASSERT_TRUE(state_->child);
        quillon::os::terminate(*state_->child);
    }

    std::size_t count_of_call(const std::string& call) {
        auto calls = desktop_.calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }

    bool has_call_starting(const std::string& prefix) {
        auto calls = desktop_.calls();
        return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
    }

    quillon::test::TempDir dir_;
    quillon::fake::Desktop desktop_;
    std::shared_ptr<quillon::ShellState> state_;
};

TEST_F(Supervision, OpensTheWindowAtOnceAndMovesItToTheHomeBaseOnceItListens) {
    quillon::test::ScopedEnv slow("FAKE_NODE_LISTEN_AFTER_MS", "3000");
    start(false);
    ASSERT_TRUE(desktop_.wait_for_call("create main http://127.0.0.1:8788/app", 20s));
    EXPECT_EQ(home_base_log(*state_).find("listening"), std::string::npos) << "the window waited for the home base";
    ASSERT_EQ(desktop_.created().size(), 1u);
    EXPECT_TRUE(desktop_.created()[0].standby_first);
    EXPECT_NE(standby_html().find("Mission control is starting\u2026"), std::string::npos);

    ASSERT_TRUE(desktop_.wait_for_call("navigate main http://127.0.0.1:8788/app", 30s));
    EXPECT_NE(home_base_log(*state_).find("listening 8788"), std::string::npos)
        << "the window moved before the home base listened";
    EXPECT_TRUE(child_id(*state_));
}

TEST_F(Supervision, AHomeBaseThatDiesRightAfterStartIsBackWithinSeconds) {
    quillon::test::ScopedEnv dies("FAKE_NODE_LIFETIME_MS", "10");
    start(true);
    ASSERT_TRUE(wait_until([&] { return attempts() >= 1; }, 20s));
    auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return attempts() >= 2; }, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - first, 5s) << "the readiness wait outlived its child";
}

TEST_F(Supervision, TrayOnlyLaunchesButOpensNoWindow) {
    start(true);
    ASSERT_TRUE(home_base_up(8788));
    std::this_thread::sleep_for(2s);  // the readiness wait has surely ended
    EXPECT_TRUE(desktop_.calls().empty());
}

TEST_F(Supervision, AFailedFirstLaunchIsReportedOnceAndTriedAgainQuietly) {
    state_ = quillon::test::make_state(dir_.path(), dir_.path() / "missing-node");
    testing::internal::CaptureStderr();
    start(false);
    bool opened = desktop_.wait_for_call("create main http://127.0.0.1:8788/app", 20s);
    bool retried = wait_until([&] { return attempts() >= 3; }, 20s);
    std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened);
    EXPECT_TRUE(retried);
    EXPECT_TRUE(errors.starts_with("mission control: could not start node: ")) << errors;
    EXPECT_EQ(count_of(errors, "\n"), 1u);
    EXPECT_TRUE(errors.ends_with("\n"));
    EXPECT_NE(standby_html().find("Mission control could not start: could not start node: "), std::string::npos)
        << standby_html();
    EXPECT_FALSE(child_id(*state_));
    EXPECT_FALSE(quillon::port_in_use(8788));
}

TEST_F(Supervision, AReusedHomeBaseThatStopsIsReplacedByOneOfOurOwn) {
    if (!quillon::test::listener_owners_known()) GTEST_SKIP() << "the system does not tell whose listener it is";
    quillon::test::write_text(state_->data_dir / ".token", "t0k");
    LoopbackServer healthy(8788, {"HTTP/1.1 200 OK\r\n\r\n"});
    ASSERT_TRUE(healthy.listening());
    start(false);
    ASSERT_TRUE(desktop_.wait_for_call("create main http://127.0.0.1:8788/app#t=t0k"));
    // The probe made two connections; a third is the watcher's look.
    ASSERT_TRUE(wait_until([&] { return healthy.connections() >= 3; }, 10s)) << "nobody looks at the reused one";
    EXPECT_FALSE(fs::exists(state_->data_dir / "home-base.log")) << "launched beside a home base that runs";

    healthy.stop();
    ASSERT_TRUE(wait_until([&] { return child_id(*state_) && quillon::port_in_use(8788); }, 20s))
        << "no home base of our own";
    // The window leaves the page of the one that went away and, its load
    // having failed, loads the new one's once it listens.
    EXPECT_TRUE(desktop_.wait_for_call("navigate main http://127.0.0.1:8788/app#t=t0k", 20s));
    EXPECT_TRUE(wait_until([&] { return listening(); }, 20s)) << "ours is not followed";
    EXPECT_EQ(current_port(*state_), 8788);
    EXPECT_EQ(attempts(), 1u);
}

TEST_F(Supervision, AReusedHomeBaseThatStopsGivesWayToAnotherHealthyOneFoundBySelectingAgain) {
    if (!quillon::test::listener_owners_known()) GTEST_SKIP() << "the system does not tell whose listener it is";
    quillon::test::write_text(state_->data_dir / ".token", "t0k");
    state_->pace.unpaced_runs = 0;
    state_->pace.pauses[0] = 3s;
    const std::vector<std::string> healthy_reply = {"HTTP/1.1 200 OK\r\n\r\n"};
    auto healthy = std::make_unique<LoopbackServer>(8788, healthy_reply);
    ASSERT_TRUE(healthy->listening());
    start(false);
    ASSERT_TRUE(desktop_.wait_for_call("create main http://127.0.0.1:8788/app#t=t0k"));

    healthy->stop();
    const std::string page = "navigate main http://127.0.0.1:8788/app#t=t0k";
    ASSERT_TRUE(desktop_.wait_for_call(page, 10s)) << "the window kept the page of the one that went away";
    desktop_.fail_load("main");  // nothing listens there
    // During the pause another healthy home base comes up on 8788.
    healthy = std::make_unique<LoopbackServer>(8788, healthy_reply);
    ASSERT_TRUE(healthy->listening());
    ASSERT_TRUE(wait_until([&] { return count_of_call(page) == 2; }, 10s)) << "the window was not moved to it";
    EXPECT_TRUE(listening());
    EXPECT_FALSE(fs::exists(state_->data_dir / "home-base.log")) << "launched beside a healthy home base";
}

// Take-over's restart stops the home base and selects a port without the
// lock, while the watcher waits out the pause after a run that ended.
TEST_F(Supervision, ARelaunchDueDuringAPortSelectionWaitsForItAndFollowsWhatItLaunched) {
    if (!quillon::test::listener_owners_known()) GTEST_SKIP() << "the token is never sent to an unknown owner";
    // 8788 takes the health request and stalls past the probe's 3 s: each
    // selection takes that long and then launches on 8789.
    quillon::test::write_text(state_->data_dir / ".token", "t0k");
    LoopbackServer stalling(8788, {"", "HTTP/1.1 200 OK\r\n\r\n"}, 5s);
    ASSERT_TRUE(stalling.listening());
    constexpr auto pause = 1500ms;
    state_->pace = {.least_run = 200ms, .settled = 60s, .unpaced_runs = 0, .pauses = {pause, pause, pause}};
    start(true);
    ASSERT_TRUE(home_base_up(8789));

    kill_home_base();
    ASSERT_TRUE(wait_until([&] { return short_runs() == 1; })) << "the watcher did not pause";
    auto paused = std::chrono::steady_clock::now();
    auto before = attempts();
    std::thread take_over([&] { quillon::restart_home_base(desktop_.app(), state_, true); });
    bool probed = false;
    bool launched_while_probing = false;
    bool probe_ended = wait_until([&] {
        std::lock_guard lock(state_->mutex);
        probed = probed || state_->probing;
        launched_while_probing = launched_while_probing || (state_->probing && state_->attempts != before);
        return probed && !state_->probing;
    });
    auto selected = std::chrono::steady_clock::now();
    take_over.join();
    ASSERT_TRUE(probe_ended);
    ASSERT_GT(selected - paused, pause) << "the relaunch was not due during the selection";

    EXPECT_FALSE(launched_while_probing);
    // The watcher follows the selection's launch: it sees it listen.
    EXPECT_TRUE(wait_until([&] { return listening(); }));
    EXPECT_EQ(attempts(), before + 1);
    EXPECT_EQ(current_port(*state_), 8789) << "moved for nothing";
    EXPECT_TRUE(home_base_up(8789));
}

TEST_F(Supervision, RelaunchesAKilledHomeBaseOnTheSamePortWithoutTouchingTheWindow) {
    LoopbackServer foreign(8788);  // no token: 8788 is skipped, 8789 is chosen
    ASSERT_TRUE(foreign.listening());
    start(false);
    ASSERT_TRUE(desktop_.wait_for_call("navigate main http://127.0.0.1:8789/app", 60s));
    auto first = child_id(*state_);
    ASSERT_TRUE(first);

    kill_home_base();
    ASSERT_TRUE(wait_until([&] { return child_id(*state_) != first && quillon::port_in_use(8789); }, 30s));

    EXPECT_EQ(current_port(*state_), 8789);
    EXPECT_TRUE(wait_until([&] { return count_of(home_base_log(*state_), "listening 8789") == 2; }));
    // The page the first home base served stays; the relaunch does not touch it.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"create main http://127.0.0.1:8789/app",
                                                          "navigate main http://127.0.0.1:8789/app"}));
}

TEST_F(Supervision, DoesNotRelaunchWhileAnotherProgramHoldsThePort) {
    ASSERT_TRUE(watching());
    auto first = child_id(*state_);

    std::unique_ptr<LoopbackServer> other;
    {
        // The port changes hands before the watch loop can look.
        std::lock_guard lock(state_->mutex);
        quillon::os::terminate(*state_->child);
        ASSERT_TRUE(wait_until([&] {
            other = std::make_unique<LoopbackServer>(8788);
            return other->listening();
        }));
    }
    std::this_thread::sleep_for(two_passes);
    EXPECT_EQ(child_id(*state_), first) << "the ended child stays in the slot";
    EXPECT_EQ(count_of(home_base_log(*state_), "listening"), 1u);

    other->stop();
    EXPECT_TRUE(wait_until([&] { return child_id(*state_) != first && quillon::port_in_use(8788); }));
    EXPECT_EQ(current_port(*state_), 8788);
}

TEST_F(Supervision, AFailedRelaunchIsTriedAgainAndThePageSaysWhy) {
    fs::path node = dir_.path() / quillon::test::helper_program("fake_node").filename();
    fs::copy_file(quillon::test::helper_program("fake_node"), node);
    state_ = quillon::test::make_state(dir_.path(), node);
    ASSERT_TRUE(watching());
    desktop_.fail_load("main");  // as when the user reloads while it is down

    fs::path away = node;
    away += ".away";
    {
        std::lock_guard lock(state_->mutex);
        quillon::os::terminate(*state_->child);
        // Windows keeps a running program's file locked until it has ended.
        ASSERT_TRUE(wait_until([&] {
            std::error_code error;
            fs::rename(node, away, error);
            return !error;
        }));
    }
    ASSERT_TRUE(wait_until(
        [&] { return standby_html().find("could not start: could not start node: ") != std::string::npos; }, 30s))
        << standby_html();
    EXPECT_FALSE(child_id(*state_));
    auto failed = attempts();
    ASSERT_TRUE(wait_until([&] { return attempts() > failed; }, 10s)) << "the failed relaunch was not tried again";

    fs::rename(away, node);
    ASSERT_TRUE(home_base_up(8788));
    EXPECT_TRUE(wait_until([&] { return count_of_call("navigate main http://127.0.0.1:8788/app") == 2; }))
        << "the shell's page stayed";
}

TEST_F(Supervision, AHomeBaseThatKeepsExitingIsRelaunchedAtMostEvery3Seconds) {
    quillon::test::ScopedEnv short_lived("FAKE_NODE_LIFETIME_MS", "300");
    auto launches = [&] {
        std::lock_guard lock(state_->mutex);
        return state_->launches;
    };
    start(true);
    ASSERT_TRUE(wait_until([&] { return launches() >= 2; }, 60s)) << "an ended home base was not relaunched";
    // Within the first five short runs: no pause yet.
    auto first = launches();
    std::this_thread::sleep_for(7s);
    // At once after each end, but not sooner than 3 s after the launch.
    EXPECT_GE(launches() - first, 1u);
    EXPECT_LE(launches() - first, 3u) << "relaunched faster than every 3 s";
}

// ---- Crash loops -------------------------------------------------------------

// A home base that dies at every start, with the relaunch pace shortened
// through its seam so that the pauses take seconds, not minutes.
class CrashLoop : public Supervision {
protected:
    void SetUp() override {
        Supervision::SetUp();
        state_->pace = {.least_run = 200ms, .settled = 60s, .unpaced_runs = 5, .pauses = {2s, 3s, 4s}};
    }

    // The time of each launch attempt from now on, as seen every few ms.
    std::vector<std::chrono::steady_clock::time_point> attempt_times(std::uint64_t count,
                                                                     std::chrono::seconds deadline) {
        std::vector<std::chrono::steady_clock::time_point> times;
        std::uint64_t seen = attempts();
        wait_until(
            [&] {
                for (std::uint64_t now = attempts(); seen < now; ++seen)
                    times.push_back(std::chrono::steady_clock::now());
                return times.size() >= count;
            },
            deadline);
        return times;
    }

    quillon::test::ScopedEnv dies_{"FAKE_NODE_LIFETIME_MS", "20"};
};

TEST_F(CrashLoop, SlowsDownAfterFiveShortRunsAndARestartStartsAfresh) {
    start(false);
    ASSERT_TRUE(wait_until([&] { return attempts() >= 1; }));
    auto times = attempt_times(9, 60s);
    ASSERT_EQ(times.size(), 9u);
    std::vector<std::chrono::milliseconds> gaps;
    for (std::size_t i = 1; i < times.size(); ++i)
        gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]));
    // Attempt 1 was before `times`: gaps[0] follows the 2nd run, gaps[4] the 6th.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_LT(gaps[i], 2s) << "run " << i + 2 << " was paused";
    EXPECT_GE(gaps[4], 2s);
    EXPECT_GE(gaps[5], 3s);
    EXPECT_GE(gaps[6], 4s);
    EXPECT_GE(gaps[7], 4s) << "the last pause is kept";
    EXPECT_NE(standby_html().find("Mission control keeps stopping."), std::string::npos) << standby_html();

    auto before = attempts();
    auto restarted = std::chrono::steady_clock::now();
    quillon::restart_home_base(desktop_.app(), state_, false);
    EXPECT_EQ(attempts(), before + 1) << "the restart did not launch at once";
    auto after = attempt_times(1, 10s);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_LT(after[0] - restarted, 2s) << "the run after the restart was paused";
    EXPECT_LE(short_runs(), 2u) << "the restart kept the count";
}

TEST_F(CrashLoop, ARunThatListenedLongEnoughStartsTheCountAgain) {
    state_->pace.settled = 300ms;
    state_->pace.unpaced_runs = 1;
    quillon::test::ScopedEnv lives("FAKE_NODE_LIFETIME_MS", "700");
    start(true);
    // With every run short, the third launch would wait 2 s and the fourth 3 s.
    auto times = attempt_times(5, 20s);
    ASSERT_EQ(times.size(), 5u);
    for (std::size_t i = 2; i < times.size(); ++i) EXPECT_LT(times[i] - times[i - 1], 2s);
    EXPECT_EQ(short_runs(), 0u);
}

TEST_F(CrashLoop, QuitDuringAPauseEndsTheWatchAtOnce) {
    state_->pace.unpaced_runs = 0;
    state_->pace.pauses[0] = 60s;
    start(true);
    ASSERT_TRUE(wait_until([&] { return short_runs() == 1; }, 30s));
    std::weak_ptr<quillon::ShellState> watched = state_;
    auto launched = attempts();
    {
        std::lock_guard lock(state_->mutex);
        quillon::stop_home_base_for_exit(*state_);
    }
    // The supervision thread holds the state for as long as it runs.
    EXPECT_TRUE(wait_until([&] { return state_.use_count() == 1; }, 5s)) << "the watch still waits";
    EXPECT_EQ(attempts(), launched);
}

// ---- Restarts ---------------------------------------------------------------

class Restart : public Supervision {
protected:
    // A home base of ours on `port` and the main window on it, as after
    // start-up.
    void running_with_window(std::uint16_t port) {
        {
            std::lock_guard lock(state_->mutex);
            state_->port = port;
            ASSERT_TRUE(quillon::launch_home_base(*state_).ok());
        }
        ASSERT_TRUE(quillon::wait_for_port(port, 30));
        {
            std::lock_guard lock(state_->mutex);
            state_->listening = true;
        }
        quillon::open_main_window(desktop_.app(), quillon::home_base_page(*state_));
        ASSERT_TRUE(desktop_.wait_for_call("create main http://127.0.0.1:" + std::to_string(port) + "/app"));
    }

    void restart(bool probe_first) { quillon::restart_home_base(desktop_.app(), state_, probe_first); }
};

TEST_F(Restart, CreatesTheWindowWhenThereIsNone) {
    restart(false);
    ASSERT_TRUE(desktop_.wait_for_call("create main http://127.0.0.1:8788/app"));
    EXPECT_TRUE(quillon::port_in_use(8788)) << "the window came before the home base listened";
}

TEST_F(Restart, SamePortReloadsThePageOfTheNewHomeBase) {
    running_with_window(8789);
    auto old = child_id(*state_);

    restart(false);  // no new choice of port, though 8788 is free

    EXPECT_NE(child_id(*state_), old);
    EXPECT_EQ(current_port(*state_), 8789);
    ASSERT_TRUE(desktop_.wait_for_call("script main location.reload()"));
    EXPECT_TRUE(quillon::port_in_use(8789));
    EXPECT_FALSE(has_call_starting("navigate"));
}

TEST_F(Restart, ProbeFirstMovesBackTo8788AndNavigates) {
    running_with_window(8789);

    restart(true);

    EXPECT_EQ(current_port(*state_), 8788);
    ASSERT_TRUE(desktop_.wait_for_call("navigate main http://127.0.0.1:8788/app"));
    EXPECT_TRUE(child_id(*state_));
    EXPECT_FALSE(quillon::port_in_use(8789)) << "the old home base still runs";
    EXPECT_FALSE(has_call_starting("script"));
}

TEST_F(Restart, ProbeFirstReusesAHealthyHomeBaseOn8788) {
    if (!quillon::test::listener_owners_known()) GTEST_SKIP() << "the system does not tell whose listener it is";
    running_with_window(8790);
    quillon::test::write_text(state_->data_dir / ".token", "t0k");
    LoopbackServer healthy(8788, {"HTTP/1.1 200 OK\r\n\r\n"});
    ASSERT_TRUE(healthy.listening());

    restart(true);

    EXPECT_FALSE(child_id(*state_));
    EXPECT_EQ(current_port(*state_), 8788);
    EXPECT_FALSE(quillon::port_in_use(8790));
    EXPECT_TRUE(desktop_.wait_for_call("navigate main http://127.0.0.1:8788/app#t=t0k"));
}

TEST_F(Restart, AHiddenWindowIsRefreshedAndStaysHidden) {
    running_with_window(8788);
    ASSERT_EQ(desktop_.request_close("main"), std::optional<bool>(true));
    ASSERT_TRUE(desktop_.wait_for_call("hide main"));
    auto before = desktop_.calls().size();

    restart(false);

    ASSERT_TRUE(desktop_.wait_for_call("script main location.reload()"));
    auto calls = desktop_.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
              std::vector<std::string>{"script main location.reload()"});
}

TEST_F(Restart, ManyRestartsFromManyThreadsLeaveExactlyOneHomeBase) {
    ASSERT_TRUE(watching());

    constexpr int threads = 4;
    constexpr int restarts_each = 5;
    auto finished = std::make_shared<std::atomic<int>>(0);
    for (int t = 0; t < threads; ++t) {
        std::thread([app = desktop_.app(), state = state_, t, finished] {
            for (int i = 0; i < restarts_each; ++i) quillon::restart_home_base(app, state, (t + i) % 2 == 1);
            ++*finished;
        }).detach();
    }
    ASSERT_TRUE(wait_until([&] { return *finished == threads; }, 120s)) << "restarts deadlocked";

    ASSERT_TRUE(home_base_up(8788));
    EXPECT_EQ(current_port(*state_), 8788);
    // Stand-ins keep trying to bind while the port is taken: a second one
    // still running would take the port as soon as ours is stopped.
    quillon::test::stop_child(*state_);
    EXPECT_FALSE(wait_until([] { return quillon::port_in_use(8788); }, 2s)) << "another home base was left running";
}

// ---- Menu clicks while the start-up probe runs ------------------------------

// 8788 is held by a listener that takes the health request and stalls, so
// the start-up probe spends its 3 s receive time-out there. It does so
// without the lock: the menu stays usable meanwhile.
class ClicksDuringTheProbe : public ::testing::Test {
protected:
    ClicksDuringTheProbe()
        : desktop_({.setup = {}, .on_window_event = quillon::close_hook, .on_run_event = quillon::exit_hook}) {}

    void SetUp() override {
        if (!quillon::test::listener_owners_known()) GTEST_SKIP() << "the token is never sent to an unknown owner";
        quillon::test::write_text(state_->data_dir / ".token", "t0k");
        ASSERT_TRUE(stalling_.listening());
        desktop_.start();
        desktop_.on_ui([&] {
            quillon::desktop::manage(desktop_.app(), state_);
            ASSERT_TRUE(quillon::build_tray(desktop_.app(), state_).ok());
        });
        quillon::start_supervision(desktop_.app(), state_, true);
        ASSERT_TRUE(wait_until([&] {
            auto received = stalling_.received();
            return std::any_of(received.begin(), received.end(),
                               [](const std::string& r) { return r.starts_with("GET /health"); });
        })) << "the probe never asked 8788";
    }

    void TearDown() override { quillon::test::stop_child(*state_); }

    bool probing() {
        std::lock_guard lock(state_->mutex);
        return state_->probing;
    }

    quillon::test::TempDir dir_;
    std::shared_ptr<quillon::ShellState> state_ = quillon::test::make_state(dir_.path());
    LoopbackServer stalling_{8788, {"", "HTTP/1.1 200 OK\r\n\r\n"}, 5s};
    quillon::fake::Desktop desktop_;
};

TEST_F(ClicksDuringTheProbe, OpenCreatesTheWindowAtOnceAndThePortFoundLaterMovesIt) {
    ASSERT_TRUE(desktop_.click("open"));
    EXPECT_TRUE(probing()) << "the click waited for the probe";
    EXPECT_EQ(desktop_.calls(),
              (std::vector<std::string>{"tray Quillon", "create main http://127.0.0.1:8788/app#t=t0k"}));

    // 8788 was not ours: the window follows the home base to 8789.
    EXPECT_TRUE(desktop_.wait_for_call("navigate main http://127.0.0.1:8789/app#t=t0k"));
    EXPECT_TRUE(quillon::wait_for_port(8789, 30));
}

TEST_F(ClicksDuringTheProbe, QuitEndsAtOnceAndTheProbeLaunchesNothingAfterIt) {
    ASSERT_TRUE(desktop_.click("quit"));
    EXPECT_TRUE(probing()) << "the click waited for the probe";
    EXPECT_EQ(desktop_.join(), 0);

    ASSERT_TRUE(wait_until([&] { return !probing(); })) << "the probe never ended";
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(child_id(*state_));
    EXPECT_FALSE(quillon::port_in_use(8789));
    EXPECT_FALSE(fs::exists(state_->data_dir / "home-base.log")) << "a home base was launched after quit";
}

TEST_F(ClicksDuringTheProbe, ARestartClickedDuringTheProbeRunsAfterIt) {
    ASSERT_TRUE(desktop_.click("restart"));
    EXPECT_TRUE(probing()) << "the click waited for the probe";
    EXPECT_FALSE(child_id(*state_)) << "the restart launched beside the probe";

    // The probe launches on 8789; the queued restart then replaces that home
    // base and, with no window yet (--tray), creates one once the new one
    // listens: nothing else here would.
    ASSERT_TRUE(desktop_.wait_for_call("create main http://127.0.0.1:8789/app#t=t0k", 60s));
    EXPECT_EQ(current_port(*state_), 8789);
    quillon::test::stop_child(*state_);
    EXPECT_FALSE(wait_until([] { return quillon::port_in_use(8789); }, 2s)) << "another home base was left running";
}

// ---- The real home base -------------------------------------------------------

// node on PATH and the repository's homebase folder, found upwards from the
// test program; nullopt when either is missing (as under Wine).
std::optional<std::pair<fs::path, fs::path>> real_home_base() {
    std::string path = quillon::os::env_var("PATH").value_or("");
#ifdef _WIN32
    const char separator = ';';
    const char* node_name = "node.exe";
#else
    const char separator = ':';
    const char* node_name = "node";
#endif
    std::optional<fs::path> node;
    for (std::size_t start = 0; start <= path.size() && !node;) {
        std::size_t end = std::min(path.find(separator, start), path.size());
        fs::path candidate = fs::path(path.substr(start, end - start)) / node_name;
        if (end > start && fs::is_regular_file(candidate)) node = candidate;
        start = end + 1;
    }
    if (!node) return std::nullopt;
    for (fs::path dir = quillon::os::executable_dir().value_or(fs::path()); dir.has_relative_path();
         dir = dir.parent_path()) {
        if (fs::exists(dir / "homebase" / "src" / "index.js")) return std::pair{*node, dir / "homebase"};
    }
    return std::nullopt;
}

TEST_F(Supervision, RealHomeBaseIsFoundHealthyWithItsTokenAndRelaunchedWhenKilled) {
    auto real = real_home_base();
    if (!real) GTEST_SKIP() << "node or the homebase folder is not at hand";
    state_ = std::make_shared<quillon::ShellState>(dir_.path() / "data", real->second, real->first);
    ASSERT_TRUE(watching_on_8788_with_any_token());

    // A shell reading the same token reuses it; one with another token does not.
    auto same_user = quillon::choose_port(state_->data_dir);
    EXPECT_FALSE(same_user.launch);
    EXPECT_EQ(same_user.port, 8788);
    quillon::test::write_text(dir_.path() / "other" / ".token", "not-the-token");
    auto other_user = quillon::choose_port(dir_.path() / "other");
    EXPECT_TRUE(other_user.launch);
    EXPECT_EQ(other_user.port, 8789);

    auto first = child_id(*state_);
    kill_home_base();
    EXPECT_TRUE(wait_until([&] { return child_id(*state_) != first && quillon::port_in_use(8788); }));
}

// ---- Readiness and the .env stamp -------------------------------------------

TEST(WaitForPort, SeesAPortThatStartsListeningLater) {
    std::unique_ptr<LoopbackServer> late;
    std::thread starter([&] {
        std::this_thread::sleep_for(1s);
        late = std::make_unique<LoopbackServer>(8792);
    });
    EXPECT_TRUE(quillon::wait_for_port(8792, 30));
    starter.join();
}

TEST(WaitForPort, GivesUpWhenTheBudgetIsUsed) {
    EXPECT_FALSE(quillon::wait_for_port(8793, 1));
    LoopbackServer listening(8793);
    ASSERT_TRUE(listening.listening());
    EXPECT_FALSE(quillon::wait_for_port(8793, 0)) << "a used-up budget is checked first";
    EXPECT_TRUE(quillon::wait_for_port(8793, 1));
}

TEST(EnvStamp, FollowsTheLastWriteTimeOfDotEnv) {
    quillon::test::TempDir dir;
    EXPECT_EQ(quillon::env_stamp(dir.path()), std::nullopt);
    fs::path env = dir.path() / ".env";
    quillon::test::write_text(env, "PORT=8788\n");
    auto first = quillon::env_stamp(dir.path());
    ASSERT_TRUE(first);
    EXPECT_EQ(quillon::env_stamp(dir.path()), first);
    fs::last_write_time(env, fs::last_write_time(env) - 1h);
    auto second = quillon::env_stamp(dir.path());
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
}

}  // namespace
