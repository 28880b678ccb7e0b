/*
 * Computes window rectangles from a monitor's position and size, falling back to a fixed screen
 * when the monitor is null or has no area.
 */
#include "browser/window_placement.h"

namespace marvix {

WindowRect normalPlacement(int screenWidth, int screenHeight) {
    WindowRect rect;
    // On a 1920 x 1080 screen this gives x 1420 and height 972; the right edge falls at 1900,
    // leaving 20 free.
    rect.x = screenWidth - 500;
    rect.y = 0;
    rect.width = 480;
    rect.height = static_cast<int>(screenHeight * 0.9);
    return rect;
}

namespace {

constexpr int kFallbackWidth = 1920, kFallbackHeight = 1080;

bool usable(const Monitor* m) {
    return m && m->width > 0 && m->height > 0;
}

} // namespace

WindowRect normalPlacementOn(const Monitor* primary) {
    if (!usable(primary))
        return normalPlacement(kFallbackWidth, kFallbackHeight);
    WindowRect rect = normalPlacement(primary->width, primary->height);
    // The panel was computed for a screen at 0, 0: a 1280 x 1024 monitor at 1920, 0 turns x 780
    // into 2700.
    rect.x += primary->x;
    rect.y += primary->y;
    return rect;
}

WindowRect fullScreenPlacementOn(const Monitor* primary) {
    if (!usable(primary))
        return {0, 0, kFallbackWidth, kFallbackHeight};
    return {primary->x, primary->y, primary->width, primary->height};
}

} // namespace marvix
