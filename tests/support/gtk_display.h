// GTK on the display a test was given ($DISPLAY, xvfb-run's server), for the
// tests that show windows in their own process.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <thread>

namespace marvix::test {

// Initialises GTK on $DISPLAY. An X server started without -noreset resets
// whenever its last client leaves and turns clients away while it does, as
// when the test before this one has just ended: the display is tried again
// for up to `timeout`. GTK keeps the connection for the rest of the process,
// so the server does not reset under the test. False when it could not be
// reached.
inline bool initGtkOnDisplay(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!gtk_init_check(nullptr, nullptr)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace marvix::test
