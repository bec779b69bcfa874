// The main window on the recording desktop: the address it loads, and what
// open, refresh and close ask of the desktop.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/test_support.h"
#include "fake/fake_desktop.h"
#include "homebase/homebase.h"
#include "window/main_window.h"

namespace {

using Calls = std::vector<std::string>;
using quillon::test::write_text;

class MainWindow : public ::testing::Test {
protected:
    MainWindow() : desktop_({.setup = {}, .on_window_event = quillon::close_hook, .on_run_event = {}}) {}

    void SetUp() override {
        desktop_.start();
        set_listening(true);
    }

    void open() { quillon::open_main_window(desktop_.app(), quillon::home_base_page(*state_)); }
    void refresh(bool port_changed) {
        quillon::refresh_main_window(desktop_.app(), quillon::home_base_page(*state_), port_changed);
    }
    void follow() { quillon::follow_home_base(desktop_.app(), quillon::home_base_page(*state_)); }

    void set_listening(bool listening) {
        std::lock_guard lock(state_->mutex);
        state_->listening = listening;
    }
    std::string standby_html() { return desktop_.page("main").value_or(quillon::fake::Desktop::Page{}).standby_html; }

    void set_token(std::string_view token) { write_text(state_->data_dir / ".token", token); }
    void set_port(std::uint16_t port) {
        std::lock_guard lock(state_->mutex);
        state_->port = port;
    }

    quillon::test::TempDir dir_;
    std::shared_ptr<quillon::ShellState> state_ = quillon::test::make_state(dir_.path());
    quillon::fake::Desktop desktop_;
};

constexpr const char* plain_url = "http://127.0.0.1:8788/app";

}  // namespace

TEST(MainWindowUrl, OpensOnTheHomeBaseUrlWithTheTokenInTheFragment) {
    struct Case {
        const char* token;  // nullptr: no token file
        std::uint16_t port;
        const char* built;
        const char* loaded;
    };
    const Case cases[] = {
        {nullptr, 8788, "http://127.0.0.1:8788/app", "http://127.0.0.1:8788/app"},
        {"", 8788, "http://127.0.0.1:8788/app", "http://127.0.0.1:8788/app"},
        {"abc", 8788, "http://127.0.0.1:8788/app#t=abc", "http://127.0.0.1:8788/app#t=abc"},
        {"a b\"<é", 8790, "http://127.0.0.1:8790/app#t=a b\"<é", "http://127.0.0.1:8790/app#t=a%20b%22%3C%C3%A9"},
        {"x#y%zz", 8799, "http://127.0.0.1:8799/app#t=x#y%zz", "http://127.0.0.1:8799/app#t=x#y%zz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.built);
        quillon::test::TempDir dir;
        auto state = quillon::test::make_state(dir.path());
        if (c.token) write_text(state->data_dir / ".token", c.token);
        state->port = c.port;
        quillon::fake::Desktop desktop;
        desktop.start();

        EXPECT_EQ(quillon::home_base_url(*state), c.built);
        state->listening = true;
        quillon::open_main_window(desktop.app(), quillon::home_base_page(*state));

        EXPECT_EQ(desktop.calls(), Calls{std::string("create main ") + c.loaded});
        auto created = desktop.created();
        ASSERT_EQ(created.size(), 1u);
        const auto& window = created[0];
        EXPECT_EQ(window.label, "main");
        EXPECT_EQ(window.title, "Quillon");
        EXPECT_EQ(std::pair(window.inner.width, window.inner.height), std::pair(1180, 780));
        EXPECT_EQ(std::pair(window.min_inner.width, window.min_inner.height), std::pair(760, 480));
    }
}

TEST_F(MainWindow, ClosingHidesAndOpeningShowsTheSamePageAgain) {
    open();
    EXPECT_EQ(desktop_.request_close("main"), std::optional<bool>(true));
    set_token("changed");
    open();
    ASSERT_TRUE(desktop_.wait_for_call("focus main"));
    EXPECT_EQ(desktop_.calls(),
              (Calls{std::string("create main ") + plain_url, "hide main", "show main", "focus main"}));
}

// A window hidden past the interval lets its web engine go; shown again it
// comes back on the address as it is then, token and all. Shown sooner, or
// playing sound, it keeps its page.
TEST(HiddenWindow, LetsItsEngineGoOnlyOnceHiddenForTheWholeIntervalAndSilent) {
    using namespace std::chrono_literals;
    constexpr auto interval = 100ms;
    quillon::test::TempDir dir;
    auto state = quillon::test::make_state(dir.path());
    state->listening = true;
    quillon::fake::Desktop desktop(
        {.setup = {}, .on_window_event = quillon::close_hook, .on_run_event = {}, .release_hidden_after = interval});
    desktop.start();
    auto open = [&] { quillon::open_main_window(desktop.app(), quillon::home_base_page(*state)); };
    auto releases = [&] {
        auto calls = desktop.calls();
        return std::count(calls.begin(), calls.end(), "release main");
    };

    open();
    desktop.request_close("main");
    open();
    desktop.pass_time(3 * interval);
    EXPECT_EQ(releases(), 0) << "shown again within the interval";

    desktop.set_playing_audio("main", true);
    desktop.request_close("main");
    desktop.pass_time(3 * interval);
    EXPECT_EQ(releases(), 0) << "hidden while playing sound";
    desktop.set_playing_audio("main", false);
    ASSERT_TRUE(desktop.wait_for_call("release main"));
    desktop.pass_time(3 * interval);
    EXPECT_EQ(releases(), 1);
    EXPECT_FALSE(desktop.page("main")->served);

    // An earlier open focused it too: the wait is for this one's focus.
    auto focuses = [&] {
        auto all = desktop.calls();
        return std::count(all.begin(), all.end(), "focus main");
    };
    auto focused_before = focuses();
    write_text(state->data_dir / ".token", "fresh");
    open();
    ASSERT_TRUE(quillon::fake::wait_until([&] { return focuses() > focused_before; }));
    auto calls = desktop.calls();
    auto released = std::find(calls.begin(), calls.end(), "release main");
    EXPECT_EQ(Calls(released, calls.end()),
              (Calls{"release main", std::string("navigate main ") + plain_url + "#t=fresh", "show main",
                     std::string("restore main ") + plain_url + "#t=fresh", "focus main"}));
    EXPECT_TRUE(desktop.page("main")->served);
}

TEST_F(MainWindow, TwoThreadsOpeningAtOnceMakeOneWindow) {
    std::thread first([&] { open(); });
    std::thread second([&] { open(); });
    first.join();
    second.join();
    auto calls = desktop_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("create main ") + plain_url), 1);
    EXPECT_EQ(desktop_.created().size(), 1u);
}

TEST_F(MainWindow, RefusedCreationIsDroppedAndTheNextOpenTriesAgain) {
    desktop_.set_create_fails(true);
    open();
    EXPECT_FALSE(quillon::desktop::window_exists(desktop_.app(), "main"));
    desktop_.set_create_fails(false);
    open();
    EXPECT_TRUE(quillon::desktop::window_exists(desktop_.app(), "main"));
    EXPECT_EQ(desktop_.calls(),
              (Calls{std::string("create-failed main ") + plain_url, std::string("create main ") + plain_url}));
}

TEST_F(MainWindow, RefreshCreatesNavigatesOrReloadsAndNeverShows) {
    refresh(false);
    EXPECT_EQ(desktop_.calls(), Calls{std::string("create main ") + plain_url});
    desktop_.request_close("main");

    // Same port: the page reloads its own address, whatever the token now is.
    set_token("new token");
    refresh(false);
    // Another port: the address is built afresh, with the token read now.
    set_port(8790);
    refresh(true);
    ASSERT_TRUE(desktop_.wait_for_call("navigate main http://127.0.0.1:8790/app#t=new%20token"));
    EXPECT_EQ(desktop_.calls(),
              (Calls{std::string("create main ") + plain_url, "hide main", "script main location.reload()",
                     "navigate main http://127.0.0.1:8790/app#t=new%20token"}));
}

// ---- The shell's own page ----------------------------------------------------

constexpr const char* starting = "Mission control is starting\u2026";

TEST_F(MainWindow, OpenedWhileTheHomeBaseIsDownShowsTheShellsPageThenMovesOnByItself) {
    set_token("s3cret");
    set_listening(false);
    open();
    ASSERT_EQ(desktop_.created().size(), 1u);
    EXPECT_TRUE(desktop_.created()[0].standby_first);
    EXPECT_NE(standby_html().find(starting), std::string::npos) << standby_html();
    EXPECT_EQ(standby_html().find("s3cret"), std::string::npos) << "the token is in the shell's page";
    follow();  // still not listening: nothing loads
    EXPECT_EQ(desktop_.calls(), Calls{"create main http://127.0.0.1:8788/app#t=s3cret"});

    set_listening(true);
    follow();
    ASSERT_TRUE(desktop_.wait_for_call("navigate main http://127.0.0.1:8788/app#t=s3cret"));
    follow();  // the page the home base served stays
    open();
    ASSERT_TRUE(desktop_.wait_for_call("focus main"));
    auto calls = desktop_.calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("navigate"); }),
              1);
}

TEST_F(MainWindow, AfterAFailedLoadARefreshLoadsTheHomeBasesPageAndReloadsItOnlyOnceServed) {
    open();
    follow();
    desktop_.fail_load("main");
    set_listening(false);
    follow();
    // A refresh on the same port cannot reload the shell's page: it loads the
    // home base's.
    refresh(false);
    ASSERT_TRUE(desktop_.wait_for_call("navigate main " + std::string(plain_url)));
    refresh(false);
    ASSERT_TRUE(desktop_.wait_for_call("script main location.reload()"));
    EXPECT_EQ(desktop_.calls(), (Calls{std::string("create main ") + plain_url,
                                       std::string("navigate main ") + plain_url, "script main location.reload()"}));
}

TEST(ShellPage, SaysWhatTheHomeBaseIsDoingInPlainWords) {
    struct Case {
        std::optional<std::string> launch_error;
        unsigned short_runs;
        const char* note;
    };
    const Case cases[] = {
        {std::nullopt, 0, starting},
        {std::nullopt, 5, starting},
        {std::nullopt, 6,
         "Mission control keeps stopping. Quillon will try again in a moment; \u201cOpen log\u201d in the tray menu "
         "shows why."},
        {"could not start node: <no such file> (2)", 9,
         "Mission control could not start: could not start node: &lt;no such file&gt; (2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        quillon::test::TempDir dir;
        auto state = quillon::test::make_state(dir.path());
        write_text(state->data_dir / ".token", "s3cret");
        state->launch_error = c.launch_error;
        state->short_runs = c.short_runs;
        auto page = quillon::home_base_page(*state);
        EXPECT_FALSE(page.listening);
        EXPECT_EQ(page.url, "http://127.0.0.1:8788/app#t=s3cret");
        std::string html = quillon::shell_page(page.note);
        EXPECT_NE(html.find(std::string("<p>") + c.note + "</p>"), std::string::npos) << html;
        EXPECT_EQ(html.find("s3cret"), std::string::npos);
        EXPECT_EQ(html.find("<script"), std::string::npos);
        EXPECT_EQ(html.find("http"), std::string::npos) << "the page reaches out";
    }
}
