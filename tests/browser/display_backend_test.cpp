// Which display backend the host opens, and the time a start-up id carries.
#include "browser/display_backend.h"

#include <gtest/gtest.h>

using namespace marvix;

namespace {

// The session values are the X display, whether it answered, and the Wayland display. Under auto a
// reachable X display wins even beside Wayland, a set but silent DISPLAY counts as none, and with
// neither the answer is still x11. A setting of x11 or wayland is followed whatever the session
// offers.
TEST(DisplayBackend, AutoPrefersAReachableXDisplay) {
    struct Case {
        const char* what;
        std::string setting;
        DisplaySession session;
        std::string backend;
        std::string logPart;
    } cases[] = {
        {"GNOME on Wayland: Xwayland", "auto", {":0", true, "wayland-0"}, "x11", "X display :0"},
        {"empty means auto", "", {":1", true, ""}, "x11", "(auto: X display :1 reachable)"},
        {"Wayland without Xwayland",
         "auto",
         {"", false, "wayland-0"},
         "wayland",
         "no X display reachable, Wayland display wayland-0"},
        {"a DISPLAY nobody answers on",
         "auto",
         {":9", false, "wayland-1"},
         "wayland",
         "Wayland display wayland-1"},
        {"nothing at all: GTK says what it could not open",
         "auto",
         {"", false, ""},
         "x11",
         "neither an X nor a Wayland display"},
        {"x11 asked for", "x11", {":0", true, "wayland-0"}, "x11", "displayBackend=x11)"},
        {"x11 asked for without X",
         "x11",
         {"", false, "wayland-0"},
         "x11",
         "no X display reachable"},
        {"wayland asked for beside Xwayland",
         "wayland",
         {":0", true, "wayland-0"},
         "wayland",
         "displayBackend=wayland"},
        {"an unknown word is auto, and said",
         "gtk4",
         {":0", true, "wayland-0"},
         "x11",
         "displayBackend 'gtk4' is none of auto, x11, wayland"},
    };
    for (const Case& c : cases) {
        const BackendChoice choice = chooseDisplayBackend(c.setting, c.session);
        EXPECT_EQ(choice.backend, c.backend) << c.what;
        EXPECT_NE(choice.logLine.find(c.logPart), std::string::npos)
            << c.what << ": " << choice.logLine;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check; logPart may stand anywhere in the line.
        EXPECT_EQ(choice.logLine.rfind("display backend " + c.backend, 0), 0u) << c.what;
    }
}

// The time is what follows the last _TIME, and it must be digits to the end. In host_TIME_TIME55
// the first marker is followed by no number, the last by 55. A missing, malformed or too large
// time gives 0.
TEST(DisplayBackend, TheTimeAStartupIdCarries) {
    struct Case {
        std::string id;
        uint32_t time;
    } cases[] = {
        {"_TIME4567", 4567},
        {"launcher-123-host-marvixshop-1_TIME987654", 987654},
        {"_TIME4294967295", 4294967295u},
        {"_TIME4294967296", 0}, // beyond X's 32 bits
        {"_TIME", 0},
        {"_TIME12x", 0},
        {"gnome-shell/marvixshop/1234-0-host_TIME_TIME55", 55},
        {"a-wayland-token-without-time", 0},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(startupIdTime(c.id), c.time) << c.id;
}

} // namespace
