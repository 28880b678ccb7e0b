#include "devices/screens.h"

namespace marvix {

int desktopMonitorCount(const std::vector<Monitor>& monitors) {
    int count = 0;
    for (const Monitor& m : monitors)
        if (m.inDesktop)
            ++count;
    return count;
}

const Monitor* primaryMonitor(const std::vector<Monitor>& monitors) {
    const Monitor* first = nullptr;
    for (const Monitor& m : monitors) {
        if (!m.inDesktop)
            continue;
        if (m.primary)
            return &m;
        if (!first)
            first = &m;
    }
    return first;
}

ScreenRect viceScreenRegion(const std::vector<Monitor>& monitors) {
    if (desktopMonitorCount(monitors) < 2)
        return {};
    const Monitor* primary = primaryMonitor(monitors);
    for (const Monitor& m : monitors) {
        if (!m.inDesktop || &m == primary)
            continue;
        // A monitor whose settings cannot be read is passed over, and the
        // next one is asked.
        if (m.width <= 0 || m.height <= 0)
            continue;
        // The page places its customer window in coordinates whose origin
        // is the primary screen's corner; the X server's origin is the
        // corner of the box around all monitors.
        return {m.x - primary->x, m.y - primary->y, m.width, m.height};
    }
    return {};
}

} // namespace marvix
