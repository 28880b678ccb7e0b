// GNOME's compositor as Debian ships it, for one test: a D-Bus session bus
// of the test's own and `mutter --headless --wayland` on it with virtual
// monitors, with Xwayland, in a private runtime folder. While it lives, this
// process's environment names it as a GNOME session does (WAYLAND_DISPLAY,
// DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS), and so do the hosts the
// test starts; the previous values come back afterwards. One per process at
// a time.
#pragma once

#include "tests/support/temp_dir.h"

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace marvix::test {

class MutterSession {
public:
    // `monitors`: the virtual monitors, "WIDTHxHEIGHT" each, left to right.
    explicit MutterSession(const std::vector<std::string>& monitors);
    ~MutterSession();
    MutterSession(const MutterSession&) = delete;
    MutterSession& operator=(const MutterSession&) = delete;

    // Wayland, Xwayland and the bus are up.
    bool ok() const { return m_failure.empty() && !m_missing; }
    // mutter (or dbus-daemon) is not installed: the test skips.
    bool missing() const { return m_missing; }
    const std::string& failure() const { return m_failure; }

    // The Wayland socket (an absolute path), Xwayland's ":N", its
    // authority file, the bus address.
    const std::string& waylandDisplay() const { return m_wayland; }
    const std::string& xDisplay() const { return m_xDisplay; }
    const std::string& xAuthority() const { return m_xAuthority; }
    // What mutter wrote so far, for failure messages.
    std::string log() const;

    // Runs gdbus (or any program) with `args` in the session; its standard
    // output, nullopt when it failed.
    std::optional<std::string> run(const std::vector<std::string>& args) const;

private:
    void start(const std::vector<std::string>& monitors);
    void setEnvironment(const char* name, const std::string& value);

    TempDir m_runtime;
    pid_t m_bus = -1, m_mutter = -1;
    bool m_missing = false;
    std::string m_failure, m_wayland, m_xDisplay, m_xAuthority, m_busAddress;
    std::map<std::string, std::optional<std::string>> m_previous;
};

} // namespace marvix::test
