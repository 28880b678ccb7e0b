/*
 * Runs the print thread from queue to device: jobs pushed on a PrintQueue are handled by the
 * thread from startPrintThread, and the tests compare what comes out on three sides. These are the
 * bytes in a plain file used as the printer, the results a HostRecorder received, and the order
 * numbers left to take from the queue. Tests that loop over cases build a recorder, queue and
 * thread for each case instead of using the fixture's. The thread is joined before its output file
 * is read, so no write is still under way.
 */
#include "common/text.h"
#include "mailbox/messages.h"
#include "printing/device_monitor.h"
#include "printing/print_queue.h"
#include "printing/printer_output.h"
#include "printing/receipt_printer.h"
#include "tests/printers/fixtures.h"
#include "tests/support/host_recorder.h"
#include "tests/support/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <sys/stat.h>

namespace marvix {
namespace {

using test::encoded;
using test::encodedCopies;
using test::FakeSysfs;
using test::HostMessage;
using test::HostRecorder;
using test::LogCapture;
using test::printRequest;
using test::readFile;
using test::TempDir;
using test::writeFile;

// The marker in the second line is replaced by the copy's number, so copies of one job differ: 第一联
// in the first, 第二联 in the second.
const std::u16string kReceipt = u"<!--table\"middle\">Marvix 小店</table-->"
                                u"<!--table\"\">第_LIAN_NUM_联</table-->";

PrintJob ofType(int32_t type) {
    PrintJob job;
    job.type = type;
    return job;
}

HostMessage result(PrintResult code) {
    return {MSG_PRINT_RESULT, 0, code, false};
}

// A print thread over its own queue; the quit job ends it when the test ends.
class PrintThread : public ::testing::Test {
protected:
    // The thread works on the fixture's own host and queue, so it has to be joined before they are
    // destroyed.
    void start(std::unique_ptr<PrinterEnumerator> printers) {
        thread = startPrintThread(host, std::move(printers), queue);
        ASSERT_TRUE(thread.joinable());
    }
    // The quit job goes behind everything already queued, so earlier jobs are finished when join
    // returns; tests use this to settle the printer file before reading it. A second call finds
    // the thread no longer joinable and does nothing, which lets TearDown follow a test that
    // stopped the thread itself.
    void stop() {
        if (thread.joinable()) {
            queue.push(ofType(JobQuit));
            thread.join();
        }
    }
    // Also runs when an ASSERT leaves the test early; destroying a thread that is still joinable
    // would call std::terminate.
    void TearDown() override { stop(); }
    // The file is created first because a missing path is an open failure, not a new file.
    std::string printerFile() {
        const std::string path = dir.file("printer.bin");
        writeFile(path, "");
        return path;
    }

    TempDir dir;
    HostRecorder host;
    PrintQueue queue;
    std::thread thread;
};

TEST_F(PrintThread, TwoRequestsPrintInOrderWithTheirOwnOrderNumbers) {
    const std::string path = printerFile();
    start(makeExplicitPrinter(path));
    const PrintJob first = printRequest(u"A-1001", kReceipt);
    const PrintJob second = printRequest(u"A-1002", u"<!--table\"bold\">second</table-->");
    queue.push(first);
    queue.push(second);
    // The results are awaited before any order number is taken, the order the host follows too.
    ASSERT_TRUE(host.waitFor(2));
    EXPECT_EQ(host.messages(), (std::vector<HostMessage>{result(PrintOk), result(PrintOk)}));
    EXPECT_EQ(queue.takeOrderNumber(), u"A-1001");
    EXPECT_EQ(queue.takeOrderNumber(), u"A-1002");
    // An empty string tells that no number is left.
    EXPECT_EQ(queue.takeOrderNumber(), u"");
    stop();
    // If the first receipt encoded to nothing, the comparison below would hold even though that
    // job had printed nothing.
    ASSERT_FALSE(encodedCopies(first).empty());
    EXPECT_EQ(readFile(path), encoded(first) + encoded(second));
}

TEST_F(PrintThread, NoPrinterGivesOneAndAfterADeviceChangeTheNextRequestPrints) {
    LogCapture log;
    FakeSysfs sys;
    // The fake tree has no printer yet, so the first request finds none.
    start(makeUdevPrinterEnumerator(sys.sysRoot(), sys.devRoot()));
    queue.push(printRequest(u"B-1", kReceipt));
    ASSERT_TRUE(host.waitFor(1));
    EXPECT_EQ(host.messages().back(), result(PrintNoPrinter));
    EXPECT_EQ(queue.takeOrderNumber(), u"B-1");

    // The printer is plugged in; its node is a plain file here.
    const std::string node = sys.addPrinter("1-1:1.0", 0);
    writeFile(node, "");
    // The refresh is queued ahead of B-2, so the thread has handled the device change before it
    // reaches the job that needs the new printer.
    queuePrinterRefresh(queue);
    queue.push(printRequest(u"B-2", kReceipt));
    ASSERT_TRUE(host.waitFor(2));
    EXPECT_EQ(host.messages().back(), result(PrintOk));
    EXPECT_EQ(queue.takeOrderNumber(), u"B-2");
    stop();
    // Only the second receipt is there: a job refused for lack of a printer is not kept and
    // printed later.
    EXPECT_EQ(readFile(node), encoded(printRequest(u"B-2", kReceipt)));
    EXPECT_EQ(log.lines(), std::vector<std::u16string>{u"无驱打印时，没有打印机连接电脑"});
}

TEST_F(PrintThread, CopiesBelowOnePrintOnceAndEachCopyGetsItsNumber) {
    struct Case {
        int32_t copies;
        std::vector<std::u16string> numbers;
    } cases[] = {
        {0, {u"第一联"}},
        {-5, {u"第一联"}},
        {3, {u"第一联", u"第二联", u"第三联"}},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("copies" + std::to_string(c.copies));
        writeFile(path, "");
        HostRecorder recorder;
        PrintQueue q;
        std::thread t = startPrintThread(recorder, makeExplicitPrinter(path), q);
        const PrintJob job = printRequest(u"C", kReceipt, c.copies);
        q.push(job);
        // Queued right behind the job, so join returns once the job is done and no wait on the
        // recorder is needed.
        q.push(ofType(JobQuit));
        t.join();
        EXPECT_EQ(recorder.messages(), std::vector<HostMessage>{result(PrintOk)});
        const std::vector<std::string> copies = encodedCopies(job);
        ASSERT_EQ(copies.size(), c.numbers.size()) << c.copies;
        const std::string written = readFile(path);
        EXPECT_EQ(written, encoded(job));
        // Carried from one search to the next, so every number must stand at or after the one
        // before it. Were 第二联 written ahead of 第一联, the search for it would start past its place
        // and give npos.
        size_t at = 0;
        for (size_t k = 0; k < copies.size(); ++k) {
            EXPECT_NE(copies[k].find(ToNarrow(c.numbers[k])), std::string::npos) << k;
            at = written.find(ToNarrow(c.numbers[k]), at);
            EXPECT_NE(at, std::string::npos) << "copy " << k + 1 << " out of order";
        }
    }
}

// service.ini [Printing] maxCopies: a page asking for more copies gets that
// many, and the software log says so.
TEST_F(PrintThread, CopiesAboveTheBoundPrintTheBound) {
    // Setting line, copies asked for, copies expected. Without a setting the bound is 20, tried at
    // 20 and just above at 21. A value of 0 and one with trailing text, 3x, both fall back to 20
    // rather than giving no copies or three.
    struct Case {
        std::string setting;
        int32_t copies;
        int printed;
    } cases[] = {
        {"", 2147483647, 20},
        {"", 21, 20},
        {"", 20, 20},
        {"maxCopies=3\n", 4, 3},
        {"maxCopies=3\n", 3, 3},
        {"maxCopies=0\n", 25, 20},
        {"maxCopies=3x\n", 25, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting + " " + std::to_string(c.copies));
        LogCapture log;
        log.printingSettings(c.setting);
        const std::string path = dir.file("copies");
        writeFile(path, "");
        HostRecorder recorder;
        PrintQueue q;
        std::thread t = startPrintThread(recorder, makeExplicitPrinter(path), q);
        // The lower-case marker gives the number in digits. The full stop after it keeps a search
        // for copy 2. from matching inside copy 20.
        q.push(printRequest(u"K", u"<!--table\"\">copy _lian_num_.</table-->", c.copies));
        q.push(ofType(JobQuit));
        t.join();
        EXPECT_EQ(recorder.messages(), std::vector<HostMessage>{result(PrintOk)});
        const std::string written = readFile(path);
        int copies = 0;
        for (size_t at = written.find("copy "); at != std::string::npos;
             at = written.find("copy ", at + 1))
            ++copies;
        EXPECT_EQ(copies, c.printed);
        // The count alone would also hold if numbers were repeated; this asks that the numbering
        // reaches the last copy printed.
        EXPECT_NE(written.find("copy " + std::to_string(c.printed) + "."), std::string::npos);
        // A line is expected only when copies were cut: 21 asked and 20 printed logs one, 20 asked
        // and 20 printed logs none.
        const bool logged = c.copies > c.printed;
        const std::u16string line =
            toUtf16("copies " + std::to_string(c.copies) + " above [Printing] maxCopies, " +
                    std::to_string(c.printed) + " printed");
        EXPECT_EQ(log.lines(),
                  logged ? std::vector<std::u16string>{line} : std::vector<std::u16string>{});
    }
}

TEST_F(PrintThread, EmptyTemplateIsOkEvenWithoutPrinter) {
    LogCapture log;
    FakeSysfs sys;
    start(makeUdevPrinterEnumerator(sys.sysRoot(), sys.devRoot()));
    // With this empty device tree a receipt with content would end as PrintNoPrinter. An empty one
    // ends as PrintOk and leaves no log line about the printer, but its order number is still
    // queued, because a result was posted.
    queue.push(printRequest(u"D", u""));
    ASSERT_TRUE(host.waitFor(1));
    EXPECT_EQ(host.messages(), std::vector<HostMessage>{result(PrintOk)});
    EXPECT_EQ(queue.takeOrderNumber(), u"D");
    EXPECT_TRUE(log.lines().empty());
}

// A template that does not parse, and one whose receipt would exceed the
// size limit (five columns millions of percent wide, 1.8 MB of spaces each).
TEST_F(PrintThread, TemplateErrorsGiveThreeAndWriteNothing) {
    std::u16string tooLarge;
    for (int i = 0; i < 5; ++i)
        tooLarge += u"<!--table \"td w5592405\">x</table-->";
    // The first text lacks its closing tag; the second comes to about 9 MB over its five columns.
    const std::u16string cases[] = {u"<!--table\"\">no end", tooLarge};
    for (const std::u16string& text : cases) {
        LogCapture log;
        const std::string path = dir.file("error" + std::to_string(text.size()));
        writeFile(path, "");
        HostRecorder recorder;
        PrintQueue q;
        std::thread t = startPrintThread(recorder, makeExplicitPrinter(path), q);
        // Two copies are asked for, yet one result, one order number and one log line are
        // expected: the job fails as a whole, not copy by copy.
        q.push(printRequest(u"E", text, 2));
        q.push(ofType(JobQuit));
        t.join();
        EXPECT_EQ(recorder.messages(), std::vector<HostMessage>{result(PrintTemplateError)});
        EXPECT_EQ(q.takeOrderNumber(), u"E");
        EXPECT_EQ(readFile(path).size(), 0u);
        EXPECT_EQ(log.lines().size(), 1u) << toUtf8(log.text());
    }
}

// A setting changed between two jobs counts for the second. The file is
// rewritten in place with the same size: once while it is fresh (within the
// same second as the first job), once after it had aged and its text was
// kept.
TEST_F(PrintThread, ASettingChangedBetweenTwoJobsCountsForTheSecond) {
    for (const bool aged : {false, true}) {
        LogCapture log;
        const std::string path = dir.file(aged ? "aged.bin" : "fresh.bin");
        writeFile(path, "");
        // Both values are written with seven digits, 9999999 and 0000010, so the later rewrite
        // leaves the file size as it was and the size cannot reveal the change.
        log.printingSettings("maxReceiptBytes=9999999\n");
        if (aged)
            test::setAge(log.folder() + "service.ini", 60);
        // Encoded before the setting changes, so the ten-byte limit cannot touch the expected
        // bytes.
        const std::string first = encoded(printRequest(u"S-1", kReceipt));
        HostRecorder recorder;
        PrintQueue q;
        std::thread t = startPrintThread(recorder, makeExplicitPrinter(path), q);
        q.push(printRequest(u"S-1", kReceipt));
        // The first job must be finished before the file is rewritten, or it might already meet
        // the small limit.
        ASSERT_TRUE(recorder.waitFor(1));
        log.printingSettings("maxReceiptBytes=0000010\n");
        q.push(printRequest(u"S-2", kReceipt));
        q.push(ofType(JobQuit));
        t.join();
        EXPECT_EQ(recorder.messages(),
                  (std::vector<HostMessage>{result(PrintOk), result(PrintTemplateError)}))
            << (aged ? "aged" : "fresh");
        // The second receipt is over ten bytes and is refused before anything is written, so the
        // file holds the first one alone.
        EXPECT_EQ(readFile(path), first);
    }
}

TEST_F(PrintThread, SeventySixMillimetresPrintsNoImage) {
    // The server is there to notice a download: any request for the picture would be recorded.
    test::HttpServer server([](const test::HttpRequest&) { return test::HttpResponse{}; });
    const std::string path = printerFile();
    start(makeExplicitPrinter(path));
    const PrintJob job = printRequest(u"F",
                                      u"<!--table\"img\">" + toUtf16(server.url("/logo.png")) +
                                          u"</table--><!--table\"\">after the picture</table-->",
                                      1, 76);
    queue.push(job);
    ASSERT_TRUE(host.waitFor(1));
    EXPECT_EQ(host.messages(), std::vector<HostMessage>{result(PrintOk)});
    stop();
    // The picture is not even fetched at this width, so a slow or absent image server cannot hold
    // up the job.
    EXPECT_TRUE(server.requests().empty());
    const std::string written = readFile(path);
    EXPECT_EQ(written, encoded(job));
    EXPECT_NE(written.find("after the picture"), std::string::npos);
}

TEST_F(PrintThread, UnknownJobTypeIsDroppedAndQuitEndsTheThread) {
    const std::string path = printerFile();
    // Everything queued before the thread starts: the job behind the quit
    // job stays in the queue and is never handled.
    queue.push(ofType(9));
    queue.push(printRequest(u"G-1", kReceipt));
    queue.push(ofType(JobQuit));
    queue.push(printRequest(u"G-2", kReceipt));
    start(makeExplicitPrinter(path));
    // Joined directly, since stop() would push a second quit job. Afterwards the thread is no
    // longer joinable, so TearDown pushes nothing either.
    thread.join();
    EXPECT_EQ(host.messages(), std::vector<HostMessage>{result(PrintOk)});
    EXPECT_EQ(queue.takeOrderNumber(), u"G-1");
    // G-2 is still waiting in the queue but has no number to take: a number becomes available when
    // its job is handled, not when it is pushed.
    EXPECT_EQ(queue.takeOrderNumber(), u"");
    EXPECT_EQ(readFile(path), encoded(printRequest(u"G-1", kReceipt)));
    EXPECT_EQ(queue.pop().orderNo, u"G-2");
}

TEST_F(PrintThread, DrawerPulseOrTwoLogLinesWithoutPrinter) {
    LogCapture log;
    const std::string path = printerFile();
    {
        HostRecorder recorder;
        PrintQueue q;
        FakeSysfs sys;
        std::thread t =
            startPrintThread(recorder, makeUdevPrinterEnumerator(sys.sysRoot(), sys.devRoot()), q);
        q.push(ofType(JobOpenDrawer));
        q.push(ofType(JobQuit));
        t.join();
        // A drawer job posts no result, whether it fails as here or succeeds as below.
        EXPECT_TRUE(recorder.messages().empty());
    }
    EXPECT_EQ(log.lines(), (std::vector<std::u16string>{
                               u"无驱打印时，没有打印机连接电脑",
                               u"发送打开收银箱指令时，打开打印机设备名失败,错误码：2",
                           }));
    start(makeExplicitPrinter(path));
    queue.push(ofType(JobOpenDrawer));
    stop();
    EXPECT_TRUE(host.messages().empty());
    EXPECT_EQ(test::hex(readFile(path)), "1B 40 1B 70 00 64 64");
}

TEST_F(PrintThread, FailedOpenOrWriteIsCodeTwoWithTheErrorLogged) {
    LogCapture log;
    // A failed write gives the host the same code as a failed open; only the log line tells them
    // apart. 28 is ENOSPC on Linux.
    struct Case {
        std::string device;
        std::u16string logLine;
    } cases[] = {
        {"/nonexistent/lp0", u"/nonexistent/lp0  打开打印机设备名失败，错误码：2"},
        // /dev/full takes the open and refuses every byte, like a printer
        // unplugged between open and write.
        {"/dev/full", u"/dev/full  写入打印机失败，错误码：28 No space left on device"},
    };
    for (const Case& c : cases) {
        HostRecorder recorder;
        PrintQueue q;
        std::thread t = startPrintThread(recorder, makeExplicitPrinter(c.device), q);
        q.push(printRequest(u"H", kReceipt));
        q.push(ofType(JobQuit));
        t.join();
        EXPECT_EQ(recorder.messages(), std::vector<HostMessage>{result(PrintOpenFailed)})
            << c.device;
        EXPECT_EQ(q.takeOrderNumber(), u"H");
        const std::vector<std::u16string> lines = log.lines();
        // Stops the test before back() is called on an empty vector. Only the last line is
        // compared, so lines logged earlier are allowed.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.logLine);
    }
}

// A stray exception while one job is handled (here from the host link) must
// not end the client through std::terminate; the thread goes on with the
// next job. A result that never reached the host window must not leave its
// order number queued either: the host takes one number per result it
// receives, so a stale number would pair every later result with the order
// before its own.
TEST_F(PrintThread, AResultThatCannotBePostedTakesItsOrderNumberWithIt) {
    struct FailingOnce : HostRecorder {
        bool throws = false;
        std::atomic<bool> failed{false};
        bool post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
            // exchange returns the old value, so the first post alone sees false and fails; later
            // ones go on to the recorder. The flag is atomic because post runs on the print
            // thread.
            if (!failed.exchange(true)) {
                if (throws)
                    throw std::runtime_error("host link failed");
                return false; // no host window to take it
            }
            return HostRecorder::post(message, wParam, lParam);
        }
    };
    for (const bool throws : {true, false}) {
        FailingOnce flaky;
        flaky.throws = throws;
        const std::string path = dir.file(throws ? "throws.bin" : "refused.bin");
        writeFile(path, "");
        PrintQueue q;
        std::thread t = startPrintThread(flaky, makeExplicitPrinter(path), q);
        q.push(printRequest(u"J-1", kReceipt));
        q.push(printRequest(u"J-2", kReceipt));
        // Sits between two prints to show that the thread still handles other jobs after the
        // failure; it adds no result and no order number.
        q.push(ofType(JobOpenDrawer));
        q.push(printRequest(u"J-3", kReceipt));
        q.push(ofType(JobQuit));
        t.join();
        const char* what = throws ? "post threw" : "post refused";
        // Three receipts but two results, since the one for J-1 was lost. The first number to take
        // must then be J-2, or the host would pair it with the wrong order.
        EXPECT_EQ(flaky.messages(), (std::vector<HostMessage>{result(PrintOk), result(PrintOk)}))
            << what;
        EXPECT_EQ(q.takeOrderNumber(), u"J-2") << what;
        EXPECT_EQ(q.takeOrderNumber(), u"J-3") << what;
        EXPECT_EQ(q.takeOrderNumber(), u"") << what;
        // The receipt of J-1 is in the file all the same: losing the result does not undo the
        // printing.
        EXPECT_EQ(readFile(path), encoded(printRequest(u"J-1", kReceipt)) +
                                      encoded(printRequest(u"J-2", kReceipt)) +
                                      std::string(kCashDrawerPulse, kCashDrawerPulseSize) +
                                      encoded(printRequest(u"J-3", kReceipt)))
            << what;
    }
}

// The host side as the window runs it: for each result, take the oldest
// order number. Producers push from several threads while results arrive.
TEST_F(PrintThread, StressProducersAndTheHostTakingOrderNumbers) {
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 400;
    const std::string path = printerFile();
    start(makeExplicitPrinter(path));
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([this, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // Producer and sequence number, such as 2:17, so the order can be checked for each
                // producer later.
                std::u16string number = toUtf16(std::to_string(p) + ":" + std::to_string(i));
                // Every third job is a refresh or a drawer-less empty print.
                if (i % 3 == 1)
                    queue.push(ofType(JobRefreshPrinters));
                // Odd numbers carry an empty template, which gives a result and an order number
                // but no bytes; even ones print a receipt.
                queue.push(printRequest(number, i % 2 ? u"" : u"<!--table\"\">x</table-->"));
            }
        });
    std::vector<std::u16string> taken;
    const size_t total = kProducers * kPerProducer;
    while (taken.size() < total) {
        // Waits for one result more than the numbers taken so far. On a timeout the loop ends
        // instead of returning, so the producers are still joined before the size check can leave
        // the test.
        if (!host.waitFor(taken.size() + 1, std::chrono::seconds(60)))
            break;
        // Taken as soon as the result is seen, so the thread must have queued the number before it
        // posts the result; otherwise an empty string would come back here.
        taken.push_back(queue.takeOrderNumber());
    }
    for (auto& t : producers)
        t.join();
    ASSERT_EQ(taken.size(), total);
    // Starts at -1 so that 0 is the first number expected. Producers may interleave freely, but
    // each one's own numbers must come without gap or swap: for 2:17, last[2] must be 16.
    std::vector<int> last(kProducers, -1);
    for (const std::u16string& n : taken) {
        const std::string text = toUtf8(n);
        const int p = std::stoi(text.substr(0, text.find(':')));
        const int i = std::stoi(text.substr(text.find(':') + 1));
        EXPECT_EQ(i, last[p] + 1) << text;
        last[p] = i;
    }
    for (const HostMessage& m : host.messages())
        EXPECT_EQ(m, result(PrintOk));
    EXPECT_EQ(queue.takeOrderNumber(), u"");
    stop();
    // Half of each producer's 400 jobs print, so 3 * 200 = 600 receipts are expected.
    const size_t written = kProducers * (kPerProducer / 2);
    // The template does not show the order number, so all receipts are the same bytes and the
    // total size can be checked without knowing how the producers interleaved.
    EXPECT_EQ(readFile(path).size(),
              written * encoded(printRequest(u"", u"<!--table\"\">x</table-->")).size());
}

} // namespace
} // namespace marvix
