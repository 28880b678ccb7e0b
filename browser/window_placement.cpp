#include "browser/window_placement.h"

namespace marvix {

WindowRect normalPlacement(int screenWidth, int screenHeight) {
    WindowRect rect;
    rect.x = screenWidth - 500;
    rect.y = 0;
    rect.width = 480;
    rect.height = static_cast<int>(screenHeight * 0.9);
    return rect;
}

} // namespace marvix
