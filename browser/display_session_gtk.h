// The session's displays as the host finds them before GTK opens one, and
// what a second start hands the running host so that the desktop lets its
// window come forward. Main thread, before gtk_init.
#pragma once

#include "browser/display_backend.h"

#include <string>

namespace marvix {

// $DISPLAY, $WAYLAND_DISPLAY, and whether an X client can connect to the
// X display right now (a short connection, closed again).
DisplaySession currentDisplaySession();

// Makes GTK open `choice.backend` and nothing else, whatever GDK_BACKEND the
// environment carries; the environment's own value is put back once the
// display is open (restoreGdkBackendVariable()), so programs the client
// starts see the session as it was.
void restrictGdkBackend(const BackendChoice& choice);
void restoreGdkBackendVariable();

// The activation token (Wayland's xdg-activation) or start-up id (X11's
// startup notification) this process was started with. Without either,
// and with an X display reachable, a start-up id of the form "_TIME<t>"
// carrying the X server's current time, which tells the window manager the
// request is as recent as the start itself. Empty when there is nothing to
// pass on.
std::string activationToken(const DisplaySession& session);

} // namespace marvix
