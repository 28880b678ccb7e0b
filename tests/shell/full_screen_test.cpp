// The full-screen flag and the two layouts of the host window, without a
// display.
#include "browser/full_screen.h"
#include "browser/window_placement.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

using namespace marvix;

namespace {

using Step = FullScreenStep;

// Each case feeds its codes to a new state one by one. As the cases show, 1 enters, 0 leaves, 2
// switches to the other layout, and other codes give Step::None. A code that asks for the layout
// already shown gives Step::None too.
TEST(FullScreen, RequestsFromTheNormalLayout) {
    struct Case {
        const char* what;
        std::vector<int> codes;
        std::vector<Step> steps;
        bool on;
    } cases[] = {
        {"enter", {1}, {Step::Enter}, true},
        {"enter twice: the second does nothing", {1, 1}, {Step::Enter, Step::None}, true},
        {"leave while normal does nothing", {0}, {Step::None}, false},
        {"toggle enters, toggle returns", {2, 2}, {Step::Enter, Step::Leave}, false},
        {"enter, then toggle leaves", {1, 2}, {Step::Enter, Step::Leave}, false},
        {"enter, leave, leave", {1, 0, 0}, {Step::Enter, Step::Leave, Step::None}, false},
        {"unknown codes change nothing", {5, -1, 3}, {Step::None, Step::None, Step::None}, false},
        {"unknown code while full screen", {1, 7}, {Step::Enter, Step::None}, true},
    };
    for (const Case& c : cases) {
        FullScreenState state;
        EXPECT_FALSE(state.on()) << "starts in the normal layout";
        std::vector<Step> steps;
        for (int code : c.codes)
            steps.push_back(state.request(code));
        EXPECT_EQ(steps, c.steps) << c.what;
        EXPECT_EQ(state.on(), c.on) << c.what;
    }
}

// WindowRect is copied into this type so that EXPECT_EQ has an equality to compare with and a
// failure prints readable numbers.
struct Rect {
    int x, y, width, height;
    bool operator==(const Rect& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};
// googletest finds this through the argument's namespace, so a mismatch reads like "1420,0
// 480x972" and not as raw bytes.
std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << r.x << "," << r.y << " " << r.width << "x" << r.height;
}
Rect rect(const WindowRect& r) {
    return {r.x, r.y, r.width, r.height};
}

// The normal x is the monitor's x plus its width, less 480 for the window and 20 more: 1280 + 1920
// - 480 - 20 = 2700. The height is nine tenths of the monitor's, rounded down: 768 gives 691.
TEST(FullScreen, LayoutsOnThePrimaryMonitor) {
    auto monitor = [](int x, int y, int w, int h) {
        Monitor m;
        m.x = x;
        m.y = y;
        m.width = w;
        m.height = h;
        m.primary = true;
        return m;
    };
    struct Case {
        const char* what;
        std::optional<Monitor> primary;
        Rect normal, full;
    } cases[] = {
        {"1920 x 1080", monitor(0, 0, 1920, 1080), {1420, 0, 480, 972}, {0, 0, 1920, 1080}},
        {"1366 x 768", monitor(0, 0, 1366, 768), {866, 0, 480, 691}, {0, 0, 1366, 768}},
        {"primary right of another monitor",
         monitor(1280, 0, 1920, 1080),
         {2700, 0, 480, 972},
         {1280, 0, 1920, 1080}},
        {"no monitor known", std::nullopt, {1420, 0, 480, 972}, {0, 0, 1920, 1080}},
    };
    for (const Case& c : cases) {
        // An empty optional becomes a null pointer, for which both functions must answer as for a
        // 1920 x 1080 monitor at 0,0.
        const Monitor* primary = c.primary ? &*c.primary : nullptr;
        EXPECT_EQ(rect(normalPlacementOn(primary)), c.normal) << c.what;
        EXPECT_EQ(rect(fullScreenPlacementOn(primary)), c.full) << c.what;
    }
}

} // namespace
