/*
 * Builds what the printer tests run on: a device tree of folders and links in a temporary
 * directory, a log that can be read back as text, and print jobs sent through a print thread. In
 * the tree, links lead from the class entry to the node and on to the interface and its driver,
 * and removing a printer follows the first of them. runJobs() feeds a queue, ends the thread with
 * a quit job and then collects the result codes.
 */
#include "tests/printers/fixtures.h"

#include "common/logging.h"
#include "common/paths.h"
#include "printing/printers.h"
#include "printing/receipt_printer.h"
#include "tests/support/host_recorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace marvix::test {

namespace {

// Makes the parents first: /a/b gives /a, then /a/b. The result of mkdir is ignored, so folders
// that exist already do no harm.
void makeFolders(const std::string& path) {
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        ::mkdir(path.substr(0, pos).c_str(), 0755);
    ::mkdir(path.c_str(), 0755);
}

void makeLink(const std::string& target, const std::string& link) {
    ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0)
        throw std::runtime_error("symlink " + link);
}

// The path stands between single quotes for the shell, so it must not hold one itself.
void removeTree(const std::string& path) {
    std::string command = "rm -rf '" + path + "'";
    if (::system(command.c_str()) != 0)
        throw std::runtime_error(command);
}

} // namespace

FakeSysfs::FakeSysfs() {
    makeFolders(sysRoot() + "/class/usbmisc");
    makeFolders(devRoot() + "/usb");
}

std::string FakeSysfs::addPrinter(const std::string& interfaceName, int minor,
                                  const std::string& driver) {
    // For "3-1.4:1.1" the device is "3-1.4" and the bus "3", so two interfaces of one device share
    // its folder.
    const std::string usbDevice = interfaceName.substr(0, interfaceName.find(':'));
    const std::string bus = usbDevice.substr(0, usbDevice.find('-'));
    const std::string deviceFolder =
        sysRoot() + "/devices/pci0000:00/0000:00:14.0/usb" + bus + "/" + usbDevice;
    const std::string interfaceFolder = deviceFolder + "/" + interfaceName;
    const std::string driverFolder = sysRoot() + "/bus/usb/drivers/" + driver;
    const std::string name = "lp" + std::to_string(minor);
    const std::string node = interfaceFolder + "/usbmisc/" + name;
    makeFolders(driverFolder);
    makeFolders(node);
    writeFile(deviceFolder + "/busnum", bus + "\n");
    makeLink(driverFolder, interfaceFolder + "/driver");
    makeLink(interfaceFolder, node + "/device");
    writeFile(node + "/uevent",
              "MAJOR=180\nMINOR=" + std::to_string(minor) + "\nDEVNAME=usb/" + name + "\n");
    makeLink(node, sysRoot() + "/class/usbmisc/" + name);
    // Just the path: no file is made there.
    return devRoot() + "/usb/" + name;
}

void FakeSysfs::removePrinter(int minor) {
    const std::string entry = sysRoot() + "/class/usbmisc/lp" + std::to_string(minor);
    char target[4096];
    // readlink adds no NUL, so the target is built from the length it returns. Without such an
    // entry n is -1 and no folder is removed.
    ssize_t n = ::readlink(entry.c_str(), target, sizeof target - 1);
    if (n > 0)
        removeTree(std::string(target, static_cast<size_t>(n)));
    ::unlink(entry.c_str());
}

LogCapture::LogCapture() {
    ::mkdir(m_dir.file("log").c_str(), 0755);
    setExecutableFolder(m_dir.path());
}

LogCapture::~LogCapture() {
    setExecutableFolder("");
}

void LogCapture::printingSettings(const std::string& lines) const {
    writeFile(m_dir.file("service.ini"), "[Printing]\n" + lines);
}

std::u16string LogCapture::text() const {
    const std::string bytes = readFile(logFilePath(logFolder(), LogKind::Software, LogTime::now()));
    std::u16string out;
    // Starts after the first two bytes and joins pairs with the low byte first: 0F 5C gives
    // U+5C0F. An odd last byte is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return out;
}

std::vector<std::u16string> LogCapture::lines() const {
    std::vector<std::u16string> out;
    const std::u16string all = text();
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(u"\r\n", start);
        if (end == std::u16string::npos)
            end = all.size();
        std::u16string line = all.substr(start, end - start);
        if (line.compare(0, 9, u"datetime:") != 0)
            out.push_back(line);
        // Steps over the "\r\n". After a last line without one, start lands beyond the end and the
        // loop stops.
        start = end + 2;
    }
    return out;
}

PrintJob printRequest(std::u16string orderNo, std::u16string templateText, int32_t copies,
                      int32_t paper) {
    PrintJob job;
    job.type = JobPrint;
    job.orderNo = std::move(orderNo);
    job.templateText = std::move(templateText);
    job.copies = copies;
    job.paperWidthMm = paper;
    return job;
}

std::vector<std::string> encodedCopies(const PrintJob& job) {
    ReceiptPrinter printer;
    printer.resetForJob();
    std::vector<std::string> copies;
    encodeJobCopies(printer, job.paperWidthMm, job.copies, job.templateText, copies);
    return copies;
}

std::string encoded(const PrintJob& job) {
    std::string out;
    for (const std::string& copy : encodedCopies(job))
        out += copy;
    return out;
}

std::vector<intptr_t> runJobs(const std::string& device, const std::vector<PrintJob>& jobs,
                              const std::string& presencePath) {
    HostRecorder host;
    PrintQueue queue;
    std::thread thread = startPrintThread(host, makeExplicitPrinter(device), queue, presencePath);
    for (const PrintJob& job : jobs)
        queue.push(job);
    // Pushed after the jobs, so that they are handled before the thread ends. The join then
    // ensures that their codes are posted before they are read, and that the thread no longer uses
    // host and queue when these go.
    PrintJob quit;
    quit.type = JobQuit;
    queue.push(quit);
    thread.join();
    std::vector<intptr_t> codes;
    for (const HostMessage& m : host.messages())
        codes.push_back(m.lParam);
    return codes;
}

} // namespace marvix::test
