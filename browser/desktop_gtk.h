// The desktop through GDK: the display's monitors and its clipboard. GTK's
// main thread only.
#pragma once

#include "browser/desktop.h"

namespace marvix {

class GdkDesktop : public Desktop {
public:
    std::vector<Monitor> monitors() override;
    bool setClipboardText(const std::string& text) override;
};

// The monitors of the default display, in the display server's order, in
// GDK's coordinates: GDK's (RandR's) monitors, or the Xinerama heads of a
// server whose Xinerama joins more screens than its RandR shows. Both list
// only the monitors the desktop shows, so each is inDesktop. Empty without a
// display.
std::vector<Monitor> gdkMonitors();

} // namespace marvix
