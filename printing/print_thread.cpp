// The print thread and the print job: the only code that drives the receipt
// encoder and the printer device together.
#include "common/logging.h"
#include "common/settings.h"
#include "mailbox/messages.h"
#include "printing/print_queue.h"
#include "printing/printer_output.h"
#include "printing/printer_presence.h"
#include "printing/printer_status.h"
#include "printing/receipt_preview.h"
#include "printing/receipt_printer.h"

#include <system_error>

namespace marvix {

namespace {

DevicePathList listFrom(PrinterEnumerator& printers) {
    DevicePathList list;
    for (std::string& path : printers.list())
        list.append({path, path});
    return list;
}

// The bytes a job sent, kept for its picture (service.ini [Printing]
// previewFolder) until the job's result is out.
struct SentBytes {
    std::string folder; // empty: no picture is kept
    int dotWidth = 0;
    std::string bytes;
};

void savePreview(const PrintJob& job, const SentBytes& sent) {
    if (!sent.folder.empty() && !sent.bytes.empty())
        saveJobPreview(sent.folder, job.orderNo, sent.dotWidth, sent.bytes);
}

PrintResult writeAll(const PrintJob& job, ReceiptPrinter& printer, const DevicePathList& devices,
                     PresenceKeeper* presence, SentBytes& sent) {
    int error = 0;
    PrinterLink link = openFirstPrinterLink(devices, loadNetworkPrinterLimits(), error);
    if (presence)
        presence->record(static_cast<bool>(link));
    if (!link)
        return PrintOpenFailed;
    // What the printer says goes to the log with the job; it never changes
    // the job's result.
    const std::chrono::milliseconds statusLimit = loadStatusLimit();
    if (link.answersStatus() && statusLimit.count() > 0)
        writeSoftwareLog(
            statusLogLine(queryPrinterStatus(link, statusLimit), link.device(), job.orderNo));
    // For support, the bytes of the job may also be kept as a picture.
    sent.folder = previewFolderSetting();
    // Each copy is written as soon as it is made.
    JobCopies outcome = encodeJobCopies(printer, job.paperWidthMm, job.copies, job.templateText,
                                        [&](const std::string& copy) {
                                            if (!sent.folder.empty())
                                                sent.bytes += copy;
                                            return link.write(copy, error);
                                        });
    sent.dotWidth = printer.dotWidth();
    if (outcome == JobCopies::Written && !link.finish(error))
        outcome = JobCopies::WriteFailed;
    switch (outcome) {
    case JobCopies::Written:
        return PrintOk;
    case JobCopies::WriteFailed:
        // A printer unplugged or jammed mid-job must not be reported as a
        // printed receipt: the merchant would hand out nothing.
        logWriteFailure(devices.front(), error);
        return PrintOpenFailed;
    case JobCopies::TemplateError:
        break;
    }
    return PrintTemplateError;
}

// The host window takes one order number for every result it receives. A
// result that never reaches it (no window, or the link failed) takes its
// order number back with it; left queued, that number would be paired with
// the next job's result, and every later feedback would name the wrong order.
void postResult(HostLink& host, PrintQueue& queue, PrintResult result) {
    bool posted = false;
    try {
        posted = host.post(MSG_PRINT_RESULT, 0, result);
    } catch (...) {
    }
    if (!posted) {
        queue.withdrawLastOrderNumber();
        writeSoftwareLog(u"打印结果未能送达窗口");
    }
}

// printJob without the picture: the print thread draws it once the result
// is posted, so the page never waits for it.
PrintResult runJob(const PrintJob& job, ReceiptPrinter& printer, const DevicePathList& devices,
                   PresenceKeeper* presence, SentBytes& sent) {
    if (job.templateText.empty())
        return PrintOk;
    try {
        // The job's settings (printer limits, status wait, preview folder,
        // receipt size, image limits) come from one look at service.ini.
        SettingsReadBatch settings;
        printer.resetForJob();
        if (devices.empty()) {
            writeSoftwareLog(u"无驱打印时，没有打印机连接电脑");
            return PrintNoPrinter;
        }
        return writeAll(job, printer, devices, presence, sent);
    } catch (...) {
        return PrintTemplateError;
    }
}

} // namespace

PrintResult printJob(const PrintJob& job, ReceiptPrinter& printer, const DevicePathList& devices,
                     PresenceKeeper* presence) {
    SentBytes sent;
    const PrintResult result = runJob(job, printer, devices, presence, sent);
    savePreview(job, sent);
    return result;
}

void runPrintThread(HostLink& host, PrinterEnumerator& printers, PrintQueue& queue,
                    const std::string& presencePath) {
    std::unique_ptr<ReceiptPrinter> printer;
    DevicePathList devices;
    std::unique_ptr<PresenceKeeper> presence;
    auto keepPresence = [&] {
        presence = std::make_unique<PresenceKeeper>(
            devices.empty() ? std::string() : devices.front(), presencePath);
    };
    try {
        printer = std::make_unique<ReceiptPrinter>();
        devices = listFrom(printers);
        keepPresence();
    } catch (...) {
        // Without its encoder the thread can do nothing; jobs stay queued.
        writeSoftwareLog(u"启动打印线程失败");
        return;
    }
    for (;;) {
        // An exception must never leave this thread: std::terminate would end
        // the whole client, and every receipt queued behind this job with it.
        // A job that throws outside printJob (the drawer, say) is given up
        // and the thread goes on with the next one.
        try {
            std::optional<PrintJob> next;
            if (presence && presence->active()) {
                // A network printer is checked while no job comes, so the
                // page's question finds a fresh answer.
                const NetworkPrinterLimits limits = loadNetworkPrinterLimits();
                next = queue.popFor(presence->untilNextCheck(limits));
                if (!next) {
                    presence->check(limits);
                    continue;
                }
            } else {
                next = queue.pop();
            }
            PrintJob& job = *next;
            switch (job.type) {
            case JobPrint: {
                // runJob never throws, so every print job taken gets its result.
                SentBytes sent;
                postResult(host, queue, runJob(job, *printer, devices, presence.get(), sent));
                savePreview(job, sent);
                break;
            }
            case JobOpenDrawer:
                openCashDrawer(devices);
                break;
            case JobRefreshPrinters:
                try {
                    devices = listFrom(printers);
                } catch (...) {
                    devices.clear();
                }
                keepPresence();
                break;
            case JobQuit:
                if (presence)
                    presence->withdraw();
                return;
            default:
                break;
            }
        } catch (...) {
        }
    }
}

std::thread startPrintThread(HostLink& host, std::unique_ptr<PrinterEnumerator> printers,
                             PrintQueue& queue, std::string presencePath) {
    try {
        return std::thread([&host, &queue, printers = std::move(printers),
                            presencePath = std::move(presencePath)] {
            runPrintThread(host, *printers, queue, presencePath);
        });
    } catch (const std::system_error&) {
        writeSoftwareLog(u"启动打印线程失败");
        return {};
    }
}

} // namespace marvix
