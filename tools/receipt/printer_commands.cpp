// printers, print and drawer: the printer side of marvixshop-receipt. print
// and drawer go through the same queue and print thread the client uses.
#include "tools/receipt/commands.h"

#include "common/paths.h"
#include "common/text.h"
#include "mailbox/messages.h"
#include "printing/device_monitor.h"
#include "printing/print_queue.h"
#include "printing/printer_output.h"
#include "printing/printers.h"

#include <glib.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

namespace marvix::tools {

namespace {

constexpr int kUsage = 64;
constexpr int kNoInput = 66;
constexpr int kSoftware = 70;

struct Options {
    int paper = 58;
    int copies = 1;
    std::string device;
    std::string sysfs = "/sys";
    std::string dev = "/dev";
    bool watch = false;
    std::vector<std::string> rest;
};

bool parseInt(const char* text, int& out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = static_cast<int>(v);
    return true;
}

// Reads the options every printer command shares; false (after a message)
// on a bad one.
bool parseOptions(const char* command, int argc, char** argv, Options& o) {
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char*& out) {
            if (i + 1 >= argc) {
                fprintf(stderr, "marvixshop-receipt %s: %s needs a value\n", command, a.c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "--paper" || a == "--copies") {
            int* target = a == "--paper" ? &o.paper : &o.copies;
            if (!value(v))
                return false;
            if (!parseInt(v, *target)) {
                fprintf(stderr, "marvixshop-receipt %s: %s wants a number, not '%s'\n", command,
                        a.c_str(), v);
                return false;
            }
        } else if (a == "--device" || a == "--app-dir" || a == "--sysfs" || a == "--dev") {
            if (!value(v))
                return false;
            if (a == "--device")
                o.device = v;
            else if (a == "--app-dir")
                setExecutableFolder(withTrailingSlash(v));
            else if (a == "--sysfs")
                o.sysfs = v;
            else
                o.dev = v;
        } else if (a == "--watch") {
            o.watch = true;
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "marvixshop-receipt %s: unknown option '%s'\n", command, a.c_str());
            return false;
        } else {
            o.rest.push_back(a);
        }
    }
    return true;
}

// The tool's stand-in for the host window: it keeps the print results.
class ResultWaiter : public HostLink {
public:
    bool post(uint32_t message, uintptr_t, intptr_t lParam) override {
        if (message == MSG_PRINT_RESULT) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_result = static_cast<int>(lParam);
            m_changed.notify_all();
        }
        return true;
    }
    intptr_t send(uint32_t, uintptr_t, intptr_t) override { return 0; }
    int wait() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return m_result.has_value(); });
        return *m_result;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::optional<int> m_result;
};

std::unique_ptr<PrinterEnumerator> printerSource(const Options& o) {
    if (!o.device.empty())
        return makeExplicitPrinter(o.device);
    if (o.sysfs != "/sys" || o.dev != "/dev")
        return makeUdevPrinterEnumerator(o.sysfs, o.dev);
    return makeConfiguredPrinterEnumerator("");
}

void listPrinters(PrinterEnumerator& printers) {
    const std::vector<std::string> paths = printers.list();
    if (paths.empty())
        printf("no printer found\n");
    for (const std::string& path : paths) {
        int error = 0;
        UniqueFd fd = openPrinterDevice(path, error);
        if (fd)
            printf("%s\tcan be opened\n", path.c_str());
        else
            printf("%s\tcannot be opened: %s (%d)\n", path.c_str(),
                   std::generic_category().message(error).c_str(), error);
    }
    fflush(stdout);
}

bool readTemplate(const std::string& path, std::u16string& out) {
    std::string bytes;
    if (path == "-") {
        bytes.assign(std::istreambuf_iterator<char>(std::cin.rdbuf()), {});
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return false;
        std::ostringstream s;
        s << in.rdbuf();
        bytes = s.str();
    }
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        bytes.erase(0, 3);
    out = toUtf16(bytes);
    return true;
}

// Runs `jobs` through a print thread of its own over the process-wide queue,
// ending it with the quit job.
void runJobs(HostLink& host, std::unique_ptr<PrinterEnumerator> printers,
             const std::vector<PrintJob>& jobs) {
    std::thread thread = startPrintThread(host, std::move(printers));
    if (!thread.joinable())
        exit(kSoftware);
    for (const PrintJob& job : jobs)
        PrintQueue::instance().push(job);
    PrintJob quit;
    quit.type = JobQuit;
    PrintQueue::instance().push(quit);
    thread.join();
}

} // namespace

int runPrinters(int argc, char** argv) {
    Options o;
    if (!parseOptions("printers", argc, argv, o) || !o.rest.empty()) {
        fprintf(stderr, "usage: marvixshop-receipt printers [--watch]\n");
        return kUsage;
    }
    std::unique_ptr<PrinterEnumerator> printers = printerSource(o);
    listPrinters(*printers);
    if (!o.watch)
        return 0;
    std::unique_ptr<DeviceMonitor> monitor = makeUdevDeviceMonitor();
    if (!monitor) {
        fprintf(stderr, "marvixshop-receipt printers: udev cannot be watched here\n");
        return kSoftware;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    attachDeviceMonitor(*monitor, [&] {
        printf("-- device change\n");
        listPrinters(*printers);
    });
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}

int runPrint(int argc, char** argv) {
    Options o;
    if (!parseOptions("print", argc, argv, o) || o.rest.size() != 1) {
        fprintf(stderr, "usage: marvixshop-receipt print [--paper MM] [--copies N] [--device PATH] "
                        "[--app-dir DIR] TEMPLATE\n");
        return kUsage;
    }
    PrintJob job;
    job.type = JobPrint;
    job.paperWidthMm = o.paper;
    job.copies = o.copies;
    job.orderNo = u"marvixshop-receipt";
    if (!readTemplate(o.rest[0], job.templateText)) {
        fprintf(stderr, "marvixshop-receipt print: cannot read %s\n", o.rest[0].c_str());
        return kNoInput;
    }
    choosePrinterCodePage();
    ResultWaiter waiter;
    runJobs(waiter, printerSource(o), {job});
    const int result = waiter.wait();
    PrintQueue::instance().takeOrderNumber();
    printf("%d %s\n", result, printResultName(result));
    return result;
}

int runDrawer(int argc, char** argv) {
    Options o;
    if (!parseOptions("drawer", argc, argv, o) || !o.rest.empty()) {
        fprintf(stderr, "usage: marvixshop-receipt drawer [--device PATH]\n");
        return kUsage;
    }
    PrintJob job;
    job.type = JobOpenDrawer;
    ResultWaiter waiter;
    runJobs(waiter, printerSource(o), {job});
    // The drawer reports nothing, as in the client; its failures are in the
    // software log.
    printf("drawer pulse handed to the print thread\n");
    return 0;
}

const char* printerCommandsHelp() {
    return "usage: marvixshop-receipt printers [--watch]\n"
           "         lists the USB printers found (first one is used) and whether each can be\n"
           "         opened now; --watch lists them again on every device change\n"
           "       marvixshop-receipt print [--paper MM] [--copies N] [--device PATH] "
           "[--app-dir DIR] TEMPLATE\n"
           "         prints a template file (UTF-8, '-' for standard input) through the print\n"
           "         queue; prints and exits with the result code: 0 PrintOk, 1 PrintNoPrinter,\n"
           "         2 PrintOpenFailed, 3 PrintTemplateError\n"
           "       marvixshop-receipt drawer [--device PATH]\n"
           "         opens the cash drawer of the printer through the print queue\n"
           "  --device PATH replaces discovery: a character device, a FIFO (with a reader) or an\n"
           "  existing regular file, appended to. Without it, service.ini [Printing] device= is\n"
           "  used when set.\n";
}

} // namespace marvix::tools
