// Fixtures shared by the printer tests: a fake sysfs tree with usblp
// printers, and a software log in a temporary executable folder.
#pragma once

#include "tests/support/temp_dir.h"

#include <string>
#include <vector>

namespace marvix::test {

// A sysfs tree shaped like the kernel's: each printer is a USB interface
// bound to a driver, with its usbmisc node linked from class/usbmisc.
class FakeSysfs {
public:
    FakeSysfs();
    std::string sysRoot() const { return m_dir.path() + "sys"; }
    std::string devRoot() const { return m_dir.path() + "dev"; }

    // Adds node lpN on the interface folder `interfaceName` ("1-2:1.0",
    // "3-1.4:1.1") bound to `driver`. Returns the device path it should get.
    std::string addPrinter(const std::string& interfaceName, int minor,
                           const std::string& driver = "usblp");
    // Unplugs node lpN: its class entry and its node folder go.
    void removePrinter(int minor);

private:
    TempDir m_dir;
};

// Points the executable folder at a temporary folder with a "log" folder, so
// the software log can be read back; restores nothing (every test sets it).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // Today's software log, decoded; empty when nothing was written.
    std::u16string text() const;
    // The entries' message lines (the "datetime:" lines left out).
    std::vector<std::u16string> lines() const;
    // The executable folder it set (ending with "/"); service.ini goes here.
    std::string folder() const { return m_dir.path(); }
    // Writes service.ini with a [Printing] section of `lines` ("key=value\n"...).
    void printingSettings(const std::string& lines) const;

private:
    TempDir m_dir;
};

} // namespace marvix::test
