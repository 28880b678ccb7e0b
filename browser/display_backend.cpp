/*
 * Turns the configured backend word and the probed session into a backend name plus a log line
 * giving the reason, and separately reads the timestamp out of a start-up id. Both functions work
 * on their arguments alone and keep no state between calls.
 */
#include "browser/display_backend.h"

namespace marvix {

BackendChoice chooseDisplayBackend(const std::string& setting, const DisplaySession& session) {
    // A named backend wins even when its display is absent; x11 only adds that to the log line.
    if (setting == "x11")
        return {"x11", "display backend x11 ([Shell] displayBackend=x11" +
                           std::string(session.xReachable ? "" : ", no X display reachable") + ")"};
    if (setting == "wayland")
        return {"wayland", "display backend wayland ([Shell] displayBackend=wayland)"};
    const std::string note =
        setting.empty() || setting == "auto"
            ? std::string("auto")
            : "auto, since displayBackend '" + setting + "' is none of auto, x11, wayland";
    if (session.xReachable)
        return {"x11",
                "display backend x11 (" + note + ": X display " + session.display + " reachable)"};
    if (!session.waylandDisplay.empty())
        return {"wayland", "display backend wayland (" + note + ": no X display reachable, " +
                               "Wayland display " + session.waylandDisplay + ")"};
    // Nothing to open: GTK says so with the X display it was given.
    return {"x11", "display backend x11 (" + note + ": neither an X nor a Wayland display)"};
}

uint32_t startupIdTime(const std::string& startupId) {
    const size_t at = startupId.rfind("_TIME");
    if (at == std::string::npos)
        return 0;
    uint64_t time = 0;
    size_t i = at + 5;
    if (i == startupId.size())
        return 0;
    for (; i < startupId.size(); ++i) {
        const char c = startupId[i];
        if (c < '0' || c > '9')
            return 0;
        time = time * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit value cannot wrap however long the id is:
        // "_TIME4294967296" gives 0 at its last digit.
        if (time > UINT32_MAX)
            return 0;
    }
    return static_cast<uint32_t>(time);
}

} // namespace marvix
