// printers, print, drawer and status: the printer side of marvixshop-receipt.
// print goes through the same queue and print thread the client uses; drawer
// runs the drawer operation of the print thread itself, so it can tell
// whether the pulse went out.
#include "tools/receipt/commands.h"
#include "tools/receipt/receipt_options.h"

#include "common/text.h"
#include "mailbox/messages.h"
#include "printing/device_monitor.h"
#include "printing/print_queue.h"
#include "printing/printer_output.h"
#include "printing/printer_status.h"
#include "printing/printers.h"

#include <glib.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace marvix::tools {

const char kPrintersHelp[] =
    "usage: marvixshop-receipt printers [--watch] [--device DEV] [--app-dir DIR]\n"
    "  Lists the printers the client would use (the first one prints) and whether each can\n"
    "  be opened now (a network printer: reached within networkCheckTimeoutMs); --watch\n"
    "  lists them again on every USB device change. --sysfs DIR and --dev DIR read another\n"
    "  system tree (for testing).\n";

const char kPrintHelp[] =
    "usage: marvixshop-receipt print [--paper 58|76|80] [--copies N] [--cut CUT] [--device DEV]\n"
    "                                [--app-dir DIR] TEMPLATE\n"
    "  Prints a template file (UTF-8, '-' for standard input) through the print queue and\n"
    "  thread the client uses; prints the result and exits with its code: 0 PrintOk,\n"
    "  1 PrintNoPrinter, 2 PrintOpenFailed (cannot be opened, or did not take the bytes),\n"
    "  3 PrintTemplateError. What the job logs (the printer's status among it) is shown on\n"
    "  standard error as well.\n"
    "  DEV replaces discovery: a character device, a FIFO (with a reader), an existing\n"
    "  regular file (appended to), or a network printer tcp://HOST[:PORT] (port 9100 when\n"
    "  left out; tcp://[IPV6]:PORT). Without it, service.ini [Printing] device= is used when\n"
    "  set, else the USB printers found. --cut as for encode.\n";

const char kDrawerHelp[] =
    "usage: marvixshop-receipt drawer [--status] [--device DEV] [--app-dir DIR]\n"
    "  Opens the cash drawer of the printer (DEV as for print) the way the print thread does:\n"
    "  with [Printing] drawerPulse auto (default) the printer's status is asked first, and an\n"
    "  offline printer (paper out, cover open, error) gets the real-time pulse DLE DC4, any\n"
    "  other ESC p; esc-p always sends ESC p, realtime always DLE DC4. --status also prints\n"
    "  the drawer sensor (DLE EOT 1, bit 2) as the printer answered before the pulse.\n"
    "  Exit status: 0 the pulse was sent, 1 no printer, 2 the printer could not be opened or\n"
    "  did not take the pulse, 4 held by the printer (ESC p to an offline printer).\n";

const char kStatusHelp[] =
    "usage: marvixshop-receipt status [--device DEV] [--timeout MS] [--app-dir DIR]\n"
    "  Asks the printer (DEV as for print) for its real-time status (DLE EOT 1, 2 and 4) and\n"
    "  prints the answers and what the client would log with a job. Network printers, serial\n"
    "  printers and USB printers that read back can answer; files and FIFOs cannot.\n"
    "  --timeout: how long the printer has for all answers (default: service.ini [Printing]\n"
    "  statusTimeoutMs, 500). Exit status: 0 answered, 1 no answer (status unknown) or a\n"
    "  printer that cannot answer, 2 it could not be opened, 3 no printer.\n";

namespace {

// The options that choose the printer, alike for all four commands here. Each command adds its own
// flags with |, and readReceiptOptions rejects an option outside the resulting mask, so --watch,
// for example, is refused by drawer.
constexpr unsigned kPrinterChoice = kDeviceOption | kAppDirOption | kDiscoveryOption;

// The tool's stand-in for the host window: it keeps the print results.
class ResultWaiter : public HostLink {
public:
    // Takes the result under the lock because it is posted from the print thread while wait() may
    // be blocked in the main one. The value stays stored, so a wait() that begins later still
    // finds it, and a second result would replace the first. Other messages are accepted and
    // dropped.
    bool post(uint32_t message, uintptr_t, intptr_t lParam) override {
        if (message == MSG_PRINT_RESULT) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_result = static_cast<int>(lParam);
            m_changed.notify_all();
        }
        return true;
    }
    // Answers every synchronous message with 0 at once; there is no window here that could work
    // one out.
    intptr_t send(uint32_t, uintptr_t, intptr_t) override { return 0; }
    // The predicate looks at the stored value, so a result posted before this call returns at once
    // and a spurious wake-up goes back to waiting. There is no time limit: without a posted result
    // this never returns.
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

// Picks where printers come from, the most specific choice first: --device, then another system
// tree, then the configured source. With --device /dev/usb/lp1 --sysfs /tmp/sys the tree is
// therefore ignored.
std::unique_ptr<PrinterEnumerator> printerSource(const ReceiptOptions& o) {
    if (!o.device.empty())
        return makeExplicitPrinter(o.device);
    // Compared with the defaults of ReceiptOptions, so spelling out --sysfs /sys counts as not
    // giving it. Changing just one of the two is enough to come here; the other keeps its default.
    if (o.sysfs != "/sys" || o.dev != "/dev")
        return makeUdevPrinterEnumerator(o.sysfs, o.dev);
    return makeConfiguredPrinterEnumerator("");
}

// Turns the plain paths into the list type openCashDrawer takes, with the path standing in both
// fields of an entry. The order is kept, as the first entry is the printer in use.
DevicePathList listOf(PrinterEnumerator& printers) {
    DevicePathList list;
    for (std::string& path : printers.list())
        list.append({path, path});
    return list;
}

// Tries each printer by really opening it, so the answer holds for this moment only. The link
// lives for one turn of the loop, and one printer that fails does not stop the rest from being
// listed.
void listPrinters(PrinterEnumerator& printers) {
    const std::vector<std::string> paths = printers.list();
    if (paths.empty())
        std::printf("no printer found\n");
    NetworkPrinterLimits limits = loadNetworkPrinterLimits();
    // PrinterLink::open goes by the connect limit, so the limit meant for checks is copied over
    // it. Without this, a network printer that is switched off would hold up the list for as long
    // as a real print job would wait.
    limits.connect = limits.checkConnect;
    for (const std::string& path : paths) {
        int error = 0;
        std::string reason;
        const PrinterLink link = PrinterLink::open(path, limits, error, reason);
        const bool network = isNetworkPrinter(path);
        if (link)
            std::printf("%s\t%s\n", path.c_str(), network ? "can be reached" : "can be opened");
        else
            std::printf("%s\tcannot be %s: %s (%d)\n", path.c_str(), network ? "reached" : "opened",
                        reason.c_str(), error);
    }
    // Under --watch the process stays in its main loop, and output going to a pipe is fully
    // buffered, so without the flush a reader would not see the list until much later.
    std::fflush(stdout);
}

// Runs `jobs` through a print thread of its own over the process-wide queue,
// ending it with the quit job. The tool publishes no printer presence: that
// is the running client's.
void runJobs(HostLink& host, std::unique_ptr<PrinterEnumerator> printers,
             const std::vector<PrintJob>& jobs) {
    std::thread thread =
        startPrintThread(host, std::move(printers), PrintQueue::instance(), std::string());
    // No thread means nobody would take the jobs or post a result, and the caller's wait() would
    // block for good. The process ends here with status 70 instead of returning.
    if (!thread.joinable())
        std::exit(kSoftware);
    for (const PrintJob& job : jobs)
        PrintQueue::instance().push(job);
    // Pushed after the last job so that the thread meets it only once the jobs are behind it;
    // without it the join below would not return.
    PrintJob quit;
    quit.type = JobQuit;
    PrintQueue::instance().push(quit);
    // After the join the print thread can no longer call host, which is why the caller may pass a
    // local object.
    thread.join();
}

// Why the first printer cannot be opened, in words; empty when it can now.
std::string whyNotOpened(const std::string& device) {
    // Opens the device a second time just to learn the reason, so the answer describes the present
    // state and not the earlier attempt. An empty answer after a failure tells the callers that
    // opening works and the writing went wrong. It uses the ordinary connect limit, not the
    // shorter one of listPrinters.
    int error = 0;
    std::string reason;
    const PrinterLink link = PrinterLink::open(device, loadNetworkPrinterLimits(), error, reason);
    return link ? std::string() : reason;
}

const char* noPrinterHint() {
    return "no printer found: no USB printer is attached (usblp), and neither --device nor "
           "service.ini [Printing] device names one";
}

} // namespace

int runPrinters(int argc, char** argv) {
    Arguments args("marvixshop-receipt printers", argc, argv);
    ReceiptOptions o;
    if (!readReceiptOptions(args, kPrinterChoice | kWatchOption, 0, o))
        return kUsageError;
    echoSoftwareLogToTerminal(args.who());
    std::unique_ptr<PrinterEnumerator> printers = printerSource(o);
    listPrinters(*printers);
    if (!o.watch)
        return 0;
    std::unique_ptr<DeviceMonitor> monitor = makeUdevDeviceMonitor();
    if (!monitor) {
        std::fprintf(stderr, "%s: udev cannot be watched here\n", args.who().c_str());
        return kSoftware;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The callback holds the local printers by reference, which works because the main loop runs
    // inside this function and the locals outlive it. Each change asks the same enumerator again,
    // so a --device or --sysfs choice stays in force.
    attachDeviceMonitor(*monitor, [&] {
        std::printf("-- device change\n");
        listPrinters(*printers);
    });
    // Runs GLib's default context. Nothing here quits the loop, so --watch goes on until the
    // process is stopped from outside.
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}

int runPrint(int argc, char** argv) {
    Arguments args("marvixshop-receipt print", argc, argv);
    ReceiptOptions o;
    if (!readReceiptOptions(args, kPrinterChoice | kPaperOption | kCopiesOption | kCutOption, 1, o))
        return kUsageError;
    // The option reader already limits the files to one, so only the missing template is left to
    // check.
    if (o.files.empty()) {
        args.fail("a TEMPLATE file is needed (\"-\" reads standard input)");
        return kUsageError;
    }
    PrintJob job;
    job.type = JobPrint;
    job.paperWidthMm = o.paper;
    job.copies = o.copies;
    job.orderNo = u"marvixshop-receipt";
    std::string reason;
    // The template is read before any printer is looked for, so an unreadable file ends with
    // status 66 and nothing is sent to a printer.
    if (!readTemplateFile(o.files[0], job.templateText, reason)) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", args.who().c_str(), o.files[0].c_str(),
                     reason.c_str());
        return kNoInput;
    }
    echoSoftwareLogToTerminal(args.who());
    choosePrinterCodePage();
    std::unique_ptr<PrinterEnumerator> printers = printerSource(o);
    // Listed before the enumerator is moved into the print thread, since it cannot be asked
    // afterwards. The copy serves only to name and retry the first printer if the job fails.
    const std::vector<std::string> devices = printers->list();
    ResultWaiter waiter;
    // Returns after the print thread has ended, so the job's result is normally stored already and
    // wait() just fetches it.
    runJobs(waiter, std::move(printers), {job});
    const int result = waiter.wait();
    PrintQueue::instance().takeOrderNumber();
    if (result == PrintNoPrinter) {
        std::fprintf(stderr, "%s: %s\n", args.who().c_str(), noPrinterHint());
    } else if (result == PrintOpenFailed && !devices.empty() &&
               !isNetworkPrinter(devices.front())) {
        // The log line gives the code; say it in words too (a network
        // printer's line has them). A printer that opens now failed while
        // writing, and the log line said why.
        const std::string why = whyNotOpened(devices.front());
        // Nothing is added when the device opens now; the number and name on standard output are
        // printed either way.
        if (!why.empty())
            std::fprintf(stderr, "%s: cannot open %s: %s\n", args.who().c_str(),
                         devices.front().c_str(), why.c_str());
    }
    // The result goes to standard output and the explanations to standard error, so a script can
    // read a line such as "1 PrintNoPrinter" by itself. The same number becomes the exit status.
    std::printf("%d %s\n", result, printResultName(result));
    return result;
}

namespace {

// DLE EOT 1, bit 2: the level of the drawer connector's pin 3, which the
// drawer's switch sets (low while it is shut on the drawers counters use).
void printDrawerSensor(const PrinterStatus& status) {
    // Tests whether a byte arrived, not its value, so a missing answer is never shown as a closed
    // drawer. For the bit itself: 16 hex is 0001 0110, bit 2 is set, so open and high; 12 hex is
    // 0001 0010, so closed and low.
    if (status.printer)
        std::printf("drawer: %s (connector pin 3 %s)\n",
                    (*status.printer & 0x04) ? "open" : "closed",
                    (*status.printer & 0x04) ? "high" : "low");
    else
        std::printf("drawer: unknown (no answer to DLE EOT 1)\n");
}

} // namespace

int runDrawer(int argc, char** argv) {
    Arguments args("marvixshop-receipt drawer", argc, argv);
    ReceiptOptions o;
    if (!readReceiptOptions(args, kPrinterChoice | kStatusOption, 0, o))
        return kUsageError;
    echoSoftwareLogToTerminal(args.who());
    std::unique_ptr<PrinterEnumerator> printers = printerSource(o);
    // Listed once, and the same list goes to openCashDrawer and into the messages, so the printer
    // named is the first of those it was given.
    const DevicePathList devices = listOf(*printers);
    const DrawerResult result = openCashDrawer(devices, drawerPulseSetting());
    // Comes before any look at the outcome: an empty list gets its own hint and status 1, and
    // every devices.front() further down can count on an element.
    if (devices.empty()) {
        std::fprintf(stderr, "%s: %s\n", args.who().c_str(), noPrinterHint());
        return 1;
    }
    if (result.outcome == DrawerResult::Outcome::NotOpened) {
        // Separates the two ways to fail behind status 2: a reason means the printer cannot be
        // opened, an empty string means it opens now and so did not take the pulse.
        const std::string why = whyNotOpened(devices.front());
        std::fprintf(stderr, "%s: the drawer was not opened: %s %s\n", args.who().c_str(),
                     devices.front().c_str(),
                     why.empty() ? "did not take the pulse" : ("cannot be opened: " + why).c_str());
        return 2;
    }
    // Placed ahead of the held case so that --status shows the sensor even when the command ends
    // with 4. A printer that was not opened has returned above and shows no sensor line.
    if (o.status)
        printDrawerSensor(result.status);
    if (result.outcome == DrawerResult::Outcome::HeldByPrinter) {
        std::fprintf(stderr,
                     "%s: held by the printer: %s (ESC p waits until the fault is "
                     "cleared; [Printing] drawerPulse=auto or realtime opens at once)\n",
                     args.who().c_str(), toUtf8(describeStatus(result.status)).c_str());
        return 4;
    }
    // Reached only when the pulse went out; realtime tells which of the two commands was used, as
    // the automatic setting chooses by the printer's state.
    std::printf("drawer pulse sent to %s (%s)\n", devices.front().c_str(),
                result.realtime ? "DLE DC4" : "ESC p");
    return 0;
}

int runStatus(int argc, char** argv) {
    Arguments args("marvixshop-receipt status", argc, argv);
    ReceiptOptions o;
    if (!readReceiptOptions(args, kPrinterChoice | kTimeoutOption, 0, o))
        return kUsageError;
    echoSoftwareLogToTerminal(args.who());
    std::unique_ptr<PrinterEnumerator> printers = printerSource(o);
    const std::vector<std::string> devices = printers->list();
    if (devices.empty()) {
        std::fprintf(stderr, "%s: %s\n", args.who().c_str(), noPrinterHint());
        return 3;
    }
    const std::string& device = devices.front();
    int error = 0;
    std::string reason;
    // Unlike the link in listPrinters this one is kept, because the questions and their answers
    // travel over the same connection.
    PrinterLink link = PrinterLink::open(device, loadNetworkPrinterLimits(), error, reason);
    if (!link) {
        std::fprintf(stderr, "%s: cannot open %s: %s (%d)\n", args.who().c_str(), device.c_str(),
                     reason.c_str(), error);
        return 2;
    }
    std::printf("%s\n", device.c_str());
    // A file or FIFO has nothing to read back, so it ends here with status 1 instead of waiting
    // out the time limit.
    if (!link.answersStatus()) {
        std::printf("cannot answer status requests (only network, serial and USB printers "
                    "can)\n");
        return 1;
    }
    // 0 can only mean that --timeout was not given, since the option reader accepts 1 to 60000.
    // The limit covers all the answers together, not each one.
    const std::chrono::milliseconds limit =
        o.timeoutMs > 0 ? std::chrono::milliseconds(o.timeoutMs) : loadStatusLimit();
    const PrinterStatus status = queryPrinterStatus(link, limit);
    // Each answer is shown separately because a printer may reply to some requests and not to
    // others. A byte prints as two hex digits, so a value of 18 appears as 12.
    auto answer = [](const char* what, const std::optional<uint8_t>& byte) {
        if (byte)
            std::printf("  %-30s %02X\n", what, *byte);
        else
            std::printf("  %-30s no answer\n", what);
    };
    answer("DLE EOT 1 (printer)", status.printer);
    answer("DLE EOT 2 (offline cause)", status.offlineCause);
    answer("DLE EOT 4 (roll paper sensor)", status.paper);
    // The label and the description are joined as UTF-16 and converted once, since describeStatus
    // gives UTF-16 and the terminal line is UTF-8.
    std::printf("%s\n", toUtf8(u"打印机状态：" + describeStatus(status)).c_str());
    printDrawerSensor(status);
    return status.answered() ? 0 : 1;
}

} // namespace marvix::tools
