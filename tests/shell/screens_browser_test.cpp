// Screens, full screen, the clipboard and the keyboard through the real host
// and WebKit: on the suite's display, and on X servers of the test's own with
// two screens joined by Xinerama.
#include "browser/window_placement.h"
#include "common/product.h"
#include "common/text.h"
#include "tests/devices/udev_keyboards.h"
#include "tests/shell/host_process.h"
#include "tests/shell/x_display.h"

#include <gtest/gtest.h>

using namespace marvix;
using namespace marvix::test;

namespace {

class Screens : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "no X display: run the suite through scripts/test.sh (Xvfb)";
    }
    const std::string title = toUtf8(hostWindowTitle());
};

XRect rect(const WindowRect& r) {
    return {r.x, r.y, r.width, r.height};
}

std::string expectedScreens(bool multi, int count, const std::string& region) {
    return std::string("{\"multi\":") + (multi ? "true" : "false") +
           ",\"count\":" + std::to_string(count) + ",\"region\":" + region +
           ",\"keyboard\":" + (udevKnowsAKeyboard() ? "true" : "false") + "}";
}

TEST_F(Screens, OneScreenClipboardKeyboardAndFullScreenInAndOut) {
    HostProcess host;
    host.start("screens.html");
    const auto screens = host.waitReport("screens");
    ASSERT_TRUE(screens) << readFile(host.dir().file("host-output.txt"));
    EXPECT_EQ(*screens, expectedScreens(false, 1, "[0,0,0,0]"));

    // The text is on the desktop's clipboard for any other program.
    ASSERT_EQ(host.waitReport("copied"), "true");
    EXPECT_EQ(readClipboard(), "中文");
    host.raiseFlag("copyEmpty");
    ASSERT_EQ(host.waitReport("copiedEmpty"), "true");
    EXPECT_EQ(readClipboard(), "") << "an empty text replaces the last one";

    const XRect screen = rootRect();
    const XRect normal = rect(normalPlacement(screen.width, screen.height));
    const XRect full{0, 0, screen.width, screen.height};
    auto seen = waitWindowRect(title, host.pid(), normal);
    ASSERT_TRUE(seen && *seen == normal) << (seen ? describe(*seen) : "no window");

    host.raiseFlag("enter");
    EXPECT_EQ(host.waitReport("entered"), "0");
    seen = waitWindowRect(title, host.pid(), full);
    EXPECT_TRUE(seen && *seen == full) << (seen ? describe(*seen) : "no window");
    EXPECT_EQ(host.waitReport("enteredAgain"), "0");

    host.raiseFlag("leave");
    EXPECT_EQ(host.waitReport("left"), "0");
    seen = waitWindowRect(title, host.pid(), normal);
    EXPECT_TRUE(seen && *seen == normal) << (seen ? describe(*seen) : "no window");

    // The page's own Fullscreen API (it needs a click) takes the same road.
    ASSERT_TRUE(clickAt(normal.x + normal.width / 2, normal.y + 20));
    EXPECT_EQ(host.waitReport("pageEnter"), "asked");
    seen = waitWindowRect(title, host.pid(), full);
    EXPECT_TRUE(seen && *seen == full) << (seen ? describe(*seen) : "no window");
    host.raiseFlag("pageLeave");
    EXPECT_EQ(host.waitReport("pageLeave"), "asked");
    seen = waitWindowRect(title, host.pid(), normal);
    EXPECT_TRUE(seen && *seen == normal) << (seen ? describe(*seen) : "no window");

    // Leaving by setFullScreen ends the page's own full screen as well.
    ASSERT_TRUE(clickAt(normal.x + normal.width / 2, normal.y + 20));
    seen = waitWindowRect(title, host.pid(), full);
    EXPECT_TRUE(seen && *seen == full) << (seen ? describe(*seen) : "no window");
    host.raiseFlag("appLeave");
    EXPECT_EQ(host.waitReport("inPageFullScreen"), "true");
    EXPECT_EQ(host.waitReport("appLeft"), "0");
    seen = waitWindowRect(title, host.pid(), normal);
    EXPECT_TRUE(seen && *seen == normal) << (seen ? describe(*seen) : "no window");
    EXPECT_EQ(host.waitReport("pageEnded"), "true");

    const std::string log = host.messageLog();
    EXPECT_NE(log.find("post 32609 1 0\npost 32609 1 0\n"), std::string::npos) << log;
    EXPECT_EQ(host.stop(), 0);
    for (const std::string& r : host.reports())
        EXPECT_EQ(r.find("Error="), std::string::npos) << r;
}

struct TwoScreenCase {
    const char* server;
    std::vector<std::string> arguments;
    const char* region;
};

void runTwoScreens(const TwoScreenCase& c, const std::string& title) {
    PrivateXServer x(c.server, c.arguments);
    ASSERT_FALSE(x.display().empty()) << c.server << " did not start";
    HostProcess host;
    host.setDisplay(x.display());
    host.start("screens.html");
    const auto screens = host.waitReport("screens");
    ASSERT_TRUE(screens) << readFile(host.dir().file("host-output.txt"));
    EXPECT_EQ(*screens, expectedScreens(true, 2, c.region)) << c.server;

    // The first screen is the primary: the window sits at its right edge and
    // full screen covers it, leaving the customer's screen alone.
    const XRect normal{1420, 0, 480, 972};
    auto seen = waitWindowRect(title, host.pid(), normal, x.display());
    EXPECT_TRUE(seen && *seen == normal) << (seen ? describe(*seen) : "no window");
    host.raiseFlag("copyEmpty");
    host.raiseFlag("enter");
    const XRect full{0, 0, 1920, 1080};
    seen = waitWindowRect(title, host.pid(), full, x.display());
    EXPECT_TRUE(seen && *seen == full) << (seen ? describe(*seen) : "no window");
    host.raiseFlag("leave");
    seen = waitWindowRect(title, host.pid(), normal, x.display());
    EXPECT_TRUE(seen && *seen == normal) << (seen ? describe(*seen) : "no window");
    EXPECT_EQ(host.stop(), 0);
}

// Xvfb joins its screens with Xinerama but puts every screen at 0, 0 (it has
// no layout), so the second screen lies over the first.
TEST_F(Screens, TwoXvfbScreensJoinedByXinerama) {
    runTwoScreens({"Xvfb",
                   {"+xinerama", "-screen", "0", "1920x1080x24", "-screen", "1", "1280x1024x24"},
                   "[0,0,1280,1024]"},
                  title);
}

// Xephyr places its screens side by side, as a real dual-screen counter has
// them; it runs inside the suite's display.
TEST_F(Screens, TwoXephyrScreensSideBySide) {
    runTwoScreens({"Xephyr",
                   {"+xinerama", "-screen", "1920x1080", "-screen", "1280x1024+1920+0"},
                   "[1920,0,1280,1024]"},
                  title);
}

} // namespace
