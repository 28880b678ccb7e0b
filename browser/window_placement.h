// Where the host window sits when it is neither full screen nor moved by the
// user. Pure arithmetic; any thread.
#pragma once

namespace marvix {

struct WindowRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// The host window's normal placement on a primary screen of the given size:
// a panel 480 wide at the top right, 500 from the right edge, 0.9 x the
// screen height (truncated).
WindowRect normalPlacement(int screenWidth, int screenHeight);

} // namespace marvix
