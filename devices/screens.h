// The screens of the desktop as the page sees them: how many there are and
// which one is the second ("vice") screen facing the customer. The rules
// work on a plain list of monitors, so they are the same whatever display
// server the list came from. Thread-safe, no state.
#pragma once

#include <vector>

namespace marvix {

// One output of the display server, in the server's own coordinates.
struct Monitor {
    int x = 0, y = 0;          // top-left corner
    int width = 0, height = 0; // current size in pixels; 0 when it cannot be read
    bool primary = false;
    bool inDesktop = true; // false for a connected output the desktop does not use
};

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScreenRect& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

// The number of monitors that are part of the desktop (may be 0).
int desktopMonitorCount(const std::vector<Monitor>& monitors);

// The primary monitor: the one marked primary among those of the desktop,
// else the first of the desktop. nullptr when the desktop has none.
const Monitor* primaryMonitor(const std::vector<Monitor>& monitors);

// The second screen: the first monitor in the list that is part of the
// desktop, is not the primary and has a readable size, placed relative to
// the primary's top-left corner (negative left of or above it). All zeros
// when the desktop has fewer than two monitors or none qualifies.
ScreenRect viceScreenRegion(const std::vector<Monitor>& monitors);

} // namespace marvix
