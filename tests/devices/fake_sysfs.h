// A sysfs tree and a /dev folder in a temporary folder, laid out the way the
// kernel lays out class/tty, for port discovery tests.
#pragma once

#include "devices/serial_ports.h"

#include <string>

namespace marvix::test {

class FakeSysfs {
public:
    // Creates `folder` + "sys/class/tty" and `folder` + "dev".
    explicit FakeSysfs(const std::string& folder);

    // A tty with a parent device bound to `driver` (none when empty). `type`
    // is the 8250 port type file ("0": no UART); none when empty.
    void addPort(const std::string& kernelName, const std::string& driver,
                 const std::string& type = {});
    // A tty without a parent device, such as tty0 or ptmx.
    void addVirtual(const std::string& kernelName);
    // Makes dev/`kernelName` a link to `target` (a pseudo-terminal).
    void linkDevice(const std::string& kernelName, const std::string& target);

    // Default numbering and scale drivers over this tree.
    SerialPortConfig config() const;
    const std::string& sysfsRoot() const { return m_sys; }
    const std::string& devRoot() const { return m_dev; }

private:
    std::string m_sys;
    std::string m_dev;
};

} // namespace marvix::test
