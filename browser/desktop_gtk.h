// The desktop through GDK: the display's monitors and its clipboard. GTK's
// main thread only.
#pragma once

#include "browser/desktop.h"
#include "devices/screen_summary.h"

#include <gdk/gdk.h>

#include <memory>

namespace marvix {

class GdkDesktop : public Desktop {
public:
    // Keeps the default display's monitors (gdkMonitors()), read again each
    // time GDK reports a monitor added or removed or the layout changed, and
    // publishes the page's answers about them at `summaryPath`
    // (devices/screen_summary.h; nothing is published for an empty path).
    explicit GdkDesktop(const std::string& summaryPath = {});
    ~GdkDesktop() override;
    GdkDesktop(const GdkDesktop&) = delete;
    GdkDesktop& operator=(const GdkDesktop&) = delete;

    // The kept list; no question goes to the display server.
    std::vector<Monitor> monitors() override;
    bool setClipboardText(const std::string& text) override;

private:
    static void onMonitorAdded(GdkDisplay*, GdkMonitor*, gpointer self);
    static void onMonitorRemoved(GdkDisplay*, GdkMonitor*, gpointer self);
    static void onMonitorsChanged(GdkScreen*, gpointer self);
    void refresh();

    std::vector<Monitor> m_monitors;
    std::unique_ptr<ScreenSummaryWriter> m_summary;
    GdkDisplay* m_display = nullptr;
    GdkScreen* m_screen = nullptr;
    gulong m_added = 0, m_removed = 0, m_changed = 0;
};

// The monitors of the default display, in the display server's order, in
// GDK's coordinates: GDK's (RandR's) monitors, or the Xinerama heads of a
// server whose Xinerama joins more screens than its RandR shows. Both list
// only the monitors the desktop shows, so each is inDesktop. Empty without a
// display.
std::vector<Monitor> gdkMonitors();

} // namespace marvix
