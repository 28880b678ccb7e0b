// Which monitor is the customer's screen, over layouts as X servers report
// them (origin at the corner of the box around all monitors).
#include "devices/screens.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

// The defaults describe an ordinary secondary monitor on the desktop, so a row spells out only
// what differs. The two flags are easy to swap: the fifth argument is primary, the sixth
// inDesktop.
Monitor at(int x, int y, int w, int h, bool primary = false, bool inDesktop = true) {
    Monitor m;
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.primary = primary;
    m.inDesktop = inDesktop;
    return m;
}

// The expected region is measured from the primary's top left corner, not from the corner of the
// whole box. With the primary at x 1280 and the other monitor at 0, the result is 0 - 1280 =
// -1280. List order, not position, decides between several candidates.
TEST(Screens, ViceScreenOverLayouts) {
    struct Case {
        const char* layout;
        std::vector<Monitor> monitors;
        int count;
        ScreenRect vice;
    } cases[] = {
        {"no monitor known", {}, 0, {}},
        {"one monitor", {at(0, 0, 1920, 1080, true)}, 1, {}},
        {"second right of the primary",
         {at(0, 0, 1920, 1080, true), at(1920, 0, 1280, 1024)},
         2,
         {1920, 0, 1280, 1024}},
        {"second left of the primary: negative x",
         {at(1280, 0, 1920, 1080, true), at(0, 0, 1280, 1024)},
         2,
         {-1280, 0, 1280, 1024}},
        {"second above the primary: negative y",
         {at(0, 768, 1920, 1080, true), at(320, 0, 1024, 768)},
         2,
         {320, -768, 1024, 768}},
        {"primary listed last",
         {at(1920, 0, 1280, 1024), at(0, 0, 1920, 1080, true)},
         2,
         {1920, 0, 1280, 1024}},
        {"three monitors: the first non-primary in order",
         {at(0, 0, 1920, 1080, true), at(3200, 0, 800, 600), at(1920, 0, 1280, 1024)},
         3,
         {3200, 0, 800, 600}},
        {"a connected output off the desktop is skipped",
         {at(0, 0, 1920, 1080, true), at(0, 0, 1024, 768, false, false), at(1920, 0, 1280, 1024)},
         2,
         {1920, 0, 1280, 1024}},
        {"only the primary on the desktop",
         {at(0, 0, 1920, 1080, true), at(1920, 0, 1280, 1024, false, false)},
         1,
         {}},
        {"a monitor whose size cannot be read is passed over",
         {at(0, 0, 1920, 1080, true), at(1920, 0, 0, 0), at(1920, 0, 1366, 768)},
         3,
         {1920, 0, 1366, 768}},
        {"nothing readable besides the primary",
         {at(0, 0, 1920, 1080, true), at(1920, 0, 0, 0)},
         2,
         {}},
        {"none marked primary: the first of the desktop is",
         {at(0, 0, 1920, 1080), at(1920, 0, 1280, 1024)},
         2,
         {1920, 0, 1280, 1024}},
    };
    for (const Case& c : cases) {
        // The count and the region follow different rules. A monitor of size 0 still counts but
        // cannot be chosen, so a count of 2 can come with an empty region. An output off the
        // desktop is neither counted nor chosen.
        EXPECT_EQ(desktopMonitorCount(c.monitors), c.count) << c.layout;
        const ScreenRect r = viceScreenRegion(c.monitors);
        // EXPECT_TRUE would report only "false", so the fields are written out to show which one
        // differs.
        EXPECT_TRUE(r == c.vice) << c.layout << ": " << r.x << "," << r.y << "," << r.width << ","
                                 << r.height;
    }
}

TEST(Screens, PrimaryIsTheMarkedOneOfTheDesktop) {
    // The first entry carries the primary mark but is off the desktop, so its mark must not win.
    // The expected monitor is last and has an x of its own, 800 + 1024 = 1824, which tells it from
    // the others.
    const std::vector<Monitor> monitors = {at(0, 0, 800, 600, true, false), at(800, 0, 1024, 768),
                                           at(1824, 0, 1920, 1080, true)};
    ASSERT_NE(primaryMonitor(monitors), nullptr);
    EXPECT_EQ(primaryMonitor(monitors)->x, 1824);
    // An empty list gives a null pointer, so callers have to check the result before using it.
    EXPECT_EQ(primaryMonitor({}), nullptr);
}

} // namespace
} // namespace marvix
