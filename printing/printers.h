// Finding raw USB receipt printers: the printers bound to the kernel's usblp
// driver, reached through their device nodes (/dev/usb/lpN) without any
// spooler. The sysfs tree and the device folder are parameters, so the scan
// also runs over a fake tree.
//
// Thread-safety: a DevicePathList, a UsbPrinterFinder and a PrinterEnumerator
// belong to one thread (the print thread, or the caller of the presence test).
// Nothing here throws; a tree that cannot be read gives no printers.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace marvix {

// The device paths of the printers found by the last refresh, first found
// first, one per physical printer. Only the first entry is used for output.
class DevicePathList {
public:
    struct Entry {
        std::string path;     // the device node to open
        std::string physical; // what identifies the physical device (its sysfs folder)
    };

    bool empty() const { return m_entries.empty(); }
    size_t size() const { return m_entries.size(); }
    void clear() { m_entries.clear(); }
    const std::string& front() const { return m_entries.front().path; }
    const std::vector<Entry>& entries() const { return m_entries; }
    std::vector<std::string> paths() const;
    void append(Entry entry) { m_entries.push_back(std::move(entry)); }

private:
    std::vector<Entry> m_entries;
};

// One printer interface as the system shows it: the device node and the sysfs
// folder of the USB device it belongs to (empty when that cannot be told).
struct PrinterInterface {
    std::string devicePath;
    std::string usbDevice;
};

// The scan over sysfs. With a deviceList, refresh() fills it; without one the
// finder only answers anyPrinterPresent().
class UsbPrinterFinder {
public:
    // sysfsRoot: normally "/sys"; devRoot: normally "/dev".
    UsbPrinterFinder(std::string sysfsRoot, std::string devRoot, DevicePathList* deviceList);

    // Empties the list and fills it again from the tree.
    void refresh();
    // True when at least one printer is attached; never touches a list.
    bool anyPrinterPresent() const;
    // Adds one path unless the same physical device is already listed.
    void addDevicePath(const std::string& path, const std::string& usbDevice);

    // Every usblp interface in the tree, in a stable order: by USB bus, then
    // port path, then interface number. A device with two printer interfaces
    // appears twice here; addDevicePath keeps the first.
    std::vector<PrinterInterface> scan(bool stopAtFirst = false) const;

private:
    std::string m_sysfsRoot;
    std::string m_devRoot;
    DevicePathList* m_deviceList;
};

// Where the print thread gets its printers from: the discovery above, or a
// fixed device path that replaces it.
class PrinterEnumerator {
public:
    virtual ~PrinterEnumerator() = default;
    // Device paths of the attached printers, one per physical printer, in a
    // stable order. Empty when none is attached or the system cannot be read.
    virtual std::vector<std::string> list() = 0;
    // The same question without building a list.
    virtual bool anyPresent() { return !list().empty(); }
};

// Discovery over udev's sysfs tree.
std::unique_ptr<PrinterEnumerator> makeUdevPrinterEnumerator(std::string sysfsRoot = "/sys",
                                                             std::string devRoot = "/dev");

// A fixed printer: a character device (a serial or network-attached printer
// exposed as a device), a FIFO, a regular file that each job is appended
// to, or a network printer "tcp://HOST[:PORT]" (printing/network_printer.h).
// It is always listed; when it cannot be opened the job fails with an open
// failure, which names it in the log. anyPresent() of a network printer
// tries a connection (networkCheckTimeoutMs).
std::unique_ptr<PrinterEnumerator> makeExplicitPrinter(std::string devicePath);

// The printer source the client uses: the explicit printer when `devicePath`
// is not empty (the --printer=PATH switch), else service.ini [Printing]
// device= when set, else discovery.
std::unique_ptr<PrinterEnumerator> makeConfiguredPrinterEnumerator(const std::string& devicePath);

} // namespace marvix
