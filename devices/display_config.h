// Extending the desktop through the compositor's own display settings:
// GNOME's org.gnome.Mutter.DisplayConfig on the session bus (GNOME on
// Wayland and on Xwayland, where xrandr can read the outputs but cannot
// switch them). The layout is planned from GetCurrentState on plain values
// here, so the rules are tested without a bus; mutterExtendDesktop() speaks
// to the bus with GDBus. Thread-safe, no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace marvix {

// GetCurrentState's answer, as far as the plan needs it.
struct DisplayMode {
    std::string id; // "1920x1080@60.000"
    int width = 0, height = 0;
    bool current = false, preferred = false;
};
struct DisplayMonitor {
    std::string connector; // "HDMI-1"
    std::vector<DisplayMode> modes;
};
struct LogicalMonitor {
    int x = 0, y = 0;
    double scale = 1;
    uint32_t transform = 0; // 0 normal, odd values turn it by 90 or 270 degrees
    bool primary = false;
    std::vector<std::string> connectors; // more than one: they mirror each other
};
struct DisplayState {
    uint32_t serial = 0;
    std::vector<DisplayMonitor> monitors;
    std::vector<LogicalMonitor> logicalMonitors;
    // 1: logical monitors are laid out in logical pixels (size / scale);
    // 2: in physical pixels.
    uint32_t layoutMode = 1;
};

// What ApplyMonitorsConfig takes for one logical monitor.
struct LogicalMonitorConfig {
    int x = 0, y = 0;
    double scale = 1;
    uint32_t transform = 0;
    bool primary = false;
    std::vector<std::pair<std::string, std::string>> monitors; // connector, mode id
    bool operator==(const LogicalMonitorConfig& o) const {
        return x == o.x && y == o.y && scale == o.scale && transform == o.transform &&
               primary == o.primary && monitors == o.monitors;
    }
};

// The primary monitor's connector (the first monitor of the primary logical
// monitor, in the order GetCurrentState lists the monitors) and the second:
// the first other connected monitor in that order. Empty when missing.
std::string primaryConnector(const DisplayState& state);
std::string secondConnector(const DisplayState& state);

// True when the second monitor shows a part of the desktop of its own: it
// is in a logical monitor without the primary monitor.
bool isExtended(const DisplayState& state);

struct ExtendPlan {
    enum Outcome {
        AlreadyExtended, // nothing to apply
        Apply,           // apply `config`
        Impossible,      // `reason` says why
    } outcome = Impossible;
    std::vector<LogicalMonitorConfig> config;
    std::string reason;
};

// The layout that puts the second monitor right of the primary at its
// preferred mode: the primary's logical monitor keeps its place, scale and
// turn and shows the primary monitor alone at its current mode; the second
// monitor's logical monitor is level with it, at scale 1, not turned; every
// other logical monitor stays as it is, without those two monitors.
ExtendPlan planExtend(const DisplayState& state);

enum class ExtendResult {
    Extended,    // extended afterwards (or already was)
    NoInterface, // no session bus, or nobody owns DisplayConfig on it
    Failed,      // the interface refused or answered nonsense; logged
};

// Extends the desktop through DisplayConfig with the temporary method, so
// GNOME's own rules for confirming a new layout apply; `wait` bounds each
// call on the bus. Every failure but NoInterface writes one software-log
// line. Blocks the calling thread.
ExtendResult mutterExtendDesktop(int waitMs = 2000);

} // namespace marvix
