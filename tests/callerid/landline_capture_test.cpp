// Landline capture driven through the simulated box's control socket, as a
// tester or the demonstration page drives it.
#include "callerid/landline_capture.h"
#include "callerid/simulated_box.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "mailbox/messages.h"
#include "tests/callerid/callerid_support.h"
#include "tests/support/host_recorder.h"
#include "tests/support/software_log.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

namespace marvix {
namespace {

using namespace std::chrono_literals;
using test::boxControl;
using test::eventually;
using test::HostMessage;

// Beginning of the message for a failed open. The expected texts below append a number to it in
// decimal.
const std::u16string kOpenFailed =
    u"打开设备失败,请检查设备是否已经插入并安装了驱动,并且没有其它程序已经打开设备,错误代码：";

// Counts the library calls the capture makes, passing each to the box.
class CountingBox : public LandlineBox {
public:
    // Keeps a reference, so the wrapped box must outlive this object.
    explicit CountingBox(LandlineBox& inner) : m_inner(inner) {}
    // Atomic because the capture also has a re-scan thread, whose calls may arrive while the test
    // reads the counts.
    std::atomic<int> opens{0}, closes{0}, reads{0}, callbacks{0}, parameters{0}, errors{0};
    // Adds six separate reads, so the sum is a firm number only while no call is under way.
    int total() const { return opens + closes + reads + callbacks + parameters + errors; }
    int32_t open(int32_t a, int32_t b, int32_t c) override {
        // Counted before the call is passed on, so an open that throws is still counted; the
        // "open-throws on" case below relies on that.
        ++opens;
        return m_inner.open(a, b, c);
    }
    void close(int32_t a, int32_t b) override {
        ++closes;
        m_inner.close(a, b);
    }
    int32_t readValue(int32_t channel, int32_t item) override {
        ++reads;
        return m_inner.readValue(channel, item);
    }
    void setCallback(int32_t channel, int32_t mode, int32_t reserved,
                     LandlineEventCallback callback, int32_t user, int32_t flags) override {
        ++callbacks;
        m_inner.setCallback(channel, mode, reserved, callback, user, flags);
    }
    void setParameter(int32_t channel, int32_t parameter, int32_t value) override {
        ++parameters;
        m_inner.setParameter(channel, parameter, value);
    }
    int32_t lastError() override {
        ++errors;
        return m_inner.lastError();
    }

private:
    LandlineBox& m_inner;
};

// Connects a capture to a simulated box through the counting wrapper, with recorders in place of
// the host window and the message boxes. Tests act on the box through its control socket, as an
// outside program would, and then look at recorded messages, counts and the log.
class LandlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir(dir.file("log").c_str(), 0755);
        // Puts the software log below the temporary folder. The setting outlives the fixture
        // object, so TearDown clears it.
        setExecutableFolder(dir.path());
        // A fatal failure in SetUp keeps the test body from running without a box.
        ASSERT_TRUE(sim.listen(socket));
        // The host window answers the re-scan thread's sends with the re-scan step.
        host.onSend = [this](const HostMessage& m) {
            if (m.message == MSG_LANDLINE_DEVICE)
                capture.rescanStep(m.wParam);
            return intptr_t{0};
        };
    }
    void TearDown() override { setExecutableFolder(""); }

    std::string control(const std::string& line) { return boxControl(socket, line); }
    std::vector<HostMessage> calls() const {
        std::vector<HostMessage> out;
        for (const auto& m : host.messages()) {
            if (m.message == MSG_INCOMING_CALL)
                out.push_back(m);
        }
        return out;
    }
    // Counts re-scan messages of one kind. The sent flag keeps posted messages out, and each match
    // adds 1 because the bool converts to a number.
    size_t sends(uintptr_t wParam) const {
        size_t n = 0;
        for (const auto& m : host.messages())
            n += m.message == MSG_LANDLINE_DEVICE && m.sent && m.wParam == wParam;
        return n;
    }
    std::string log() const { return test::softwareLog(dir.file("log/")); }

    // The order of these members matters. The socket path is built from the folder, the wrapper
    // refers to the box, and the capture refers to the wrapper and both recorders. Destruction
    // runs backwards, so the capture goes first, while everything it uses still exists.
    test::TempDir dir;
    std::string socket = dir.file("box.sock");
    SimulatedBox sim;
    CountingBox box{sim};
    test::HostRecorder host;
    test::MessageBoxRecorder boxes;
    LandlineCapture capture{box, host, boxes};
};

// Spaces and hyphens are removed first, then a leading +86, and last the 0 of a 12-digit number
// beginning with 01. "0 1380-0138 000" becomes 013800138000, which has 12 digits, and then
// 13800138000. The length test has to follow the removal of the gaps, or this row would not be
// recognised.
TEST(LandlineNumber, CleaningRules) {
    struct Case {
        const char* text;
        const char* number;
    } cases[] = {
        {"010-6552 8899", "01065528899"},
        {"+86 138 0013 8000", "13800138000"},
        {"+86-10-6552-8899", "1065528899"},
        {"013800138000", "13800138000"},    // 12 digits beginning with 01
        {"0 1380-0138 000", "13800138000"}, // the same once the gaps are closed
        {"021234567890", "021234567890"},   // 12 digits beginning with 02 stay whole
        {"01380013800", "01380013800"},     // 11 digits beginning with 01 stay whole
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cleanLandlineNumber(c.text), c.number) << c.text;
}

// Two threads store 10 to 13 and 20 to 23 at the same time into the eight slots. Eight different
// values afterwards mean that no two stores took the same slot. The index has then wrapped round
// to 0, and slots outside 0 to 7 read as empty.
TEST(NumberRing, NumbersFromTwoThreadsTakeSeparateSlots) {
    LandlineNumberRing ring;
    auto fill = [&](char digit) {
        for (int i = 0; i < 4; ++i)
            ring.store(std::string(1, digit) + std::to_string(i));
    };
    std::thread a(fill, '1'), b(fill, '2');
    // Both threads are joined before the slots are read, so the checks see the finished ring.
    a.join();
    b.join();
    std::set<std::string> numbers;
    for (int slot = 0; slot < 8; ++slot)
        numbers.insert(ring.number(slot));
    EXPECT_EQ(numbers.size(), 8u);
    EXPECT_EQ(ring.slotIndex(), 0);
    EXPECT_EQ(ring.number(8), "");
    EXPECT_EQ(ring.number(-1), "");
}

// The text runs ten digits past the buffer size before its terminating zero. A result of exactly
// kLandlineTextBytes digits shows that reading stops at the size and does not depend on the zero.
TEST(LandlineNumber, ReadsNoFurtherThanTheTextBuffer) {
    std::string unterminated(kLandlineTextBytes + 10, '5');
    EXPECT_EQ(cleanLandlineNumber(unterminated.c_str()).size(), kLandlineTextBytes);
}

// A ring stores the cleaned number in the next slot and posts a message whose wParam is the slot,
// so the host fetches the text with number().
TEST_F(LandlineTest, RingsReachTheHostAsCleanedNumbers) {
    ASSERT_TRUE(capture.onStartRequest());
    EXPECT_TRUE(boxes.texts().empty());
    struct Case {
        std::string text;
        std::string number;
    } cases[] = {
        {"010-6552 8899", "01065528899"},
        {"+86 138 0013 8000", "13800138000"},
        {"013800138000", "13800138000"},
        {std::string(40, '7'), std::string(35, '7')}, // cut to the slot's 35 bytes
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_EQ(control("ring " + cases[i].text), "ok");
        // Checked without waiting: the message must already be posted when the box answers "ok".
        ASSERT_EQ(calls().size(), i + 1);
        EXPECT_EQ(calls()[i], (HostMessage{MSG_INCOMING_CALL, i, 3, false}));
        EXPECT_EQ(capture.number(static_cast<int64_t>(i)), cases[i].number);
    }
    // Slot 3 holds the fourth case, cut to bytes 0 to 34; byte 35 must stay zero to end the text.
    EXPECT_EQ(capture.ring().slotBytes(3)[35], '\0');
}

// Slots are used in turn modulo 8. The ninth number overwrites slot 0, slot 1 still holds the
// second number, and the next slot to fill is 1. A host that reads a number late may therefore
// find a newer one in its slot.
TEST_F(LandlineTest, NinthNumberGoesIntoSlotZero) {
    ASSERT_TRUE(capture.onStartRequest());
    for (int i = 1; i <= 9; ++i)
        ASSERT_EQ(control("ring 0755-8000 000" + std::to_string(i)), "ok");
    auto posted = calls();
    ASSERT_EQ(posted.size(), 9u);
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(posted[i].wParam, i % 8);
    EXPECT_EQ(capture.number(0), "075580000009");
    EXPECT_EQ(capture.number(1), "075580000002");
    EXPECT_EQ(capture.ring().slotIndex(), 1);
}

// Start and stop can be repeated freely. The total of library calls must not move when the capture
// is already in the requested state.
TEST_F(LandlineTest, StartWhileOpenAndStopWhileClosedCallNothing) {
    capture.onStopRequest();
    EXPECT_EQ(box.total(), 0);

    ASSERT_TRUE(capture.onStartRequest());
    int afterStart = box.total();
    EXPECT_TRUE(capture.onStartRequest());
    EXPECT_EQ(box.total(), afterStart);

    capture.onStopRequest();
    EXPECT_FALSE(capture.captureOpen());
    int afterStop = box.total();
    capture.onStopRequest();
    EXPECT_EQ(box.total(), afterStop);
    // The callbacks are gone with the stop: a ring reaches nobody.
    EXPECT_EQ(control("ring 12345"), "idle");
    EXPECT_TRUE(calls().empty());
}

// Shows which failures are worth a second attempt. An open result of 0 and an unplugged box are
// tried twice; a result of -198, a box with no channels and an open that throws are tried once. In
// every case capture stays closed and no callback is registered.
TEST_F(LandlineTest, OpenFailuresAreShownAndLeaveCaptureClosed) {
    struct Case {
        std::vector<std::string> setup;
        // Number of open calls expected, counting the second attempt where there is one.
        int opens;
        // Message texts in the order shown. The number at the end is usually the last error, but
        // for "channels 0" it is 0 although the last error was set to 5.
        std::vector<std::u16string> shown;
    } cases[] = {
        {{"open-result -198", "last-error 198"}, 1, {u"DLL出错", kOpenFailed + u"198"}},
        {{"open-result 0", "last-error 7"}, 2, {kOpenFailed + u"7"}},
        {{"channels 0", "last-error 5"}, 1, {kOpenFailed + u"0"}},
        {{"unplug", "last-error 3"}, 2, {kOpenFailed + u"3"}},
        {{"open-throws on"}, 1, {u"固话捕捉打开失败，请重启软件"}},
    };
    for (const auto& c : cases) {
        SimulatedBox fresh;
        CountingBox counted(fresh);
        test::MessageBoxRecorder shown;
        {
            LandlineCapture local(counted, host, shown);
            for (const auto& line : c.setup)
                ASSERT_NE(fresh.control(line), "error unknown command") << line;
            EXPECT_FALSE(local.onStartRequest()) << c.setup[0];
            EXPECT_FALSE(local.captureOpen()) << c.setup[0];
            EXPECT_EQ(counted.opens, c.opens) << c.setup[0];
            // Close is called even though the open failed.
            EXPECT_GE(counted.closes, 1) << c.setup[0];
            EXPECT_EQ(counted.callbacks, 0) << c.setup[0];
            EXPECT_EQ(shown.texts(), c.shown) << c.setup[0];
            for (const auto& b : shown.shown())
                EXPECT_EQ(b.caption, MessageCaption::Prompt);
        }
    }
}

TEST_F(LandlineTest, SecondOpenAttemptCanSucceed) {
    // A box that refuses the first open but takes the second one.
    struct FlakyBox : CountingBox {
        using CountingBox::CountingBox;
        int32_t open(int32_t a, int32_t b, int32_t c) override {
            // The forwarded call runs first and has already raised the counter when it is
            // compared. On the first call the real box opens and opens is 1, so 0 is returned; on
            // the second opens is 2 and the result is 1.
            return CountingBox::open(a, b, c) > 0 && opens == 1 ? 0 : 1;
        }
    };
    SimulatedBox fresh;
    FlakyBox flaky(fresh);
    test::MessageBoxRecorder shown;
    LandlineCapture local(flaky, host, shown);
    EXPECT_TRUE(local.onStartRequest());
    EXPECT_EQ(flaky.opens, 2);
    EXPECT_TRUE(shown.texts().empty());
}

// A missing caller display is a warning, not a failure. Two channels give two equal warnings, two
// callbacks and four parameter calls, two per channel, and a ring still delivers its number.
TEST_F(LandlineTest, ChannelWithoutCallerDisplayWarnsAndStillCaptures) {
    ASSERT_EQ(control("channels 2"), "ok");
    ASSERT_EQ(control("display off"), "ok");
    ASSERT_TRUE(capture.onStartRequest());
    const std::u16string warning =
        u"没有来电显示，确定电话是否开通了来电显示的功能？检查驱动是否安装好？";
    EXPECT_EQ(boxes.texts(), (std::vector<std::u16string>{warning, warning}));
    EXPECT_EQ(box.callbacks, 2);
    EXPECT_EQ(box.parameters, 4);
    EXPECT_TRUE(capture.captureOpen());
    EXPECT_EQ(control("ring 62345678"), "ok");
    EXPECT_EQ(capture.number(0), "62345678");
}

// Result 2 leaves no trace in the log while result 3 does. Neither changes the device state or
// posts a call, so an error event does not start a re-scan.
TEST_F(LandlineTest, DeviceErrorIsLoggedOnlyForResultThree) {
    ASSERT_TRUE(capture.onStartRequest());
    ASSERT_EQ(control("error 2"), "ok");
    EXPECT_EQ(log().find("device error"), std::string::npos);
    ASSERT_EQ(control("error 3"), "ok");
    EXPECT_NE(log().find("device error"), std::string::npos);
    EXPECT_EQ(capture.deviceState(), kLandlineDeviceNormal);
    EXPECT_TRUE(calls().empty());
}

// Control lines that once made the box hand an event without text to the
// capture: unplug and error events carry no number.
TEST_F(LandlineTest, EventsWithoutTextReachTheCapture) {
    ASSERT_TRUE(capture.onStartRequest());
    // CALLERID_FIXTURES has to be a string literal, since it is joined with the file name at
    // compile time.
    std::ifstream fixture(CALLERID_FIXTURES "/landline-event-without-text.txt");
    ASSERT_TRUE(fixture.is_open());
    std::vector<std::string> replies;
    ASSERT_EQ(control("error 3"), "ok");
    for (std::string line; std::getline(fixture, line);)
        replies.push_back(control(line));
    // The first recorded line is refused as unknown; the second is accepted and unplugs the box,
    // which the log and the device state confirm below.
    EXPECT_EQ(replies, (std::vector<std::string>{"error unknown command", "ok"}));
    EXPECT_NE(log().find("device error"), std::string::npos);
    EXPECT_NE(log().find("plug out"), std::string::npos);
    EXPECT_EQ(capture.deviceState(), kLandlineDeviceUnplugged);
    EXPECT_TRUE(calls().empty());
}

// A box (or a module that misreports) claiming millions of channels must not
// make the capture register millions of callbacks and show as many warnings.
TEST_F(LandlineTest, ChannelCountIsClampedToWhatABoxCanHave) {
    // The rows stand on both sides of the limit: 64 is taken as it is, while 65 and the largest
    // 32-bit value are cut to 64.
    struct Case {
        int32_t reported;
        int expected;
    } cases[] = {
        {2, 2}, {64, 64}, {65, 64}, {100000, 64}, {INT32_MAX, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        SimulatedBox fresh;
        CountingBox counted(fresh);
        test::MessageBoxRecorder shown;
        LandlineCapture local(counted, host, shown);
        ASSERT_EQ(fresh.control("channels " + std::to_string(c.reported)), "ok");
        ASSERT_EQ(fresh.control("display off"), "ok");
        ASSERT_TRUE(local.onStartRequest());
        // Fatal, because the later checks make no sense with a wrong number of callbacks.
        ASSERT_EQ(counted.callbacks, c.expected);
        EXPECT_EQ(counted.parameters, 2 * c.expected);
        EXPECT_EQ(shown.texts().size(), static_cast<size_t>(c.expected));
        local.onStopRequest();
        // Stopping makes one more setCallback call per channel to take the callback away, so 64
        // channels end at 128 calls.
        EXPECT_EQ(counted.callbacks, 2 * c.expected);
        EXPECT_FALSE(local.captureOpen());
        const bool clamped = c.reported > c.expected;
        // The rows share one log file, but the reported number is part of the searched text, so an
        // earlier row cannot satisfy a later one. The line must be absent for 2 and 64, which are
        // not cut.
        EXPECT_EQ(log().find("landline box reports " + std::to_string(c.reported) + " channels") !=
                      std::string::npos,
                  clamped);
    }
}

// Follows a whole outage. Unplugging starts a thread that sends one stop step and then repeated
// reopen steps; the fixture's onSend handler carries them out. Once the box is back a reopen
// succeeds, the state becomes normal and the thread ends.
TEST_F(LandlineTest, UnplugRescanAndPlugResumeCapture) {
    ASSERT_TRUE(capture.onStartRequest());
    ASSERT_EQ(control("ring 111"), "ok");
    ASSERT_EQ(control("unplug"), "ok");
    EXPECT_NE(log().find("plug out"), std::string::npos);
    EXPECT_EQ(capture.deviceState(), kLandlineDeviceUnplugged);
    // First a stop round, then reopen rounds once a second.
    ASSERT_TRUE(eventually([&] { return sends(kLandlineRescanReopen) >= 1; }));
    EXPECT_EQ(sends(kLandlineRescanStop), 1u);
    EXPECT_EQ(capture.deviceState(), kLandlineDeviceUnplugged);

    ASSERT_EQ(control("plug"), "ok");
    ASSERT_TRUE(eventually([&] { return capture.deviceState() == kLandlineDeviceNormal; }));
    // Waited for separately, because the state turns normal before the thread has finished and
    // written its last log line.
    ASSERT_TRUE(eventually([&] { return !capture.rescanRunning(); }));
    EXPECT_NE(log().find("quit scan thread"), std::string::npos);
    EXPECT_TRUE(capture.captureOpen());

    ASSERT_EQ(control("ring 222"), "ok");
    auto posted = calls();
    ASSERT_EQ(posted.size(), 2u);
    // The second call lands in slot 1, so reopening the box does not reset the ring.
    EXPECT_EQ(posted[1].wParam, 1u);
    EXPECT_EQ(capture.number(1), "222");
}

// A stop request has to end the re-scan too, or the thread would reopen a box the page no longer
// wants.
TEST_F(LandlineTest, PageStopDuringRescanEndsTheThread) {
    ASSERT_TRUE(capture.onStartRequest());
    ASSERT_EQ(control("unplug"), "ok");
    ASSERT_TRUE(eventually([&] { return sends(kLandlineRescanStop) == 1; }));

    auto stopped = std::chrono::steady_clock::now();
    capture.onStopRequest();
    ASSERT_TRUE(eventually([&] { return !capture.rescanRunning(); }));
    // About a second in the field; generous here for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    EXPECT_NE(log().find("quit scan thread"), std::string::npos);
    // The stop resets the state to normal although the box is still unplugged.
    EXPECT_EQ(capture.deviceState(), kLandlineDeviceNormal);

    // Capture stays off: no more rounds, and the box back in place rings nobody.
    size_t rounds = host.messages().size();
    ASSERT_EQ(control("plug"), "ok");
    // Longer than the one-second interval between rounds, so a thread still running would have
    // added a message by now.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(host.messages().size(), rounds);
    EXPECT_EQ(control("ring 333"), "idle");
    EXPECT_TRUE(calls().empty());
}

TEST_F(LandlineTest, DestroyingTheCaptureEndsTheRescanThread) {
    auto local = std::make_unique<LandlineCapture>(box, host, boxes);
    // The fixture's handler acts on its own capture, not on the local one. It is removed before
    // the start, while no re-scan thread exists that could be using it. The recorder still counts
    // the sends.
    host.onSend = nullptr;
    ASSERT_TRUE(local->onStartRequest());
    ASSERT_EQ(control("unplug"), "ok");
    ASSERT_TRUE(eventually([&] { return sends(kLandlineRescanStop) == 1; }));
    local.reset(); // joins the thread
    EXPECT_NE(log().find("quit scan thread"), std::string::npos);
}

// Covers the control socket itself: lines it refuses, a path that is in use, a leftover socket
// file, and a file of another kind at the path.
TEST(SimulatedBoxControl, RejectsUnknownLinesAndStaleSocketsAreReplaced) {
    test::TempDir dir;
    std::string path = dir.file("box.sock");
    {
        SimulatedBox first;
        ASSERT_TRUE(first.listen(path));
        EXPECT_EQ(boxControl(path, "sing 123"), "error unknown command");
        EXPECT_EQ(boxControl(path, "channels x"), "error unknown command");
        SimulatedBox second;
        // The first box is still listening on this path, so the second must not take it over.
        EXPECT_FALSE(second.listen(path)); // someone listens there
    }
    // A leftover socket file with nobody behind it is taken over; any other
    // file is left alone.
    {
        // Bound but never put into the listening state. Closing the descriptor at the end of the
        // block leaves the file behind, which is how a crashed process leaves it.
        UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // bind fails when the path exists, so success here also shows that the first box removed
        // its socket file when it was destroyed.
        ASSERT_EQ(bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    test::writeFile(dir.file("plain"), "not a socket");
    SimulatedBox third;
    EXPECT_FALSE(third.listen(dir.file("plain")));
    EXPECT_EQ(test::readFile(dir.file("plain")), "not a socket");
    // The same object listens successfully after its refused attempt above, so a failed listen
    // leaves it usable.
    EXPECT_TRUE(third.listen(path));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Other users get no access to the control socket.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(boxControl(path, "plug"), "ok");
}

} // namespace
} // namespace marvix
