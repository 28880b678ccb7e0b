// Extending the desktop through GNOME's display configuration: the layout
// planned from GetCurrentState's answer, without a bus. (The bus itself is
// met under mutter in the shell's browser tests.)
#include "devices/display_config.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

// Takes the modes by value and moves them in, so a case can build a monitor from a braced list or
// pass an empty one for a screen that reports no modes.
DisplayMonitor monitor(const std::string& connector, std::vector<DisplayMode> modes) {
    return {connector, std::move(modes)};
}
DisplayMode mode(const std::string& id, int w, int h, bool current, bool preferred) {
    return {id, w, h, current, preferred};
}

const DisplayMonitor kLaptop = monitor("eDP-1", {mode("1920x1080@60", 1920, 1080, true, true)});
// Current and preferred differ here on purpose: the plans expect 1280x1024, which shows that an
// added monitor gets its preferred mode and not the one it shows now. The laptop's single mode is
// both, so it cannot tell the two apart.
const DisplayMonitor kCustomer = monitor("HDMI-1", {mode("1920x1080@60", 1920, 1080, true, false),
                                                    mode("1280x1024@60", 1280, 1024, false, true)});

TEST(DisplayConfig, PlansTheSecondMonitorRightOfThePrimary) {
    using LC = LogicalMonitorConfig;
    // Logical monitors read x, y, scale, transform, primary, connectors. The new screen's x is the
    // primary's x plus its width in logical pixels, and y is the primary's: 1920 / 2 = 960 at
    // scale 2, and 100 + 1080 = 1180 at y 50 when turned.
    struct Case {
        const char* layout;
        DisplayState state;
        ExtendPlan::Outcome outcome;
        // Compared in order: the primary first, then the added screen, then those that keep their
        // place.
        std::vector<LC> config;
        // Cases that leave this out expect an empty reason, so a plan that succeeds must not carry
        // one.
        std::string reason;
    } cases[] = {
        {"mirrored: both in one logical monitor",
         {7, {kLaptop, kCustomer}, {{0, 0, 1, 0, true, {"eDP-1", "HDMI-1"}}}, 2},
         ExtendPlan::Apply,
         {LC{0, 0, 1, 0, true, {{"eDP-1", "1920x1080@60"}}},
          LC{1920, 0, 1, 0, false, {{"HDMI-1", "1280x1024@60"}}}}},
        {"the customer's screen switched off",
         {7, {kLaptop, kCustomer}, {{0, 0, 1, 0, true, {"eDP-1"}}}, 2},
         ExtendPlan::Apply,
         {LC{0, 0, 1, 0, true, {{"eDP-1", "1920x1080@60"}}},
          LC{1920, 0, 1, 0, false, {{"HDMI-1", "1280x1024@60"}}}}},
        {"already side by side",
         {7,
          {kLaptop, kCustomer},
          {{0, 0, 1, 0, true, {"eDP-1"}}, {1920, 0, 1, 0, false, {"HDMI-1"}}},
          2},
         ExtendPlan::AlreadyExtended,
         {}},
        {"the primary is the one listed second",
         {7,
          {kCustomer, kLaptop},
          {{0, 0, 1, 0, false, {"HDMI-1"}}, {-1920, 0, 1, 0, true, {"eDP-1"}}},
          2},
         ExtendPlan::AlreadyExtended,
         {}},
        {"logical pixels: a primary at scale 2 is half as wide",
         {7, {kLaptop, kCustomer}, {{0, 0, 2, 0, true, {"eDP-1", "HDMI-1"}}}, 1},
         ExtendPlan::Apply,
         {LC{0, 0, 2, 0, true, {{"eDP-1", "1920x1080@60"}}},
          LC{960, 0, 1, 0, false, {{"HDMI-1", "1280x1024@60"}}}}},
        {"a primary turned by 90 degrees is as wide as it was high",
         {7, {kLaptop, kCustomer}, {{100, 50, 1, 1, true, {"eDP-1"}}}, 2},
         ExtendPlan::Apply,
         {LC{100, 50, 1, 1, true, {{"eDP-1", "1920x1080@60"}}},
          LC{1180, 50, 1, 0, false, {{"HDMI-1", "1280x1024@60"}}}}},
        {"a third screen keeps its place",
         {7,
          {kLaptop, kCustomer, monitor("DP-1", {mode("800x600", 800, 600, true, true)})},
          {{0, 0, 1, 0, true, {"eDP-1", "HDMI-1"}}, {0, 1080, 1, 0, false, {"DP-1"}}},
          2},
         ExtendPlan::Apply,
         {LC{0, 0, 1, 0, true, {{"eDP-1", "1920x1080@60"}}},
          LC{1920, 0, 1, 0, false, {{"HDMI-1", "1280x1024@60"}}},
          LC{0, 1080, 1, 0, false, {{"DP-1", "800x600"}}}}},
        {"one monitor only",
         {7, {kLaptop}, {{0, 0, 1, 0, true, {"eDP-1"}}}, 2},
         ExtendPlan::Impossible,
         {},
         "only one monitor is connected"},
        {"a second monitor without modes",
         {7, {kLaptop, monitor("HDMI-1", {})}, {{0, 0, 1, 0, true, {"eDP-1"}}}, 2},
         ExtendPlan::Impossible,
         {},
         "monitor HDMI-1 lists no mode"},
        {"nothing at all", {}, ExtendPlan::Impossible, {}, "no primary monitor"},
    };
    for (const Case& c : cases) {
        const ExtendPlan plan = planExtend(c.state);
        EXPECT_EQ(plan.outcome, c.outcome) << c.layout;
        EXPECT_EQ(plan.config, c.config) << c.layout;
        EXPECT_EQ(plan.reason, c.reason) << c.layout;
        if (plan.outcome == ExtendPlan::Apply) {
            // Applied, the plan is a layout that counts as extended.
            DisplayState after = c.state;
            // Only the logical monitors are replaced. The physical ones keep their old flags, so
            // HDMI-1 still counts 1920x1080 as current although the plan picks 1280x1024.
            after.logicalMonitors.clear();
            for (const LC& l : plan.config) {
                LogicalMonitor shown{l.x, l.y, l.scale, l.transform, l.primary, {}};
                // A planned monitor is a pair of connector and mode id, while a logical monitor in
                // the state lists connectors alone, so the mode is dropped.
                for (const auto& m : l.monitors)
                    shown.connectors.push_back(m.first);
                after.logicalMonitors.push_back(shown);
            }
            // This ties the two functions together: a plan that isExtended() did not recognise
            // would be applied again on the next call.
            EXPECT_TRUE(isExtended(after)) << c.layout;
        }
    }
}

} // namespace
} // namespace marvix
