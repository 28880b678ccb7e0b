// Screens, full screen, the clipboard and the keyboard through the real host
// and WebKit, on X servers of the test's own: one screen, and two screens
// joined by Xinerama.
#include "browser/window_placement.h"
#include "common/product.h"
#include "common/text.h"
#include "devices/screen_summary.h"
#include "mailbox/mailbox_protocol.h"
#include "tests/devices/udev_keyboards.h"
#include "tests/shell/host_process.h"
#include "tests/shell/screen.h"

#include <gtest/gtest.h>

using namespace marvix;
using namespace marvix::test;

namespace {

class Screens : public ::testing::Test {
protected:
    const std::string title = toUtf8(hostWindowTitle());
};

// Waits until the host window has the place and size `wanted`: empty then,
// else what the screen showed last, for the failure message.
std::string waitPlacement(const HostProcess& host, const std::string& title,
                          const WindowRect& wanted) {
    std::string seen;
    if (eventually([&] {
            const std::vector<ScreenWindow> windows = visibleWindows(host.pid(), title);
            seen = windows.size() == 1 ? describe(windows[0])
                                       : std::to_string(windows.size()) + " host windows";
            return windows.size() == 1 &&
                   placedAt(windows[0], wanted.x, wanted.y, wanted.width, wanted.height);
        }))
        return {};
    return seen;
}

std::string expectedScreens(bool multi, int count, const std::string& region) {
    return std::string("{\"multi\":") + (multi ? "true" : "false") +
           ",\"count\":" + std::to_string(count) + ",\"region\":" + region +
           ",\"keyboard\":" + (udevKnowsAKeyboard() ? "true" : "false") + "}";
}

TEST_F(Screens, OneScreenClipboardKeyboardAndFullScreenInAndOut) {
    PrivateScreen screen;
    if (screen.missing())
        GTEST_SKIP() << screen.failure();
    ASSERT_TRUE(screen.ok()) << screen.failure();
    HostProcess host;
    host.start("screens.html");
    const auto screens = host.waitReport("screens");
    ASSERT_TRUE(screens) << host.output();
    EXPECT_EQ(*screens, expectedScreens(false, 1, "[0,0,0,0]"));

    // The text is on the desktop's clipboard for any other program.
    ASSERT_EQ(host.waitReport("copied"), "true");
    EXPECT_EQ(readClipboard(), "中文");
    host.raiseFlag("copyEmpty");
    ASSERT_EQ(host.waitReport("copiedEmpty"), "true");
    EXPECT_EQ(readClipboard(), "") << "an empty text replaces the last one";

    const ScreenWindow size = screenSize();
    const WindowRect normal = normalPlacement(size.width, size.height);
    const WindowRect full{0, 0, size.width, size.height};
    ASSERT_EQ(waitPlacement(host, title, normal), "");

    host.raiseFlag("enter");
    EXPECT_EQ(host.waitReport("entered"), "0");
    EXPECT_EQ(waitPlacement(host, title, full), "");
    EXPECT_EQ(host.waitReport("enteredAgain"), "0");

    host.raiseFlag("leave");
    EXPECT_EQ(host.waitReport("left"), "0");
    EXPECT_EQ(waitPlacement(host, title, normal), "");

    // The page's own Fullscreen API (it needs a click) takes the same road.
    ASSERT_TRUE(clickScreen(normal.x + normal.width / 2, normal.y + 20));
    EXPECT_EQ(host.waitReport("pageEnter"), "asked");
    EXPECT_EQ(waitPlacement(host, title, full), "");
    EXPECT_EQ(host.waitReport("pageFullScreen1"), "in");
    host.raiseFlag("pageLeave");
    EXPECT_EQ(host.waitReport("pageLeave"), "asked");
    EXPECT_EQ(waitPlacement(host, title, normal), "");
    // WebKit has left it for the page too, so the next click may enter again.
    EXPECT_EQ(host.waitReport("pageFullScreen2"), "out");

    // Leaving by setFullScreen ends the page's own full screen as well.
    ASSERT_TRUE(clickScreen(normal.x + normal.width / 2, normal.y + 20));
    EXPECT_EQ(waitPlacement(host, title, full), "");
    EXPECT_EQ(host.waitReport("pageFullScreen3"), "in");
    host.raiseFlag("appLeave");
    EXPECT_EQ(host.waitReport("inPageFullScreen"), "true");
    EXPECT_EQ(host.waitReport("appLeft"), "0");
    EXPECT_EQ(waitPlacement(host, title, normal), "");
    EXPECT_EQ(host.waitReport("pageEnded"), "true");
    EXPECT_EQ(host.waitReport("pageFullScreen4"), "out");

    const std::string log = host.messageLog();
    EXPECT_NE(log.find("post 32609 1 0\npost 32609 1 0\n"), std::string::npos) << log;
    EXPECT_EQ(host.stop(), 0);
    for (const std::string& r : host.reports())
        EXPECT_EQ(r.find("Error="), std::string::npos) << r;
}

bool xrandr(const std::string& arguments) {
    const std::string command = "env -u LD_PRELOAD xrandr " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A customer's screen plugged in and out while the client runs: the page's
// answers follow, without a restart. Xvfb cannot plug in an output. It takes
// a monitor made by hand over part of its screen as a monitor of the desktop
// (its Xinerama lists it), but announces nothing for it; so the primary
// output's mode changes with it, making room as a desktop extended to a new
// screen does, and the server announces that change, which GDK reports.
TEST_F(Screens, AMonitorAddedOrRemovedChangesTheAnswersWithoutARestart) {
    PrivateScreen screen;
    if (screen.missing())
        GTEST_SKIP() << screen.failure();
    ASSERT_TRUE(screen.ok()) << screen.failure();
    ASSERT_TRUE(xrandr("--output screen --primary")) << "no RandR on " << screen.display();
    ASSERT_TRUE(xrandr("--newmode narrow 60 1600 1600 1600 1600 1080 1080 1080 1080"));
    ASSERT_TRUE(xrandr("--addmode screen narrow"));
    HostProcess host;
    host.start("monitors.html");
    const auto before = host.waitReport("screens0");
    ASSERT_TRUE(before) << host.output();
    EXPECT_EQ(*before, R"({"multi":false,"count":1,"region":[0,0,0,0]})");

    // The page looks once the host has published the new layout, so that it
    // never meets the moment between the two changes.
    ScreenSummaryReader published(screenSummaryPathFor(host.runtimeDir() + mailboxFileName()));
    const auto announce = [&](const std::string& monitor, const std::string& mode,
                              const ScreenSummary& expected) {
        ASSERT_TRUE(xrandr(monitor));
        ASSERT_TRUE(xrandr("--output screen --mode " + mode));
        ASSERT_TRUE(eventually([&] { return published.read() == expected; })) << monitor;
    };
    announce("--setmonitor CUSTOMER 320/85x480/127+1600+600 none", "narrow",
             {2, {1600, 600, 320, 480}});
    host.raiseFlag("step1");
    EXPECT_EQ(host.waitReport("screens1"),
              R"({"multi":true,"count":2,"region":[1600,600,320,480]})");

    announce("--delmonitor CUSTOMER", "1920x1080", {1, {}});
    host.raiseFlag("step2");
    EXPECT_EQ(host.waitReport("screens2"), R"({"multi":false,"count":1,"region":[0,0,0,0]})");

    // The page's answers came from what the host publishes, without a
    // question to the host on every call.
    const std::string log = host.messageLog();
    EXPECT_EQ(log.find("copydata screen-count"), std::string::npos) << log;
    EXPECT_EQ(host.stop(), 0);
    EXPECT_FALSE(published.read()) << "a host that closed publishes nothing";
}

struct TwoScreenCase {
    const char* server;
    std::vector<std::string> arguments;
    const char* region;
};

void runTwoScreens(const TwoScreenCase& c, const std::string& title) {
    PrivateScreen screen(c.server, c.arguments);
    if (screen.missing())
        GTEST_SKIP() << screen.failure();
    ASSERT_TRUE(screen.ok()) << screen.failure();
    HostProcess host;
    host.start("screens.html");
    const auto screens = host.waitReport("screens");
    ASSERT_TRUE(screens) << host.output();
    EXPECT_EQ(*screens, expectedScreens(true, 2, c.region)) << c.server;

    // The first screen is the primary: the window sits at its right edge and
    // full screen covers it, leaving the customer's screen alone.
    const WindowRect normal{1420, 0, 480, 972};
    EXPECT_EQ(waitPlacement(host, title, normal), "");
    host.raiseFlag("copyEmpty");
    host.raiseFlag("enter");
    EXPECT_EQ(waitPlacement(host, title, {0, 0, 1920, 1080}), "");
    host.raiseFlag("leave");
    EXPECT_EQ(waitPlacement(host, title, normal), "");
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
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "Xephyr needs a display to open in: run the suite under xvfb-run";
    // Xephyr is a client of that display: it must not reset under the test.
    ASSERT_TRUE(holdDisplay()) << "cannot reach the display " << getenv("DISPLAY");
    runTwoScreens({"Xephyr",
                   {"+xinerama", "-screen", "1920x1080", "-screen", "1280x1024+1920+0"},
                   "[1920,0,1280,1024]"},
                  title);
}

} // namespace
