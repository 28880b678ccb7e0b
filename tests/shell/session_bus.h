// A D-Bus session bus of the test's own, for the hosts a test starts when the
// test runs outside any desktop session (xvfb-run, CI).
//
// Without a session bus GLib autolaunches one (dbus-launch) from the host's
// own environment, and WebKit's start-up asks that bus for the accessibility
// bus address, waiting up to 30 s for the answer before the first page
// loads. In the ASan build the host's environment preloads the sanitizer
// runtime, so the autolaunched bus and the accessibility launcher it
// activates run with it too: the launcher hangs, every host waits the full
// 30 s, and the leftover daemons outlive the test. This bus starts without
// the preloaded runtime and activates nothing, so a name nobody owns is
// answered at once with an error.
#pragma once

#include "tests/support/ready_process.h"

#include <memory>
#include <string>

namespace marvix::test {

class SessionBus {
public:
    // Starts dbus-daemon listening in `folder` (which must exist); waits
    // until it accepts clients.
    explicit SessionBus(const std::string& folder);
    // Stops the daemon (SIGTERM, then SIGKILL).
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // True once the bus accepts clients.
    bool ok() const { return !m_address.empty(); }
    // The address for DBUS_SESSION_BUS_ADDRESS; empty when it did not start.
    const std::string& address() const { return m_address; }
    // Why it did not start.
    const std::string& failure() const { return m_failure; }

private:
    std::unique_ptr<ReadyProcess> m_daemon;
    std::string m_address;
    std::string m_failure;
};

} // namespace marvix::test
