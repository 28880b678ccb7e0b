// Real-time status of an ESC/POS printer: DLE EOT 1 (printer), 2 (offline
// cause) and 4 (roll paper sensor), asked before each job where the printer
// can answer (printing/printer_output.h, PrinterLink::answersStatus). What it
// says goes to the software log with the job; it never changes the job's
// result: a printer out of paper usually keeps the data and prints it when
// paper comes, so a failure code would make the merchant print twice.
//
// Called on the print thread (or by a tool). Nothing here throws.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace marvix {

class PrinterLink;

// How long the printer has for all three answers, unless service.ini
// [Printing] statusTimeoutMs says otherwise; 0 there turns the asking off
// (loadStatusLimit gives 0).
inline constexpr std::chrono::milliseconds kDefaultStatusLimit{500};
std::chrono::milliseconds loadStatusLimit();

// The three answers; a request left unanswered stays empty.
struct PrinterStatus {
    std::optional<uint8_t> printer;      // DLE EOT 1
    std::optional<uint8_t> offlineCause; // DLE EOT 2
    std::optional<uint8_t> paper;        // DLE EOT 4
    // The device cannot be read at all (a USB printer without a way back):
    // nothing was asked.
    bool cannotReadBack = false;

    bool answered() const { return printer || offlineCause || paper; }
    bool offline() const { return printer && (*printer & 0x08); }
    bool coverOpen() const { return offlineCause && (*offlineCause & 0x04); }
    bool paperEnd() const {
        return (paper && (*paper & 0x60)) || (offlineCause && (*offlineCause & 0x20));
    }
    bool paperNearEnd() const { return paper && (*paper & 0x0C); }
    bool error() const { return offlineCause && (*offlineCause & 0x40); }
};

// Whether `byte` has the fixed bits of a DLE EOT answer (bits 1 and 4 set,
// bits 0 and 7 clear).
bool isStatusAnswer(uint8_t byte);

// Asks the three questions over `fd` (a socket when `socket`), one after the
// other, all within `limit`. Bytes waiting from before are dropped first; a
// device that cannot be read (usblp refuses reads from a printer without a
// way back) is not asked and is unknown at once. A question without an
// answer in time ends the asking.
PrinterStatus queryPrinterStatus(int fd, bool socket, std::chrono::milliseconds limit);
// The same over an open printer; nothing is asked when it cannot answer.
PrinterStatus queryPrinterStatus(PrinterLink& link, std::chrono::milliseconds limit);

// The status in the merchant's words: "正常", or the conditions found joined
// by "，" ("脱机，上盖打开，缺纸"), or "未知（打印机没有应答）" without an answer
// ("未知（打印机不回传状态）" from a device that cannot be read).
std::u16string describeStatus(const PrinterStatus& status);

// The software-log line written with a job:
// "打印机状态：<description>  设备：<device>  订单号：<order number>".
std::u16string statusLogLine(const PrinterStatus& status, const std::string& device,
                             const std::u16string& orderNo);

} // namespace marvix
