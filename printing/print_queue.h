// The print queue and the print thread. All printer work of the host runs on
// one thread, fed through a PrintQueue: the host window pushes print, drawer
// and refresh jobs, shutdown pushes the quit job. After each print job the
// thread posts MSG_PRINT_RESULT (wParam 0, lParam the PrintResult) through the
// HostLink; the host window then calls takeOrderNumber() to learn whose
// result it is. Results are posted in the order the jobs were taken, an
// order number is recorded when a job is taken, and a result that cannot be
// posted takes its number back, so each result meets its own order number.
//
// What a page may queue is bounded: service.ini [Printing] "maxQueuedJobs"
// (default 1000) jobs may wait. A print job past that is refused at once
// (queuePageJob) and the host window tells the page straight away with
// kQueueFullResult and the job's own order number; a refused job never
// enters the order numbers, so the results of the jobs that did are still
// paired with theirs.
#pragma once

#include "mailbox/host_link.h"
#include "printing/printer_presence.h"
#include "printing/printers.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace marvix {

class PresenceKeeper;
class ReceiptPrinter;

// The result of one print job, as the page receives it.
enum PrintResult : int32_t {
    PrintOk = 0,            // every copy was written, or the template was empty
    PrintNoPrinter = 1,     // no printer is known
    PrintOpenFailed = 2,    // the printer could not be opened or refused the bytes
    PrintTemplateError = 3, // bad template, empty encoding, or an exception
};

// The result a page hears for a print job refused because the queue is
// full. Pages know four codes; of those, "the printer could not be opened"
// is the one that says what is true here (the printer cannot take the job
// now, try again later) without blaming the receipt or the cable.
inline constexpr PrintResult kQueueFullResult = PrintOpenFailed;

inline constexpr size_t kDefaultMaxQueuedJobs = 1000;

// Name of a result ("PrintOk", ...); "unknown" for other values.
const char* printResultName(int32_t result);

enum PrintJobType : int32_t {
    JobPrint = 1,
    JobOpenDrawer = 2,
    JobRefreshPrinters = 3,
    JobQuit = 4,
    // any other value is dropped by the print thread
};

struct PrintJob {
    int32_t paperWidthMm = 0; // 58, 76, 80; other values print with 58 mm geometry
    int32_t copies = 0;       // below 1 prints one copy
    std::u16string orderNo;   // echoed with the result
    std::u16string templateText;
    int32_t type = 0; // a PrintJobType
};

// One lock guards the jobs and the order numbers; it is held only while a job
// or an order number moves, never while printing. All calls are thread-safe.
class PrintQueue {
public:
    // The process-wide queue the host and the print thread share.
    static PrintQueue& instance();

    // Appends a copy of `job` and wakes the print thread.
    void push(const PrintJob& job);
    // The same unless `maxWaiting` jobs wait already; false then, and the
    // job is not queued.
    bool tryPush(const PrintJob& job, size_t maxWaiting);
    // Waits for a job and removes it; a JobPrint's order number is recorded
    // for takeOrderNumber(). For the print thread only.
    PrintJob pop();
    // The same, giving up after `timeout` without a job.
    std::optional<PrintJob> popFor(std::chrono::milliseconds timeout);
    // The oldest order number whose result has not been taken yet; empty when
    // there is none.
    std::u16string takeOrderNumber();
    // Drops the order number of the print job taken last, whose result could
    // not be posted, so that it cannot be paired with a later result. For the
    // print thread only, before it takes the next job: only pop() adds order
    // numbers, so the newest one is that job's.
    void withdrawLastOrderNumber();

private:
    // Removes the front job, recording its order number; m_lock is held.
    PrintJob takeFront();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<PrintJob> m_jobs;
    std::deque<std::u16string> m_orderNumbers;
};

// Queues a job a page asked for (a print or the drawer) unless
// "maxQueuedJobs" jobs wait already. A refused job is logged to the software
// log and false is returned: the caller tells the page (a print job's
// feedback, with kQueueFullResult). The quit job and printer refreshes are
// never refused; they use push().
bool queuePageJob(PrintQueue& queue, const PrintJob& job);

// One print job on an opened printer list: the whole job with its order of
// steps. Never throws; an exception in encoding or output gives
// PrintTemplateError. A copy that cannot be written in full (for a network
// printer: every byte taken, printing/network_printer.h) ends the job with
// PrintOpenFailed and a software-log line naming the error. A printer that
// can answer is asked for its status first, and the answer is logged with
// the job without changing its result (printing/printer_status.h). With
// service.ini [Printing] previewFolder set, a picture of the bytes sent is
// saved there once they are written (printing/receipt_preview.h); the print
// thread saves it only after posting the job's result. `presence`, when
// given, learns whether the printer could be reached.
PrintResult printJob(const PrintJob& job, ReceiptPrinter& printer, const DevicePathList& devices,
                     PresenceKeeper* presence = nullptr);

// The print thread's body: reads the printer list, then handles jobs until it
// takes a JobQuit. Runs on the calling thread. When the first printer is a
// network printer, its presence is published at `presencePath` for the web
// processes (printing/printer_presence.h): after each job, and by a short
// check whenever no job came for networkCheckSeconds.
void runPrintThread(HostLink& host, PrinterEnumerator& printers, PrintQueue& queue,
                    const std::string& presencePath);

// Starts the print thread with its printer source (discovery or an explicit
// printer), which it owns. `host` must outlive the thread. Returns a joinable
// thread; a thread that cannot be started is logged ("启动打印线程失败") and
// an empty std::thread is returned. The client detaches it: at shutdown it
// pushes a JobQuit and waits 200 ms without joining.
std::thread startPrintThread(HostLink& host, std::unique_ptr<PrinterEnumerator> printers,
                             PrintQueue& queue = PrintQueue::instance(),
                             std::string presencePath = printerPresencePath());

} // namespace marvix
