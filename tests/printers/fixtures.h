// Fixtures shared by the printer tests: a fake sysfs tree with usblp
// printers, a software log in a temporary executable folder, and print jobs
// with the bytes they should print.
#pragma once

#include "printing/print_queue.h"
#include "tests/support/temp_dir.h"

#include <cstdint>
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

// A print request for order `orderNo`, as the page makes one.
PrintJob printRequest(std::u16string orderNo, std::u16string templateText, int32_t copies = 1,
                      int32_t paper = 58);
// What the encoder makes of `job`, copy by copy: the bytes a printer should
// receive.
std::vector<std::string> encodedCopies(const PrintJob& job);
// Those copies one after the other.
std::string encoded(const PrintJob& job);

// Runs `jobs` through a print thread of their own to `device` (publishing the
// printer's presence to `presencePath` when given) and returns the result
// codes it posted, in order.
std::vector<intptr_t> runJobs(const std::string& device, const std::vector<PrintJob>& jobs,
                              const std::string& presencePath = {});

} // namespace marvix::test
