#include "printing/device_monitor.h"
#include "printing/print_queue.h"
#include "tests/printers/fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

namespace marvix {
namespace {

TEST(DeviceMonitor, AddsAndRemovesOnWatchedSubsystemsAreChanges) {
    struct Case {
        const char* action;
        const char* subsystem;
        bool change;
    } cases[] = {
        {"add", "usb", true},
        {"remove", "usb", true},
        {"add", "usbmisc", true},
        {"remove", "usbmisc", true},
        {"bind", "usb", false},
        {"unbind", "usb", false},
        {"change", "usbmisc", false},
        {"add", "block", false},
        {"remove", "input", false},
        // Serial ports: a USB printer's serial adapter shows up as a tty.
        {"add", "tty", true},
        {"remove", "tty", true},
        {"change", "tty", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isDeviceChange(c.action, c.subsystem), c.change)
            << c.action << " " << c.subsystem;
}

// A monitor whose events are bytes on a pipe: 'c' a device change, 'x' any
// other event.
class PipeMonitor : public DeviceMonitor {
public:
    PipeMonitor() { EXPECT_EQ(::pipe2(m_pipe, O_NONBLOCK), 0); }
    ~PipeMonitor() override {
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
    }
    void event(char kind) { EXPECT_EQ(::write(m_pipe[1], &kind, 1), 1); }
    int fd() const override { return m_pipe[0]; }
    bool dispatch() override {
        bool changed = false;
        char c;
        while (::read(m_pipe[0], &c, 1) == 1)
            changed |= c == 'c';
        return changed;
    }

private:
    int m_pipe[2];
};

TEST(DeviceMonitor, MainLoopSourceQueuesARefreshPerChangeBatch) {
    GMainContext* context = g_main_context_new();
    PrintQueue queue;
    PipeMonitor monitor;
    int changes = 0;
    unsigned id = attachDeviceMonitor(
        monitor,
        [&] {
            ++changes;
            queuePrinterRefresh(queue);
        },
        context);
    ASSERT_NE(id, 0u);

    monitor.event('x');
    while (g_main_context_iteration(context, FALSE)) {
    }
    EXPECT_EQ(changes, 0);

    monitor.event('c');
    g_main_context_iteration(context, TRUE);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(queue.pop().type, JobRefreshPrinters);

    g_source_destroy(g_main_context_find_source_by_id(context, id));
    g_main_context_unref(context);
}

TEST(DeviceMonitor, UdevMonitorOpensOrSaysWhy) {
    // Containers often have no udev; the monitor then is null and logged.
    auto monitor = makeUdevDeviceMonitor();
    if (!monitor)
        GTEST_SKIP() << "udev monitor unavailable here";
    EXPECT_GE(monitor->fd(), 0);
    EXPECT_FALSE(monitor->dispatch()); // nothing plugged during the test
}

TEST(DeviceMonitor, AMonitorThatCannotBeSetUpIsLoggedAsEver) {
    test::LogCapture log;
    // No such event source: udev refuses the monitor.
    EXPECT_EQ(makeUdevDeviceMonitor(kPrinterSubsystems, "no-such-source"), nullptr);
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], u"程序启动时注册GUID失败。");
}

} // namespace
} // namespace marvix
