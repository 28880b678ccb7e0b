// Where the host window sits when it is neither full screen nor moved by the
// user. Pure arithmetic; any thread.
#pragma once

#include "devices/screens.h"

namespace marvix {

struct WindowRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// The host window's normal placement on a primary screen of the given size:
// a panel 480 wide at the top right, 500 from the right edge, 0.9 x the
// screen height (truncated).
WindowRect normalPlacement(int screenWidth, int screenHeight);

// The same on the display server's primary monitor (primaryMonitor()),
// moved to its corner; a 1920 x 1080 screen at 0, 0 when there is none.
WindowRect normalPlacementOn(const Monitor* primary);

// Full screen: the whole primary monitor, the screen the counter looks at
// (a customer screen beside it stays free); 1920 x 1080 at 0, 0 when there
// is none.
WindowRect fullScreenPlacementOn(const Monitor* primary);

} // namespace marvix
