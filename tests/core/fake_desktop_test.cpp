// The recording backend under the real desktop front: what the other tests
// rely on when they read its log.
#include <gtest/gtest.h>

#include "fake/fake_desktop.h"

namespace desktop = quillon::desktop;
using quillon::fake::Desktop;
using Calls = std::vector<std::string>;

TEST(FakeDesktop, RecordsRequestsFromOtherThreadsInOrderOnTheUiThread) {
    int vetoes = 0;
    desktop::AppConfig config;
    config.on_window_event = [&](const desktop::AppHandle&, desktop::WindowEvent& event) {
        ++vetoes;
        event.veto = true;
    };
    Desktop fake(std::move(config));
    fake.start();
    auto app = fake.app();

    ASSERT_TRUE(desktop::create_window(app, {"main", "http://x/", "T", {10, 20}, {1, 2}}).ok());
    EXPECT_FALSE(desktop::create_window(app, {"main", "http://y/", "T", {}, {}}).ok());
    desktop::show_window(app, "main");
    desktop::hide_window(app, "other");  // no such window: skipped
    desktop::navigate_window(app, "main", "http://z/");
    desktop::run_script(app, "main", "location.reload()");
    EXPECT_TRUE(fake.wait_for_call("script main location.reload()"));
    EXPECT_EQ(fake.request_close("main"), std::optional<bool>(true));
    EXPECT_EQ(fake.request_close("other"), std::nullopt);
    EXPECT_EQ(vetoes, 1);

    desktop::request_exit(app, 3);
    EXPECT_EQ(fake.join(), 3);
    EXPECT_EQ(fake.calls(), (Calls{"create main http://x/", "show main", "navigate main http://z/",
                                   "script main location.reload()", "quit 3"}));
    ASSERT_EQ(fake.created().size(), 1u);
    EXPECT_EQ(fake.created()[0].inner.height, 20);

    // After the loop ended, waiting requests get the front's fallback answers.
    EXPECT_FALSE(desktop::window_exists(app, "main"));
}

TEST(FakeDesktop, RefusedCreationLeavesNoWindow) {
    Desktop fake;
    fake.start();
    fake.set_create_fails(true);
    EXPECT_FALSE(desktop::create_window(fake.app(), {"main", "u", "", {}, {}}).ok());
    EXPECT_FALSE(desktop::window_exists(fake.app(), "main"));
    fake.set_create_fails(false);
    EXPECT_TRUE(desktop::create_window(fake.app(), {"main", "u", "", {}, {}}).ok());
    EXPECT_EQ(fake.calls(), (Calls{"create-failed main u", "create main u"}));
}

TEST(FakeDesktop, MenuEventsReachTheTrayHandlerOnTheUiThread) {
    Desktop fake({}, {.default_icon = false});
    fake.start();
    EXPECT_FALSE(fake.click("open"));
    std::vector<std::string> seen;
    fake.on_ui([&] {
        EXPECT_EQ(desktop::default_window_icon(fake.app()), nullptr);
        desktop::TraySpec tray{nullptr, "tip", {{"a", "A"}}, [&](const desktop::AppHandle&, const std::string& id) {
                                   seen.push_back(id);
                               }};
        EXPECT_TRUE(desktop::add_tray_icon(fake.app(), std::move(tray)).ok());
    });
    EXPECT_TRUE(fake.click("a"));
    EXPECT_TRUE(fake.click("b"));
    EXPECT_EQ(seen, (Calls{"a", "b"}));
    ASSERT_TRUE(fake.tray());
    EXPECT_EQ(fake.tray()->tooltip, "tip");
    EXPECT_FALSE(fake.tray()->has_icon);
}
