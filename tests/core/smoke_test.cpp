#include <gtest/gtest.h>

#include "main/startup.h"

TEST(Startup, TrayFlagIsAWholeCaseSensitiveArgument) {
    using quillon::has_tray_flag;
    EXPECT_TRUE(has_tray_flag({"quillon", "--tray"}));
    EXPECT_TRUE(has_tray_flag({"quillon", "x", "--tray", "--tray"}));
    EXPECT_FALSE(has_tray_flag({"quillon", "--TRAY"}));
    EXPECT_FALSE(has_tray_flag({"quillon", "--tray=1"}));
    EXPECT_FALSE(has_tray_flag({"quillon"}));
}
