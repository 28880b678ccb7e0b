// The printer's real-time status asked before each job, from a network
// printer and from a serial line read back (a pseudo-terminal standing in for
// the printer): what it says is logged with the job and never changes the
// job's result.
#include "common/text.h"
#include "printing/print_queue.h"
#include "printing/printer_output.h"
#include "printing/printer_status.h"
#include "tests/printers/fake_network_printer.h"
#include "tests/printers/fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix {
namespace {

using test::encoded;
using test::FakeNetworkPrinter;
using test::LogCapture;
using test::printRequest;
using test::runJobs;

using Clock = std::chrono::steady_clock;
using Answer = std::optional<uint8_t>;

const std::u16string kReceipt = u"<!--table\"middle\">小店</table-->"
                                u"<!--table\"\">第_LIAN_NUM_联</table-->";

// What a printer says, and how the client puts it.
struct StatusCase {
    const char* what;
    Answer printer, offlineCause, paper;
    const char16_t* words;
};

const StatusCase kStatusCases[] = {
    {"online, all well", 0x12, 0x12, 0x12, u"正常"},
    {"paper end", 0x1A, 0x32, 0x72, u"脱机，缺纸"},
    {"cover open", 0x1A, 0x16, 0x12, u"脱机，上盖打开"},
    {"paper near its end", 0x12, 0x12, 0x1E, u"纸将尽"},
    {"an error", 0x1A, 0x52, 0x12, u"脱机，打印机出错"},
    {"no answer", std::nullopt, std::nullopt, std::nullopt, u"未知（打印机没有应答）"},
    {"first answer only", 0x12, std::nullopt, std::nullopt, u"正常（应答不全）"},
};

TEST(PrinterStatus, AnswersInTheMerchantsWords) {
    for (const StatusCase& c : kStatusCases) {
        PrinterStatus status;
        status.printer = c.printer;
        status.offlineCause = c.offlineCause;
        status.paper = c.paper;
        EXPECT_EQ(describeStatus(status), c.words) << c.what;
    }
    EXPECT_TRUE(isStatusAnswer(0x12));
    EXPECT_TRUE(isStatusAnswer(0x7E));
    EXPECT_FALSE(isStatusAnswer(0x13));
    EXPECT_FALSE(isStatusAnswer(0x92));
    EXPECT_FALSE(isStatusAnswer(0x00));
}

TEST(PrinterStatus, NetworkPrinterSaysItBeforeTheJobAndTheResultStaysTheSame) {
    for (const StatusCase& c : kStatusCases) {
        LogCapture log;
        log.printingSettings("statusTimeoutMs=300\n");
        FakeNetworkPrinter::Behaviour says;
        says.answer1 = c.printer;
        says.answer2 = c.offlineCause;
        says.answer4 = c.paper;
        FakeNetworkPrinter printer(says);
        const PrintJob job = printRequest(u"S-1", kReceipt, 2);
        EXPECT_EQ(runJobs(printer.device(), {job}), std::vector<intptr_t>{PrintOk}) << c.what;
        EXPECT_EQ(log.lines(),
                  std::vector<std::u16string>{u"打印机状态：" + std::u16string(c.words) +
                                              u"  设备：" + toUtf16(printer.device()) +
                                              u"  订单号：S-1"})
            << c.what;
        ASSERT_TRUE(printer.waitForJobs(1));
        const std::string received = printer.jobs()[0];
        // Whatever it said, every copy followed the questions.
        const std::string copies = encoded(job);
        ASSERT_GE(received.size(), copies.size()) << c.what;
        EXPECT_TRUE(received.compare(received.size() - copies.size(), copies.size(), copies) == 0)
            << c.what;
    }
}

TEST(PrinterStatus, SilentPrinterIsUnknownWhenTheLimitIsReached) {
    FakeNetworkPrinter::Behaviour silent;
    silent.answer1 = silent.answer2 = silent.answer4 = std::nullopt;
    FakeNetworkPrinter printer(silent);
    int error = 0;
    std::string reason;
    PrinterLink link = PrinterLink::open(printer.device(), {}, error, reason);
    ASSERT_TRUE(link) << reason;
    const auto start = Clock::now();
    const PrinterStatus status = queryPrinterStatus(link, std::chrono::milliseconds(250));
    const auto took = Clock::now() - start;
    EXPECT_FALSE(status.answered());
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(10));
}

// usblp refuses reads from a printer without a way back; such a device is
// not asked and the job does not wait for it. A write-only descriptor
// refuses reads the same way.
TEST(PrinterStatus, DeviceThatCannotBeReadIsUnknownAtOnce) {
    test::TempDir dir;
    const std::string fifo = dir.file("printer.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    const auto start = Clock::now();
    const PrinterStatus status = queryPrinterStatus(writer, false, std::chrono::seconds(20));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(status.cannotReadBack);
    EXPECT_EQ(describeStatus(status), u"未知（打印机不回传状态）");
    char buffer[16];
    EXPECT_LT(::read(reader, buffer, sizeof buffer), 1) << "nothing was asked";
    ::close(writer);
    ::close(reader);
}

// statusTimeoutMs=0: printers are not asked, nothing is logged.
TEST(PrinterStatus, ZeroLimitTurnsTheAskingOff) {
    LogCapture log;
    log.printingSettings("statusTimeoutMs=0\n");
    FakeNetworkPrinter printer;
    const PrintJob job = printRequest(u"Z", kReceipt);
    EXPECT_EQ(runJobs(printer.device(), {job}), std::vector<intptr_t>{PrintOk});
    ASSERT_TRUE(printer.waitForJobs(1));
    EXPECT_TRUE(printer.jobs()[0] == encoded(job));
    EXPECT_TRUE(log.lines().empty());
}

// A serial printer on a pseudo-terminal: the test reads what the client
// sends on the master side and answers the status requests there.
class SerialPrinter {
public:
    // `readAtOnce` false: the line holds everything the client sends until
    // startReading(), as a slow line does.
    explicit SerialPrinter(bool answers, Answer paper = 0x12, bool readAtOnce = true)
        : m_answers(answers), m_paper(paper), m_reading(readAtOnce) {
        int slave = -1;
        char name[256];
        if (::openpty(&m_master, &slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        m_name = name;
        // The client opens the device by its name; the test's own slave end
        // stays open so the master never sees the line hang up.
        m_slave = slave;
        m_thread = std::thread([this] { serve(); });
    }
    ~SerialPrinter() {
        m_stop = true;
        m_thread.join();
        ::close(m_master);
        ::close(m_slave);
    }
    const std::string& device() const { return m_name; }
    // What arrived, once `size` bytes have (or after 30 s).
    std::string received(size_t size) {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_received.size() >= size)
                    return m_received;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard<std::mutex> guard(m_lock);
        return m_received;
    }
    void startReading() { m_reading = true; }

private:
    void serve() {
        int state = 0;
        while (!m_stop) {
            if (!m_reading) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            for (ssize_t i = 0; i < n; ++i) {
                const auto b = uint8_t(buffer[i]);
                if (state == 2 && m_answers) {
                    const Answer answer = b == 4 ? m_paper : Answer(0x12);
                    if (answer)
                        (void)!::write(m_master, &*answer, 1);
                }
                state = state == 2 ? 0 : b == 0x10 ? 1 : (state == 1 && b == 0x04) ? 2 : 0;
            }
            std::lock_guard<std::mutex> guard(m_lock);
            m_received.append(buffer, size_t(n));
        }
    }

    bool m_answers;
    Answer m_paper;
    int m_master = -1;
    int m_slave = -1;
    std::string m_name;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_reading;
    std::mutex m_lock;
    std::string m_received;
    std::thread m_thread;
};

const std::string kRequests("\x10\x04\x01\x10\x04\x02\x10\x04\x04", 9);

TEST(PrinterStatus, SerialPrinterIsAskedOverItsLine) {
    struct Case {
        bool answers;
        Answer paper;
        const char16_t* words;
        std::string requests;
    } cases[] = {
        {true, 0x72, u"缺纸", kRequests},
        {true, 0x12, u"正常", kRequests},
        {false, 0x12, u"未知（打印机没有应答）", kRequests.substr(0, 3)},
    };
    for (const Case& c : cases) {
        LogCapture log;
        log.printingSettings("statusTimeoutMs=300\n");
        SerialPrinter printer(c.answers, c.paper);
        const PrintJob job = printRequest(u"T-7", kReceipt, 2);
        EXPECT_EQ(runJobs(printer.device(), {job}), std::vector<intptr_t>{PrintOk});
        EXPECT_EQ(log.lines(), std::vector<std::u16string>{
                                   u"打印机状态：" + std::u16string(c.words) + u"  设备：" +
                                   toUtf16(printer.device()) + u"  订单号：T-7"});
        // The line carries the receipt's bytes unchanged.
        const std::string expected = c.requests + encoded(job);
        EXPECT_EQ(test::hex(printer.received(expected.size())), test::hex(expected));
    }
}

// A serial line sends more slowly than the client writes: the second copy
// must not throw away the part of the first the line still holds.
TEST(PrinterStatus, SerialLineKeepsEveryCopyWhileThePrinterReadsSlowly) {
    LogCapture log;
    log.printingSettings("statusTimeoutMs=100\n");
    SerialPrinter printer(false, 0x12, false);
    const PrintJob job = printRequest(u"T-8", kReceipt, 3);
    EXPECT_EQ(runJobs(printer.device(), {job}), std::vector<intptr_t>{PrintOk});
    printer.startReading();
    const std::string expected = kRequests.substr(0, 3) + encoded(job);
    EXPECT_EQ(test::hex(printer.received(expected.size())), test::hex(expected));
}

} // namespace
} // namespace marvix
