/*
 * Probes the session's displays, overrides GDK_BACKEND while GTK opens one, and finds the token a
 * start passes on. The override and its undoing share two unlocked file-level variables, so they
 * must run as a pair, in that order. The token code trusts the xReachable found by the earlier
 * probe when deciding whether to ask the X server for its time.
 */
#include "browser/display_session_gtk.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <glib.h>

#include <optional>

namespace marvix {

namespace {

std::string environmentValue(const char* name) {
    const char* value = g_getenv(name);
    return value ? value : "";
}

// The X server's time now: the timestamp of a property change on a window
// of our own, which the server stamps with its clock.
std::optional<unsigned long> xServerTime() {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return std::nullopt;
    XSetWindowAttributes attributes{};
    // Selected at creation, before the property changes; without it the server would send no event
    // and the wait below would never end.
    attributes.event_mask = PropertyChangeMask;
    const Window window =
        XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, CopyFromParent,
                      InputOnly, CopyFromParent, CWEventMask, &attributes);
    const Atom atom = XInternAtom(display, "_MARVIX_TIME", False);
    const unsigned char byte = 0;
    // Writing zero elements is enough: the server reports the change even when the property holds
    // no data.
    XChangeProperty(display, window, atom, XA_STRING, 8, PropModeReplace, &byte, 0);
    XEvent event;
    XWindowEvent(display, window, PropertyChangeMask, &event);
    const unsigned long time = event.xproperty.time;
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return time;
}

// No value means the variable was unset, which restoring must tell apart from set but empty.
std::optional<std::string> g_savedBackend;
bool g_backendRestricted = false;

} // namespace

DisplaySession currentDisplaySession() {
    DisplaySession session;
    session.display = environmentValue("DISPLAY");
    session.waylandDisplay = environmentValue("WAYLAND_DISPLAY");
    if (!session.display.empty()) {
        if (Display* display = XOpenDisplay(session.display.c_str())) {
            session.xReachable = true;
            XCloseDisplay(display);
        }
    }
    return session;
}

void restrictGdkBackend(const BackendChoice& choice) {
    // Call this once per restore: a second call would save the first one's override as the
    // environment's own value.
    if (const char* value = g_getenv("GDK_BACKEND"))
        g_savedBackend = value;
    g_setenv("GDK_BACKEND", choice.backend.c_str(), TRUE);
    g_backendRestricted = true;
}

void restoreGdkBackendVariable() {
    if (!g_backendRestricted)
        return;
    if (g_savedBackend)
        g_setenv("GDK_BACKEND", g_savedBackend->c_str(), TRUE);
    else
        g_unsetenv("GDK_BACKEND");
    g_backendRestricted = false;
}

std::string activationToken(const DisplaySession& session) {
    std::string token = environmentValue("XDG_ACTIVATION_TOKEN");
    if (token.empty())
        token = environmentValue("DESKTOP_STARTUP_ID");
    if (token.empty() && session.xReachable) {
        // A server time of 4567 gives "_TIME4567", which startupIdTime() reads back as 4567.
        if (std::optional<unsigned long> time = xServerTime())
            token = "_TIME" + std::to_string(*time);
    }
    return token;
}

} // namespace marvix
