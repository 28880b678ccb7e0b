/*
 * Asks a receipt printer for its state in up to three request-and-answer steps and words the
 * result for the log. Leftover input is dropped first, because answers are matched to requests by
 * order alone and a stale byte would pass for the first reply. One deadline covers all the
 * answers, and the first step that fails ends the query with the later fields empty.
 */
#include "printing/printer_status.h"

#include "common/logging.h"
#include "common/service_settings.h"
#include "common/text.h"
#include "printing/printer_output.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace marvix {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline`, rounded up, so a wait never ends early.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline gives 0, which makes poll look once without waiting; the one-hour cap
    // keeps the cast to int in range.
    return left <= 0 ? 0 : left > 3600 * 1000 ? 3600 * 1000 : int(left);
}

bool sendRequest(int fd, bool socket, uint8_t n) {
    const char request[3] = {0x10, 0x04, char(n)};
    for (;;) {
        // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a signal. A
        // request taken only in part counts as failed, as its remainder is not sent.
        const ssize_t sent =
            socket ? ::send(fd, request, 3, MSG_NOSIGNAL | MSG_DONTWAIT) : ::write(fd, request, 3);
        if (sent == 3)
            return true;
        if (sent < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// One byte that looks like a status answer, by `deadline`. Other bytes (an
// automatic status block the printer sends of its own accord) are skipped.
std::optional<uint8_t> readAnswer(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, remainingMs(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !(p.revents & POLLIN))
            return std::nullopt;
        unsigned char byte = 0;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got == 1 && isStatusAnswer(byte))
            return byte;
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return std::nullopt;
        // Unrelated bytes keep poll ready even with a zero timeout, so without this test a printer
        // that sends them steadily would hold the loop past the deadline.
        if (Clock::now() >= deadline)
            return std::nullopt;
    }
}

// Drops what the printer sent before we asked. False when the device cannot
// be read at all: a read that fails with anything but "nothing yet".
bool dropWaiting(int fd) {
    // The saved flags are put back below, so the drawer pulse or receipt written after the query
    // has the blocking mode it had before.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    bool readable = true;
    char buffer[256];
    // At most 64 reads of 256 bytes, 16384 in all, so a device that never stops sending cannot
    // keep the thread here; reaching the bound still counts as readable.
    for (int rounds = 0; rounds < 64; ++rounds) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        readable = n == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
        break;
    }
    ::fcntl(fd, F_SETFL, flags);
    return readable;
}

} // namespace

std::chrono::milliseconds loadStatusLimit() {
    const std::string text = serviceSetting("Printing", "statusTimeoutMs");
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Empty text needs its own test: strtol gives 0 for it with nothing left over, and 0 is a
    // valid setting that makes openCashDrawer skip the query. "500ms" or 60001 gives the default.
    if (text.empty() || *end || value < 0 || value > 60000)
        return kDefaultStatusLimit;
    return std::chrono::milliseconds(value);
}

bool isStatusAnswer(uint8_t byte) {
    // Bits 1 and 4 must be set and bits 0 and 7 clear; the other four carry the state. 0x12 and
    // 0x16 pass, 0x11 does not.
    return (byte & 0x93) == 0x12;
}

PrinterStatus queryPrinterStatus(int fd, bool socket, std::chrono::milliseconds limit) {
    PrinterStatus status;
    const Clock::time_point deadline = Clock::now() + limit;
    if (!dropWaiting(fd)) {
        status.cannotReadBack = true;
        return status;
    }
    // Paired by index with the requests below: 1 fills printer, 2 offlineCause and 4 paper. Both
    // arrays must keep the same order.
    std::optional<uint8_t>* answers[] = {&status.printer, &status.offlineCause, &status.paper};
    const uint8_t requests[] = {1, 2, 4};
    for (size_t i = 0; i < 3; ++i) {
        if (!sendRequest(fd, socket, requests[i]))
            break;
        *answers[i] = readAnswer(fd, deadline);
        // Going on after a timeout could take a late answer to this request for the next one's.
        if (!*answers[i])
            break;
    }
    return status;
}

PrinterStatus queryPrinterStatus(PrinterLink& link, std::chrono::milliseconds limit) {
    if (!link || !link.answersStatus())
        return {};
    return queryPrinterStatus(link.fd(), link.kind() == PrinterLink::Kind::Network, limit);
}

std::u16string describeStatus(const PrinterStatus& status) {
    if (status.cannotReadBack)
        return u"未知（打印机不回传状态）";
    if (!status.answered())
        return u"未知（打印机没有应答）";
    std::u16string words;
    auto add = [&](const char16_t* word) {
        if (!words.empty())
            words += u"，";
        words += word;
    };
    if (status.offline())
        add(u"脱机");
    if (status.coverOpen())
        add(u"上盖打开");
    if (status.paperEnd())
        add(u"缺纸");
    else if (status.paperNearEnd())
        add(u"纸将尽");
    if (status.error())
        add(u"打印机出错");
    if (words.empty())
        words = u"正常";
    // With answers missing, 正常 means only that those received showed no fault, so the suffix marks
    // the gap.
    if (!status.printer || !status.offlineCause || !status.paper)
        words += u"（应答不全）";
    return words;
}

std::u16string statusLogLine(const PrinterStatus& status, const std::string& device,
                             const std::u16string& orderNo) {
    return u"打印机状态：" + describeStatus(status) + u"  设备：" + toUtf16(device) +
           u"  订单号：" + cutForLog(orderNo);
}

} // namespace marvix
