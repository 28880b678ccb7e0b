// Printer discovery over sysfs. Every usblp printer has an entry in
// class/usbmisc (lpN) whose "device" link leads to the USB interface the
// driver is bound to; the interface's parent folder is the physical USB
// device. udev names the node after the entry's DEVNAME (usb/lpN).
#include "printing/printers.h"

#include "common/logging.h"
#include "common/service_settings.h"
#include "printing/network_printer.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <tuple>
#include <unistd.h>

namespace marvix {

std::vector<std::string> DevicePathList::paths() const {
    std::vector<std::string> out;
    out.reserve(m_entries.size());
    for (const Entry& e : m_entries)
        out.push_back(e.path);
    return out;
}

namespace {

std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string readLinkTarget(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string realPath(const std::string& path) {
    std::unique_ptr<char, decltype(&free)> resolved(::realpath(path.c_str(), nullptr), &free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// DEVNAME from a sysfs uevent file; empty when the file or the key is missing.
std::string ueventDevName(const std::string& ueventPath) {
    std::ifstream in(ueventPath);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 8, "DEVNAME=") == 0)
            return line.substr(8);
    }
    return {};
}

// Leading decimal number of `text` from `pos`; -1 when there is none.
long numberAt(const std::string& text, size_t& pos) {
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9')
        return -1;
    long value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && value < 1000000)
        value = value * 10 + (text[pos++] - '0');
    return value;
}

// Where an interface sits: bus, the chain of hub ports, the interface number.
// Interface folders are named "BUS-PORT[.PORT...]:CONFIG.INTERFACE".
struct Position {
    bool known = false;
    long bus = 0;
    std::vector<long> ports;
    long interface = 0;
};

Position positionOf(const std::string& interfaceName) {
    Position p;
    size_t pos = 0;
    p.bus = numberAt(interfaceName, pos);
    if (p.bus < 0 || pos >= interfaceName.size() || interfaceName[pos] != '-')
        return {};
    ++pos;
    for (;;) {
        long port = numberAt(interfaceName, pos);
        if (port < 0)
            return {};
        p.ports.push_back(port);
        if (pos < interfaceName.size() && interfaceName[pos] == '.') {
            ++pos;
            continue;
        }
        break;
    }
    if (pos >= interfaceName.size() || interfaceName[pos] != ':')
        return {};
    ++pos;
    if (numberAt(interfaceName, pos) < 0 || pos >= interfaceName.size() ||
        interfaceName[pos] != '.')
        return {};
    ++pos;
    p.interface = numberAt(interfaceName, pos);
    if (p.interface < 0)
        return {};
    p.known = true;
    return p;
}

struct Found {
    PrinterInterface printer;
    Position position;
    long minor = 0; // N of lpN: orders entries whose position is unknown
};

bool before(const Found& a, const Found& b) {
    // Entries of known position come first, by bus, port chain and interface.
    if (a.position.known != b.position.known)
        return a.position.known;
    return std::tie(a.position.bus, a.position.ports, a.position.interface, a.minor) <
           std::tie(b.position.bus, b.position.ports, b.position.interface, b.minor);
}

} // namespace

UsbPrinterFinder::UsbPrinterFinder(std::string sysfsRoot, std::string devRoot,
                                   DevicePathList* deviceList)
    : m_sysfsRoot(std::move(sysfsRoot)), m_devRoot(std::move(devRoot)), m_deviceList(deviceList) {}

std::vector<PrinterInterface> UsbPrinterFinder::scan(bool stopAtFirst) const {
    const std::string classFolder = m_sysfsRoot + "/class/usbmisc";
    struct DirCloser {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::opendir(classFolder.c_str()));
    if (!dir)
        return {};
    std::vector<Found> found;
    while (dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name.compare(0, 2, "lp") != 0)
            continue;
        const std::string entry = classFolder + "/" + name;
        // usbmisc also carries other drivers' nodes; only usblp's are printers.
        if (baseName(readLinkTarget(entry + "/device/driver")) != "usblp")
            continue;
        Found f;
        std::string devName = ueventDevName(entry + "/uevent");
        if (devName.empty())
            devName = "usb/" + name;
        f.printer.devicePath = m_devRoot + "/" + devName;
        const std::string interfaceFolder = realPath(entry + "/device");
        if (!interfaceFolder.empty()) {
            f.position = positionOf(baseName(interfaceFolder));
            if (f.position.known)
                f.printer.usbDevice = interfaceFolder.substr(0, interfaceFolder.rfind('/'));
        }
        size_t pos = 2;
        f.minor = numberAt(name, pos);
        found.push_back(std::move(f));
        if (stopAtFirst)
            break;
    }
    std::stable_sort(found.begin(), found.end(), before);
    std::vector<PrinterInterface> out;
    out.reserve(found.size());
    for (Found& f : found)
        out.push_back(std::move(f.printer));
    return out;
}

void UsbPrinterFinder::refresh() {
    if (!m_deviceList)
        return;
    m_deviceList->clear();
    for (const PrinterInterface& p : scan())
        addDevicePath(p.devicePath, p.usbDevice);
}

bool UsbPrinterFinder::anyPrinterPresent() const {
    return !scan(true).empty();
}

void UsbPrinterFinder::addDevicePath(const std::string& path, const std::string& usbDevice) {
    if (!m_deviceList)
        return;
    if (m_deviceList->empty()) {
        m_deviceList->append({path, usbDevice});
        return;
    }
    if (usbDevice.empty()) {
        // Without its physical device the duplicate test cannot be made; a
        // printer listed twice is better than a printer missing.
        writeSoftwareLog(u"guid maybe error");
        m_deviceList->append({path, usbDevice});
        return;
    }
    for (const DevicePathList::Entry& e : m_deviceList->entries()) {
        if (e.physical == usbDevice)
            return;
    }
    m_deviceList->append({path, usbDevice});
}

namespace {

class UdevPrinterEnumerator : public PrinterEnumerator {
public:
    UdevPrinterEnumerator(std::string sysfsRoot, std::string devRoot)
        : m_finder(std::move(sysfsRoot), std::move(devRoot), &m_list) {}
    std::vector<std::string> list() override {
        m_finder.refresh();
        return m_list.paths();
    }
    bool anyPresent() override { return m_finder.anyPrinterPresent(); }

private:
    DevicePathList m_list;
    UsbPrinterFinder m_finder;
};

class ExplicitPrinter : public PrinterEnumerator {
public:
    explicit ExplicitPrinter(std::string path) : m_path(std::move(path)) {}
    std::vector<std::string> list() override { return {m_path}; }
    bool anyPresent() override {
        // A network printer is there when it takes a connection now; the
        // page never asks this way (printing/printer_presence.h).
        if (isNetworkPrinter(m_path)) {
            const auto address = parseNetworkPrinter(m_path);
            return address &&
                   connectNetworkPrinter(*address, loadNetworkPrinterLimits().checkConnect).fd;
        }
        return ::access(m_path.c_str(), F_OK) == 0;
    }

private:
    std::string m_path;
};

} // namespace

std::unique_ptr<PrinterEnumerator> makeUdevPrinterEnumerator(std::string sysfsRoot,
                                                             std::string devRoot) {
    return std::make_unique<UdevPrinterEnumerator>(std::move(sysfsRoot), std::move(devRoot));
}

std::unique_ptr<PrinterEnumerator> makeExplicitPrinter(std::string devicePath) {
    return std::make_unique<ExplicitPrinter>(std::move(devicePath));
}

std::unique_ptr<PrinterEnumerator> makeConfiguredPrinterEnumerator(const std::string& devicePath) {
    if (!devicePath.empty())
        return makeExplicitPrinter(devicePath);
    std::string configured = serviceSetting("Printing", "device", "");
    if (!configured.empty())
        return makeExplicitPrinter(configured);
    return makeUdevPrinterEnumerator();
}

} // namespace marvix
