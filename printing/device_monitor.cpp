/*
 * Turns udev hot-plug events into a callback on a GLib main loop. The factory builds a netlink
 * monitor filtered by subsystem, and attaching it makes the loop watch its descriptor. When that
 * becomes readable, the waiting events are drained and tested, and the callback runs once if one
 * of them was a device change. Queuing a printer refresh is a separate function that a caller can
 * use as that callback.
 */
#include "printing/device_monitor.h"

#include "common/logging.h"
#include "printing/print_queue.h"

#include <algorithm>
#include <glib-unix.h>
#include <glib.h>
#include <libudev.h>

namespace marvix {

bool isDeviceChange(const std::string& action, const std::string& subsystem,
                    const std::vector<std::string>& subsystems) {
    if (action != "add" && action != "remove")
        return false;
    return std::find(subsystems.begin(), subsystems.end(), subsystem) != subsystems.end();
}

namespace {

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

class UdevDeviceMonitor : public DeviceMonitor {
public:
    UdevDeviceMonitor(std::unique_ptr<udev, UdevDeleter> u,
                      std::unique_ptr<udev_monitor, UdevDeleter> m,
                      std::vector<std::string> subsystems)
        : m_udev(std::move(u)), m_monitor(std::move(m)), m_subsystems(std::move(subsystems)) {}

    int fd() const override { return udev_monitor_get_fd(m_monitor.get()); }

    bool dispatch() override {
        // Collapses a burst into one answer: an add on "usb" and an add on "tty" read in the same
        // call give a single true, so onChange runs once.
        bool changed = false;
        // The monitor's socket is non-blocking: receive until it is empty.
        while (std::unique_ptr<udev_device, UdevDeleter> d{
            udev_monitor_receive_device(m_monitor.get())}) {
            const char* action = udev_device_get_action(d.get());
            const char* subsystem = udev_device_get_subsystem(d.get());
            // The null checks come first because building a std::string from a null pointer is
            // undefined.
            if (action && subsystem && isDeviceChange(action, subsystem, m_subsystems))
                changed = true;
        }
        return changed;
    }

private:
    // Declared before m_monitor so that it is destroyed after it: members go in reverse order.
    std::unique_ptr<udev, UdevDeleter> m_udev;
    std::unique_ptr<udev_monitor, UdevDeleter> m_monitor;
    std::vector<std::string> m_subsystems;
};

// Borrows the monitor but owns the callback; the GLib source holds it on the heap.
struct Watch {
    DeviceMonitor* monitor;
    std::function<void()> onChange;
};

gboolean onReadable(gint, GIOCondition, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    // A callback entered from C must not let an exception through.
    try {
        // dispatch comes first so that events are drained even with an empty onChange; otherwise
        // the descriptor would stay readable and the loop would keep waking.
        if (watch->monitor->dispatch() && watch->onChange)
            watch->onChange();
    } catch (...) {
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

std::unique_ptr<DeviceMonitor> makeUdevDeviceMonitor(const std::vector<std::string>& subsystems,
                                                     const char* source) {
    auto failed = [](const char* step) {
        writeSoftwareLog(kDeviceMonitorFailedText);
        writeSoftwareLogUtf8(std::string("device monitor: ") + step);
        return nullptr;
    };
    std::unique_ptr<udev, UdevDeleter> u{udev_new()};
    if (!u)
        return failed("udev unavailable");
    std::unique_ptr<udev_monitor, UdevDeleter> m{udev_monitor_new_from_netlink(u.get(), source)};
    if (!m)
        return failed("no event socket");
    // Matches are added before receiving is enabled, which puts the filter in place. An empty list
    // installs no filter, but isDeviceChange then rejects every event.
    for (const std::string& s : subsystems)
        udev_monitor_filter_add_match_subsystem_devtype(m.get(), s.c_str(), nullptr);
    if (udev_monitor_enable_receiving(m.get()) < 0)
        return failed("events cannot be received");
    return std::make_unique<UdevDeviceMonitor>(std::move(u), std::move(m), subsystems);
}

unsigned attachDeviceMonitor(DeviceMonitor& monitor, std::function<void()> onChange,
                             GMainContext* context) {
    GSource* source = g_unix_fd_source_new(monitor.fd(), G_IO_IN);
    auto* watch = new Watch{&monitor, std::move(onChange)};
    g_source_set_callback(source, G_SOURCE_FUNC(onReadable), watch,
                          [](gpointer data) { delete static_cast<Watch*>(data); });
    unsigned id = g_source_attach(source, context);
    // The context holds its own reference after the attach, so removing the source frees it and,
    // through the destroy callback, the Watch.
    g_source_unref(source);
    return id;
}

void queuePrinterRefresh(PrintQueue& queue) {
    PrintJob job;
    job.type = JobRefreshPrinters;
    queue.push(job);
}

} // namespace marvix
