// Network printers (tcp://HOST:PORT) through the print thread, against a
// printer on the loopback interface started by the test, and the printer
// presence the page's hasUSBPrinterConnected answers from.
#include "bridge/local_natives.h"
#include "common/text.h"
#include "mailbox/messages.h"
#include "printing/network_printer.h"
#include "printing/print_queue.h"
#include "printing/printer_output.h"
#include "printing/printer_presence.h"
#include "printing/receipt_printer.h"
#include "tests/printers/fake_network_printer.h"
#include "tests/printers/fixtures.h"
#include "tests/support/host_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace marvix {
namespace {

using test::encoded;
using test::FakeNetworkPrinter;
using test::HostRecorder;
using test::LogCapture;
using test::printRequest;
using test::runJobs;
using test::StalledListener;
using test::TempDir;

using Clock = std::chrono::steady_clock;

// Three requests of three bytes, DLE EOT with n 1, 2 and 4. The tests that cut a job short add
// their limits to this length, 9.
const std::string kStatusRequests("\x10\x04\x01\x10\x04\x02\x10\x04\x04", 9);

const std::u16string kReceipt = u"<!--table\"middle dwh\">Marvix 小店</table-->"
                                u"<!--table\"dividing\">=</table-->"
                                u"<!--table\"td w50\">可乐</table--><!--table\"td w20\">2</table-->"
                                u"<!--table\"td w30 right\">6.00</table-->"
                                u"<!--table\"\">第_LIAN_NUM_联</table-->";

// A receipt of `count` numbered lines, longer than a printer's buffer.
std::u16string numberedLines(int count) {
    std::u16string text;
    // Counts from 0, so 300 lines end with number 299.
    for (int i = 0; i < count; ++i)
        text += u"<!--table\"\">第 " + toUtf16(std::to_string(i)) + u" 行 line</table-->";
    return text;
}

// The port is 9100 when none is given and must lie between 1 and 65535. An IPv6 host comes in
// brackets, which are not part of the parsed host, and nothing may follow the port.
TEST(NetworkPrinterAddress, ParsesHostAndPort) {
    struct Case {
        // A std::string, because the row with a NUL inside needs its full length of 18; a const
        // char* would end after "[::1".
        std::string device;
        bool valid;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"tcp://192.168.1.50", true, "192.168.1.50", 9100},
        {"tcp://192.168.1.50:9101", true, "192.168.1.50", 9101},
        {"TCP://printer.lan:1", true, "printer.lan", 1},
        {"tcp://[fd00::7]", true, "fd00::7", 9100},
        {"tcp://[::1]:65535", true, "::1", 65535},
        {"tcp://", false, "", 0},
        {"tcp://:9100", false, "", 0},
        {"tcp://host:", false, "", 0},
        {"tcp://host:0", false, "", 0},
        {"tcp://host:65536", false, "", 0},
        {"tcp://host:91x", false, "", 0},
        {"tcp://host:9100/queue", false, "", 0},
        {"tcp://host/queue", false, "", 0},
        {"tcp://[fd00::7", false, "", 0},
        {"tcp://[nonsense]:9100", false, "", 0},
        {"tcp://[::1]x", false, "", 0},
        // inet_pton stops at the NUL; the host would not be the text given.
        {std::string("tcp://[::1\0x]:9100", 18), false, "", 0},
        {"tcp://a b", false, "", 0},
        {"/dev/usb/lp0", false, "", 0},
    };
    for (const Case& c : cases) {
        const auto address = parseNetworkPrinter(c.device);
        // Stops the test on a mismatch, so that address is not dereferenced below when it holds
        // nothing.
        ASSERT_EQ(address.has_value(), c.valid) << c.device;
        if (!c.valid)
            continue;
        EXPECT_EQ(address->host, c.host) << c.device;
        EXPECT_EQ(address->port, c.port) << c.device;
    }
    // A port that does not parse still leaves it a network printer: this question is separate from
    // whether the address is valid.
    EXPECT_TRUE(isNetworkPrinter("tcp://host:abc"));
    EXPECT_FALSE(isNetworkPrinter("/dev/usb/lp0"));
}

TEST(NetworkPrinter, ReceivesExactlyTheEncodedCopiesAfterTheStatusRequests) {
    LogCapture log;
    FakeNetworkPrinter printer;
    const PrintJob three = printRequest(u"N-1", kReceipt, 3);
    const PrintJob eighty = printRequest(u"N-2", kReceipt, 1, 80);
    // One code per job, not per copy: the three copies of the first job give a single 0.
    EXPECT_EQ(runJobs(printer.device(), {three, eighty}), (std::vector<intptr_t>{0, 0}));
    // runJobs() returns when the sender is done, while the printer files a job only after its end
    // of the connection is closed, so wait before reading jobs().
    ASSERT_TRUE(printer.waitForJobs(2));
    const std::vector<std::string> jobs = printer.jobs();
    // Without this, an encoder that produced nothing could still pass the comparison below.
    ASSERT_FALSE(encoded(three).empty());
    // One connection per job: the status requests, then every copy.
    EXPECT_TRUE(jobs[0] == kStatusRequests + encoded(three)) << test::hex(jobs[0].substr(0, 40));
    EXPECT_TRUE(jobs[1] == kStatusRequests + encoded(eighty));
}

// An IPv6 printer address, in brackets, on the loopback.
TEST(NetworkPrinter, IPv6AddressInBrackets) {
    // FakeNetworkPrinter listens on IPv4 alone, so this test has a listener of its own, on a port
    // the system picks because sin6_port stays 0.
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1) != 0) {
        // The socket call itself may be what failed, and then there is nothing to close.
        if (listener >= 0)
            ::close(listener);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string device = "tcp://[::1]:" + std::to_string(ntohs(address.sin6_port));
    // Accepts on a second thread while the link is opened and written on this one, and reads until
    // the sender ends its stream.
    auto received = std::async(std::launch::async, [listener] {
        const int c = ::accept(listener, nullptr, nullptr);
        std::string bytes;
        char buffer[256];
        ssize_t n;
        while ((n = ::recv(c, buffer, sizeof buffer, 0)) > 0)
            bytes.append(buffer, size_t(n));
        ::close(c);
        return bytes;
    });
    int error = 0;
    std::string reason;
    PrinterLink link = PrinterLink::open(device, {}, error, reason);
    ASSERT_TRUE(link) << reason;
    // The escape \x40 ends at the r, which is no hex digit; text beginning with a letter from a to
    // f would be drawn into it.
    EXPECT_TRUE(link.write("\x1B\x40receipt\n", error));
    EXPECT_TRUE(link.finish(error)) << error;
    EXPECT_EQ(received.get(), "\x1B\x40receipt\n");
    ::close(listener);
}

// A printer named by a host name is looked up within the connect limit; a
// name that does not resolve is an open failure that says so.
TEST(NetworkPrinter, HostNamesAreLookedUp) {
    FakeNetworkPrinter printer;
    NetworkPrinterLimits limits;
    limits.connect = std::chrono::milliseconds(2000);
    int error = 0;
    std::string reason;
    {
        // The inner scope closes this link before the failing lookup is timed.
        PrinterLink link = PrinterLink::open("tcp://localhost:" + std::to_string(printer.port()),
                                             limits, error, reason);
        ASSERT_TRUE(link) << reason;
    }
    const auto start = Clock::now();
    // The .invalid domain is reserved for names that do not resolve, so the test needs no real
    // missing host.
    PrinterLink nowhere =
        PrinterLink::open("tcp://no-such-printer.invalid:9100", limits, error, reason);
    EXPECT_FALSE(nowhere);
    // A loose bound above the 2 s connect limit, to leave room for a slow machine.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(error, EHOSTUNREACH);
    // rfind at position 0 tests for a prefix; the rest of the reason is left open.
    EXPECT_EQ(reason.rfind("name lookup", 0), 0u) << reason;
}

TEST(NetworkPrinter, RefusedConnectionIsCodeTwoWithHostPortAndErrorLogged) {
    LogCapture log;
    const std::string device = "tcp://127.0.0.1:" + std::to_string(test::refusedPort());
    // The braces make a list holding the one code 2; round brackets would make two zeros.
    EXPECT_EQ(runJobs(device, {printRequest(u"R", kReceipt)}), std::vector<intptr_t>{2});
    const std::vector<std::u16string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], toUtf16(device) +
                            u"  打开打印机设备名失败，错误码：111 Connection refused (" +
                            toUtf16(device.substr(6)) + u")");
}

TEST(NetworkPrinter, PrinterThatClosesInTheMiddleOfTheReceiptIsCodeTwo) {
    LogCapture log;
    FakeNetworkPrinter::Behaviour cut;
    // 9 + 40 = 49 bytes, so the status requests get through and the cut falls inside the first
    // copy.
    cut.closeAfter = kStatusRequests.size() + 40;
    FakeNetworkPrinter printer(cut);
    const std::u16string longReceipt = numberedLines(300);
    EXPECT_EQ(runJobs(printer.device(), {printRequest(u"C", longReceipt, 2)}),
              std::vector<intptr_t>{2});
    ASSERT_TRUE(printer.waitForJobs(1));
    // Exact, because the printer never asks recv for more than is left before its limit.
    EXPECT_EQ(printer.jobs()[0].size(), cut.closeAfter);
    const std::vector<std::u16string> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // Compares the beginning only. The error number is left open, as it depends on how the broken
    // connection shows itself to the writer.
    EXPECT_EQ(lines.back().find(toUtf16(printer.device()) + u"  写入打印机失败，错误码："), 0u)
        << toUtf8(lines.back());
}

// A printer that closes its end and reads no more (cover opened, paper out
// on some models) fails the job within the close wait, not the write limit.
TEST(NetworkPrinter, PrinterThatHangsUpFailsTheJobWithinTheCloseWait) {
    LogCapture log;
    // Written before runJobs() starts the print thread. The two limits, 300 ms and 60 s, lie far
    // apart, so the time taken shows which of them ended the job.
    log.printingSettings("networkCloseWaitMs=300\nnetworkWriteTimeoutMs=60000\n");
    FakeNetworkPrinter::Behaviour hangUp;
    hangUp.hangUpAfter = kStatusRequests.size() + 40;
    FakeNetworkPrinter printer(hangUp);
    // Far more than the printer's small receive buffer holds, so much of the receipt stays
    // undelivered when it stops reading.
    const std::u16string longReceipt = numberedLines(5000);
    const auto start = Clock::now();
    // No waitForJobs() here: this printer files the job only when it is destroyed.
    EXPECT_EQ(runJobs(printer.device(), {printRequest(u"H", longReceipt)}),
              std::vector<intptr_t>{2});
    // Well below the write limit; a bound that holds on a loaded machine.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    const std::vector<std::u16string> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // 32 is EPIPE, logged with a wording that is not the system's own text for it.
    EXPECT_EQ(lines.back(), toUtf16(printer.device()) +
                                u"  写入打印机失败，错误码：32 the printer closed the connection");
}

TEST(NetworkPrinter, PrinterThatNeverAcceptsIsCodeTwoWhenTheConnectLimitIsReached) {
    LogCapture log;
    log.printingSettings("networkConnectTimeoutMs=300\n");
    // Its queue is full, so the connect is neither accepted nor refused and runs into the 300 ms
    // set above.
    StalledListener stalled;
    const auto start = Clock::now();
    EXPECT_EQ(runJobs(stalled.device(), {printRequest(u"S", kReceipt)}), std::vector<intptr_t>{2});
    const auto took = Clock::now() - start;
    // It waited for the limit, and not for the system's own minutes.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(20));
    const std::vector<std::u16string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // 110 is ETIMEDOUT on Linux, the same number the system would give after its own longer wait.
    EXPECT_EQ(lines[0], toUtf16(stalled.device()) +
                            u"  打开打印机设备名失败，错误码：110 Connection timed out (" +
                            toUtf16(stalled.device().substr(6)) + u")");
}

TEST(NetworkPrinter, DrawerPulseGoesOverItsOwnConnection) {
    LogCapture log;
    FakeNetworkPrinter printer;
    PrintJob drawer;
    drawer.type = JobOpenDrawer;
    // A drawer job posts no result code, so the list stays empty even though the pulse was sent.
    EXPECT_TRUE(runJobs(printer.device(), {drawer}).empty());
    ASSERT_TRUE(printer.waitForJobs(1));
    // Compared as hex so that a mismatch can be read. The expected pulse is given its length, 7,
    // because it holds a NUL byte.
    EXPECT_EQ(test::hex(printer.jobs()[0]),
              test::hex(kStatusRequests + std::string("\x1B\x40\x1B\x70\x00\x64\x64", 7)));
    EXPECT_EQ(log.lines(),
              std::vector<std::u16string>{u"打开收银箱：发送 ESC p，打印机状态：正常  设备：" +
                                          toUtf16(printer.device())});
}

// An offline printer holds ESC p until its fault is cleared; the real-time
// pulse is carried out at once. Which is sent, and what is said, for each
// mode and each state the printer reports.
TEST(NetworkPrinter, TheDrawerPulseSuitsThePrintersState) {
    // Both pulses contain a zero byte, so their lengths are given; built from the bare literals
    // they would end there.
    const std::string escP("\x1B\x40\x1B\x70\x00\x64\x64", 7);
    const std::string dc4("\x10\x14\x01\x00\x02", 5);
    // The answers to n 1, 2 and 4, with the words expected in the log. Compared with the online
    // 0x12, both offline rows add 0x08 in the first byte; paper out adds 0x20 in the second and
    // 0x60 in the third, cover open 0x04 in the second.
    struct State {
        const char* name;
        uint8_t printer, cause, paper;
        const char16_t* description;
    } states[] = {
        {"online", 0x12, 0x12, 0x12, u"正常"},
        {"paper out", 0x1A, 0x32, 0x72, u"脱机，缺纸"},
        {"cover open", 0x1A, 0x16, 0x12, u"脱机，上盖打开"},
    };
    // Auto uses ESC p while the printer is online and DLE DC4 when it is offline; the other modes
    // keep to their own pulse whatever the state. HeldByPrinter is expected just where ESC p goes
    // to an offline printer.
    struct Case {
        DrawerPulse mode;
        const char* state;
        const std::string* pulse;
        DrawerResult::Outcome outcome;
    } cases[] = {
        {DrawerPulse::Auto, "online", &escP, DrawerResult::Outcome::Sent},
        {DrawerPulse::Auto, "paper out", &dc4, DrawerResult::Outcome::Sent},
        {DrawerPulse::Auto, "cover open", &dc4, DrawerResult::Outcome::Sent},
        {DrawerPulse::EscP, "online", &escP, DrawerResult::Outcome::Sent},
        {DrawerPulse::EscP, "paper out", &escP, DrawerResult::Outcome::HeldByPrinter},
        {DrawerPulse::EscP, "cover open", &escP, DrawerResult::Outcome::HeldByPrinter},
        {DrawerPulse::Realtime, "online", &dc4, DrawerResult::Outcome::Sent},
        {DrawerPulse::Realtime, "paper out", &dc4, DrawerResult::Outcome::Sent},
    };
    for (const Case& c : cases) {
        // Names are compared as text, not by pointer. The result of find_if is used without a
        // check, so a case must spell its state as the table above does.
        const State& state =
            *std::find_if(std::begin(states), std::end(states),
                          [&](const State& s) { return s.name == std::string(c.state); });
        SCOPED_TRACE(std::string(c.state) + " mode " + std::to_string(int(c.mode)));
        // A new log and a new printer per case, so that one log line and one job are what is
        // expected.
        LogCapture log;
        FakeNetworkPrinter::Behaviour answers;
        answers.answer1 = state.printer;
        answers.answer2 = state.cause;
        answers.answer4 = state.paper;
        FakeNetworkPrinter printer(answers);
        DevicePathList devices;
        devices.append({printer.device(), {}});
        const DrawerResult result = openCashDrawer(devices, c.mode);
        EXPECT_EQ(result.outcome, c.outcome);
        ASSERT_TRUE(printer.waitForJobs(1));
        EXPECT_EQ(test::hex(printer.jobs()[0]), test::hex(kStatusRequests + *c.pulse));
        // Tells the pulse by its address, so a case must point at escP or dc4 themselves and not
        // at a copy.
        std::u16string line =
            u"打开收银箱：发送 " + std::u16string(c.pulse == &dc4 ? u"DLE DC4" : u"ESC p") +
            u"，打印机状态：" + state.description + u"  设备：" + toUtf16(printer.device());
        // The sent outcomes have no such addition; it warns that the drawer opens later, once the
        // fault is cleared.
        if (c.outcome == DrawerResult::Outcome::HeldByPrinter)
            line += u"（打印机脱机，故障排除后才开箱）";
        EXPECT_EQ(log.lines(), std::vector<std::u16string>{line});
    }
}

TEST(PrinterPresence, TheFileSaysWhetherThisPrinterAnsweredLately) {
    TempDir dir;
    const std::string path = dir.file("mailbox.printer");
    const std::string device = "tcp://192.0.2.7:9100";
    // A fixed time handed to the check, so the ages below do not depend on the clock.
    const int64_t now = 1700000000000;
    // The rows put the age limit between 60 s, still present, and 91 s, no longer so. A time 5 s
    // ahead counts as fresh, and an answer published for another device does not count.
    struct Case {
        const char* what;
        std::optional<PrinterPresence> published;
        bool present;
    } cases[] = {
        {"nothing published", std::nullopt, false},
        {"present just now", PrinterPresence{device, true, now}, true},
        {"present a minute ago", PrinterPresence{device, true, now - 60000}, true},
        {"present, but long ago", PrinterPresence{device, true, now - 91000}, false},
        {"absent", PrinterPresence{device, false, now}, false},
        {"another printer", PrinterPresence{"tcp://192.0.2.8:9100", true, now}, false},
        {"a clock set back", PrinterPresence{device, true, now + 5000}, true},
    };
    for (const Case& c : cases) {
        ::unlink(path.c_str());
        // A row without a value leaves the file missing, since the one from the row before has
        // just been removed.
        if (c.published) {
            ASSERT_TRUE(publishPrinterPresence(path, *c.published)) << c.what;
        }
        EXPECT_EQ(networkPrinterPresent(path, device, now), c.present) << c.what;
    }
    // An empty file, one without the time, one whose time is no number and one whose flag is 11
    // instead of 1. None of them may count as present.
    for (const char* garbage : {"", "tcp://192.0.2.7:9100\n1\n", "tcp://192.0.2.7:9100\n1\nx\n",
                                "tcp://192.0.2.7:9100\n11\n1700000000000\n"}) {
        test::writeFile(path, garbage);
        EXPECT_FALSE(networkPrinterPresent(path, device, now)) << garbage;
    }
}

// The print thread checks the printer as soon as it starts and after each
// job, and takes its answer back when it ends.
TEST(PrinterPresence, PrintThreadPublishesWhatItReaches) {
    LogCapture log;
    TempDir dir;
    const std::string path = dir.file("presence");
    // Polls for up to 20 s, as the thread publishes in its own time. A missing file matches
    // neither value, so waitFor(false) needs a published answer that says absent.
    auto waitFor = [&](bool present) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            const auto state = readPrinterPresence(path);
            if (state && state->present == present)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    FakeNetworkPrinter printer;
    {
        HostRecorder host;
        PrintQueue queue;
        std::thread thread =
            startPrintThread(host, makeExplicitPrinter(printer.device()), queue, path);
        // No job has been pushed yet, so this is the answer from the check at the start.
        EXPECT_TRUE(waitFor(true));
        EXPECT_EQ(readPrinterPresence(path)->device, printer.device());
        queue.push(printRequest(u"P", kReceipt));
        ASSERT_TRUE(host.waitFor(1));
        EXPECT_TRUE(networkPrinterPresent(path, printer.device(), wallClockMs()));
        PrintJob quit;
        quit.type = JobQuit;
        queue.push(quit);
        // Joined before looking at the file, which the thread takes back as it ends.
        thread.join();
        EXPECT_FALSE(readPrinterPresence(path)) << "taken back when the thread ends";
    }
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(test::refusedPort());
    HostRecorder host;
    PrintQueue queue;
    // Uses the same path. The first thread's file is gone by now, so an answer found here comes
    // from this thread.
    std::thread thread = startPrintThread(host, makeExplicitPrinter(refused), queue, path);
    EXPECT_TRUE(waitFor(false));
    EXPECT_FALSE(networkPrinterPresent(path, refused, wallClockMs()));
    PrintJob quit;
    quit.type = JobQuit;
    queue.push(quit);
    thread.join();
}

// The page's question is answered in the web process from the published
// state: it never connects, so a printer that does not answer (or a network
// that swallows the packets) cannot hold the page up.
TEST(PrinterPresence, ThePagesQuestionNeverTouchesTheNetwork) {
    TempDir dir;
    const std::string path = dir.file("presence");
    FakeNetworkPrinter printer;
    std::unique_ptr<LocalNatives> natives = makeLocalNatives(printer.device(), {}, path);
    // The printer is up, but nothing has been published, so the answer stays no however often it
    // is asked.
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(natives->anyPrinterPresent());
    ASSERT_TRUE(publishPrinterPresence(path, {printer.device(), true, wallClockMs()}));
    EXPECT_TRUE(natives->anyPrinterPresent());
    // The printer counts the connections it accepts, so 0 shows that the answers above came from
    // the file.
    EXPECT_EQ(printer.connections(), 0u);

    // A printer whose every connection hangs: the answers come all the same.
    StalledListener stalled;
    // Publishes the stalled device at the same path, where the new natives look for it.
    ASSERT_TRUE(publishPrinterPresence(path, {stalled.device(), true, wallClockMs()}));
    std::unique_ptr<LocalNatives> stalledNatives = makeLocalNatives(stalled.device(), {}, path);
    // Asked on another thread so that the wait has a bound: 30 s for 1000 answers is 30 ms for
    // one, much less than a hanging connect would take.
    auto answers = std::async(std::launch::async, [&] {
        int present = 0;
        for (int i = 0; i < 1000; ++i)
            present += stalledNatives->anyPrinterPresent();
        return present;
    });
    ASSERT_EQ(answers.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answers.get(), 1000);
}

} // namespace
} // namespace marvix
