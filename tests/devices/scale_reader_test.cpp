#include "devices/scale_reader.h"

#include "common/text.h"
#include "common/unique_fd.h"
#include "tests/devices/fake_scale.h"
#include "tests/devices/fake_sysfs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace marvix {
namespace {

using namespace std::chrono_literals;
using test::FakeScale;
using test::FakeSysfs;
using test::scaleFrame;
using test::TempDir;

const std::string kFrameA = scaleFrame(" 1234", " 1250", "  1543"); // 1.234 12.50 15.43
const std::string kFrameB = scaleFrame(" 2000", " 1000", "  2000"); // 2.000 10.00 20.00
const std::string kBadFrame = [] {
    std::string frame = kFrameA;
    frame[7] = '0';
    return frame;
}();

// Every reading a reader publishes, in order.
class Publications {
public:
    std::function<void(const ScaleInfo&)> listener() {
        return [this](const ScaleInfo& info) {
            size_t index;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_list.push_back(info);
                index = m_list.size() - 1;
            }
            m_changed.notify_all();
            if (afterEach)
                afterEach(index);
        };
    }
    // Waits (generously, the machine may be loaded) until `done` holds.
    bool waitUntil(const std::function<bool(const std::vector<ScaleInfo>&)>& done) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, 30s, [&] { return done(m_list); });
    }
    bool waitForLast(int state, const std::u16string& weight) {
        return waitUntil([&](const std::vector<ScaleInfo>& list) {
            return !list.empty() && list.back().state == state && list.back().weight == weight;
        });
    }
    bool waitForCount(size_t count) {
        return waitUntil([&](const std::vector<ScaleInfo>& list) { return list.size() >= count; });
    }
    std::vector<ScaleInfo> list() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_list;
    }

    // Runs on the reading thread after each publication (set before reading starts).
    std::function<void(size_t)> afterEach;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<ScaleInfo> m_list;
};

class ScaleReaderTest : public ::testing::Test {
protected:
    // Short time limits: a silent 44-byte read gives up after 0.62 s.
    ScaleReaderOptions options(Publications& to) {
        ScaleReaderOptions o;
        o.perByteTimeout = 5ms;
        o.constantTimeout = 400ms;
        o.retryPause = 20ms;
        o.ports = sys.config();
        o.onPublish = to.listener();
        return o;
    }
    std::u16string path(const FakeScale& scale) { return toUtf16(scale.path()); }

    // What the reader publishes for `script`, the scale's frame for each read
    // in turn. The next frame is set while the reader publishes, before it
    // purges the port for its next read, so each read sees only the frame
    // meant for it.
    std::vector<ScaleInfo> readScript(const std::vector<std::string>& script) {
        FakeScale scale;
        published.afterEach = [&](size_t index) {
            if (index + 1 < script.size())
                scale.setFrame(script[index + 1]);
        };
        scale.setFrame(script[0]);
        ScaleReader reader(options(published));
        reader.query(path(scale));
        EXPECT_TRUE(published.waitForCount(script.size()));
        reader.stop();
        published.afterEach = nullptr;
        std::vector<ScaleInfo> list = published.list();
        list.resize(std::max(list.size(), script.size()));
        return list;
    }

    TempDir dir;
    FakeSysfs sys{dir.path()};
    Publications published;
};

TEST_F(ScaleReaderTest, GoodFrameGivesStateZeroAndTheThreeTexts) {
    FakeScale scale;
    scale.setFrame(kFrameA);
    ScaleReader reader(options(published));
    reader.query(path(scale));
    ASSERT_TRUE(published.waitForLast(SCALE_OK, u"1.234"));
    ScaleInfo info = reader.query(path(scale));
    EXPECT_EQ(info.state, SCALE_OK);
    EXPECT_EQ(info.weight, u"1.234");
    EXPECT_EQ(info.price, u"12.50");
    EXPECT_EQ(info.total, u"15.43");
}

TEST_F(ScaleReaderTest, FirstQueryReportsNotStartedAndExitInterruptsALongRead) {
    FakeScale scale; // silent
    auto o = options(published);
    o.constantTimeout = 600s;
    auto reader = std::make_unique<ScaleReader>(std::move(o));
    ScaleInfo first = reader->query(path(scale));
    EXPECT_EQ(first.state, SCALE_NOT_STARTED);
    EXPECT_TRUE(first.weight.empty() && first.price.empty() && first.total.empty());
    EXPECT_TRUE(reader->running());

    // Destroying the reader (process exit) must not wait for the read to time out.
    const auto start = std::chrono::steady_clock::now();
    reader.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(published.list().empty());
}

// The reader marks the terminal exclusive while it holds it. Whichever way it
// lets go (a port change, or stop() in the middle of a read), the mark must go
// too: otherwise every later open of that terminal by an ordinary user fails
// for as long as anyone else (here the scale's own side) keeps it open.
TEST_F(ScaleReaderTest, LettingGoOfThePortClearsItsExclusiveMark) {
    FakeScale scale; // silent: the reader sits in its read
    UniqueFd watcher(::open(scale.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(watcher);
    auto exclusive = [&] {
        int on = -1;
        return ::ioctl(watcher.get(), TIOCGEXCL, &on) == 0 && on != 0;
    };
    auto o = options(published);
    o.constantTimeout = 600s;
    ScaleReader reader(std::move(o));
    reader.query(path(scale));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!exclusive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(exclusive()) << "the reader never held the port";

    reader.stop();
    EXPECT_FALSE(exclusive());
}

TEST_F(ScaleReaderTest, BadFramesAreReportedFromTheFifthInARow) {
    const std::vector<std::string> script = {
        kFrameA,   kBadFrame, kBadFrame, kBadFrame, kBadFrame, kBadFrame, kFrameB,
        kBadFrame, kBadFrame, kBadFrame, kBadFrame, "",        kBadFrame, kFrameB,
    };
    const std::vector<int> states = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0};
    const auto list = readScript(script);
    for (size_t i = 0; i < script.size(); ++i) {
        EXPECT_EQ(list[i].state, states[i]) << "read " << i;
        // Bad frames and a silent scale keep the texts of the last good frame.
        EXPECT_EQ(list[i].weight, i < 6 ? u"1.234" : u"2.000") << "read " << i;
        EXPECT_EQ(list[i].total, i < 6 ? u"15.43" : u"20.00") << "read " << i;
    }
}

// Before a port's first good frame there is no reading to claim: bad frames
// keep state 4 with empty texts (and the fifth in a row gives 2 as ever).
TEST_F(ScaleReaderTest, BadFramesBeforeTheFirstGoodOneAreNoReading) {
    const std::vector<std::string> script = {kBadFrame, kBadFrame, kBadFrame, kBadFrame,
                                             kBadFrame, kFrameA,   kBadFrame};
    const std::vector<int> states = {4, 4, 4, 4, 2, 0, 0};
    const auto list = readScript(script);
    for (size_t i = 0; i < script.size(); ++i) {
        EXPECT_EQ(list[i].state, states[i]) << "read " << i;
        EXPECT_EQ(list[i].weight, i < 5 ? u"" : u"1.234") << "read " << i;
    }
}

TEST_F(ScaleReaderTest, SilentScaleGivesReadError) {
    FakeScale scale;
    ScaleReader reader(options(published));
    reader.query(path(scale));
    ASSERT_TRUE(published.waitForCount(2)); // and it keeps reading
    for (const auto& info : published.list()) {
        EXPECT_EQ(info.state, SCALE_READ_ERROR);
        EXPECT_TRUE(info.weight.empty());
    }
}

TEST_F(ScaleReaderTest, PortThatCannotBeOpenedGivesFiveAndIsRetried) {
    sys.addPort("ttyUSB0", "ftdi_sio"); // present in sysfs, no device node yet
    FakeScale scale;
    scale.setFrame(kFrameA);
    ScaleReader reader(options(published));
    reader.query(u"COM33");
    ASSERT_TRUE(published.waitForCount(3));
    for (const auto& info : published.list())
        EXPECT_EQ(info.state, SCALE_OPEN_FAILED);

    sys.linkDevice("ttyUSB0", scale.path());
    EXPECT_TRUE(published.waitForLast(SCALE_OK, u"1.234"));
}

TEST_F(ScaleReaderTest, AnUnknownComNameIsNeverOpened) {
    ScaleReader reader(options(published));
    reader.query(u"COM7");
    ASSERT_TRUE(published.waitForCount(2));
    EXPECT_EQ(published.list()[0].state, SCALE_OPEN_FAILED);
}

TEST_F(ScaleReaderTest, SecondReaderOnTheSamePortGetsFiveUntilTheFirstLetsGo) {
    FakeScale scale;
    scale.setFrame(kFrameA);
    Publications second;
    auto first = std::make_unique<ScaleReader>(options(published));
    first->query(path(scale));
    ASSERT_TRUE(published.waitForLast(SCALE_OK, u"1.234"));

    ScaleReader other(options(second));
    other.query(path(scale));
    ASSERT_TRUE(second.waitForCount(2));
    EXPECT_EQ(second.list()[0].state, SCALE_OPEN_FAILED);

    first.reset();
    EXPECT_TRUE(second.waitForLast(SCALE_OK, u"1.234"));
}

TEST_F(ScaleReaderTest, PortChangeRestartsTheReaderButLetterCaseDoesNot) {
    FakeScale scaleA, scaleB;
    scaleA.setFrame(kFrameA);
    scaleB.setFrame(kFrameB);
    sys.addPort("ttyUSB0", "cdc_acm");
    sys.addPort("ttyUSB1", "cdc_acm");
    sys.linkDevice("ttyUSB0", scaleA.path());
    sys.linkDevice("ttyUSB1", scaleB.path());
    ScaleReader reader(options(published));

    reader.query(u"COM33");
    ASSERT_TRUE(published.waitForLast(SCALE_OK, u"1.234"));

    reader.query(u"com33");
    EXPECT_EQ(reader.port(), u"COM33");
    const size_t before = published.list().size();
    ASSERT_TRUE(published.waitForCount(before + 3));
    for (const auto& info : published.list())
        EXPECT_EQ(info.weight, u"1.234");

    reader.query(u"COM34");
    EXPECT_EQ(reader.port(), u"COM34");
    EXPECT_TRUE(published.waitForLast(SCALE_OK, u"2.000"));
    EXPECT_EQ(reader.query(u"COM34").total, u"20.00");
}

TEST_F(ScaleReaderTest, NoPortAndNoneDetectedGivesOneAndStartsNothing) {
    sys.addPort("ttyS0", "serial8250", "4");
    sys.addPort("ttyACM0", "cdc_acm");
    ScaleReader reader(options(published));
    EXPECT_TRUE(reader.port().empty());
    ScaleInfo info = reader.query(u"");
    EXPECT_EQ(info.state, SCALE_NO_PORT);
    EXPECT_TRUE(info.weight.empty() && info.price.empty() && info.total.empty());
    EXPECT_FALSE(reader.running());
    EXPECT_TRUE(published.list().empty());
}

TEST_F(ScaleReaderTest, DetectedAdapterIsReadWhenNoPortIsGiven) {
    FakeScale scale;
    scale.setFrame(kFrameB);
    sys.addPort("ttyACM0", "cdc_acm");
    sys.addPort("ttyUSB3", "pl2303");
    sys.linkDevice("ttyUSB3", scale.path());
    ScaleReader reader(options(published));
    EXPECT_EQ(reader.port(), toUtf16(sys.devRoot() + "/ttyUSB3"));
    reader.query(u"");
    EXPECT_TRUE(published.waitForLast(SCALE_OK, u"2.000"));
}

TEST_F(ScaleReaderTest, PulledAdapterGivesReadErrorThenOpenFailure) {
    FakeScale scale;
    scale.setFrame(kFrameA);
    ScaleReader reader(options(published));
    reader.query(path(scale));
    ASSERT_TRUE(published.waitForLast(SCALE_OK, u"1.234"));
    const size_t before = published.list().size();

    scale.hangUp();
    ASSERT_TRUE(published.waitForLast(SCALE_OPEN_FAILED, u"1.234"));
    const auto list = published.list();
    bool sawReadError = false;
    for (size_t i = before; i < list.size(); ++i)
        sawReadError = sawReadError || list[i].state == SCALE_READ_ERROR;
    EXPECT_TRUE(sawReadError);
    EXPECT_EQ(reader.query(path(scale)).price, u"12.50"); // texts of the last good frame
}

} // namespace
} // namespace marvix
