#include "browser/popup_placement.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

// A 1920 x 1080 primary monitor with a 40-pixel panel at the top.
const WindowRect kWorkArea{0, 40, 1920, 1040};
// The default placement in that work area: 20 % / 20 % / 60 % / 60 %.
const WindowRect kDefault{384, 40 + 208, 1152, 624};

struct PlacementCase {
    const char* name;
    bool borderless;
    WindowRect clientArea;
};

bool operator==(const WindowRect& a, const WindowRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

std::string describe(const WindowRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

TEST(PopupPlacement, NamingRule) {
    const PlacementCase cases[] = {
        {"no_100_50_400_300", true, {100, 50, 400, 300}},
        {"yes_0_0_800_600", false, {0, 0, 800, 600}},
        {"orders", false, kDefault},
        {"", false, kDefault},
        {"no_10_10_200", false, kDefault},  // three underscores
        {"NO_1_2_3_4", true, {1, 2, 3, 4}}, // any case
        {"nO_1_2_3_4", true, {1, 2, 3, 4}},
        {"no_1_2_3_4_extra", true, {1, 2, 3, 4}}, // five: the rest is ignored
        {"no_1_2_3_4_5_6", false, kDefault},      // six underscores
        {"no_1_2_3_4_", true, {1, 2, 3, 4}},      // five, nothing after the last
        {"no_1_2_3_4x_5", true, {1, 2, 3, 4}},    // the fifth field ends at "_"
        {"no_1_2_3_4 5", true, {1, 2, 3, 4}},     // four: the fifth is the rest
        {"none_1_2_3_4", false, {1, 2, 3, 4}},    // only "no" itself is borderless
        {" no_1_2_3_4", false, {1, 2, 3, 4}},
        {"no_12px_px_-5_+7", true, {12, 0, -5, 7}}, // strtol: digits up to the first other
        {"no_  8_\t9_ -3_0x10", true, {8, 9, -3, 0}},
        {"no_- 5_--5_+_", true, {0, 0, 0, 0}},
        {"no____", true, {0, 0, 0, 0}},
        {"no_99999999999_-99999999999_2147483647_-2147483648",
         true,
         {2147483647, -2147483647 - 1, 2147483647, -2147483647 - 1}},
        {"no_\xef\xbc\x91_1_1_1", true, {0, 1, 1, 1}}, // a full-width digit is no digit
    };
    for (const PlacementCase& c : cases) {
        const PopupPlacement placement = popupPlacement(std::string_view(c.name), kWorkArea);
        EXPECT_EQ(placement.borderless, c.borderless) << c.name;
        EXPECT_TRUE(placement.clientArea == c.clientArea)
            << c.name << ": " << describe(placement.clientArea) << ", want "
            << describe(c.clientArea);
    }
}

TEST(PopupPlacement, Utf16NameReadsLikeUtf8) {
    const PopupPlacement placement = popupPlacement(u"No_5_6_7_8_订单", kWorkArea);
    EXPECT_TRUE(placement.borderless);
    EXPECT_TRUE(placement.clientArea == (WindowRect{5, 6, 7, 8}));
    EXPECT_TRUE(popupPlacement(u"订单", kWorkArea).clientArea == kDefault);
}

TEST(PopupPlacement, DefaultUsesIntegerPercentagesOfTheWorkArea) {
    // 1366 x 728: 273.2 -> 273, 145.6 -> 145, 819.6 -> 819, 436.8 -> 436.
    EXPECT_TRUE(defaultPopupClientArea({0, 0, 1366, 728}) == (WindowRect{273, 145, 819, 436}));
    // A primary monitor right of another one keeps its popups on itself.
    EXPECT_TRUE(defaultPopupClientArea({1920, 0, 1000, 500}) ==
                (WindowRect{1920 + 200, 100, 600, 300}));
    EXPECT_TRUE(defaultPopupClientArea({0, 0, 0, 0}) == (WindowRect{0, 0, 0, 0}));
}

} // namespace
} // namespace marvix
