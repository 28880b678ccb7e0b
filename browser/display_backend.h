// Which display backend GTK opens: X11 or Wayland. The page relies on
// windows the client places itself (the narrow panel at the right edge,
// popups placed by name), which a Wayland client cannot do; so the client
// runs as an X11 client wherever an X display is reachable (on a Wayland
// desktop that is Xwayland) and natively on Wayland only where no X display
// exists, unless service.ini [Shell] displayBackend says otherwise.
// Pure decision; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace marvix {

// What the session offers, as found before GTK opens a display.
struct DisplaySession {
    std::string display;        // $DISPLAY
    bool xReachable = false;    // an X client could connect to it just now
    std::string waylandDisplay; // $WAYLAND_DISPLAY
};

struct BackendChoice {
    std::string backend; // "x11" or "wayland", as GDK names them
    std::string logLine; // the software log's line about the choice
};

// `setting` is [Shell] displayBackend: "auto" (also empty), "x11" or
// "wayland"; another word counts as "auto" and the log line says so.
BackendChoice chooseDisplayBackend(const std::string& setting, const DisplaySession& session);

// The X server time an X11 start-up id carries after "_TIME" (the
// convention of startup notification: "launcher-123-host-cmd_TIME4567");
// 0, which X11 reads as "now", when it carries none or one out of range.
uint32_t startupIdTime(const std::string& startupId);

} // namespace marvix
