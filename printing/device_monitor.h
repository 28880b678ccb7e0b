// Hot-plug: tells when a USB device comes or goes, so the print thread can
// read its printer list again. The host window owns the monitor and drives it
// from the GLib main loop; the receipt tool runs one on its own.
//
// A monitor belongs to the thread that created it. Nothing here throws.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GMainContext GMainContext;

namespace marvix {

class PrintQueue;

class DeviceMonitor {
public:
    virtual ~DeviceMonitor() = default;
    // A descriptor that becomes readable when events are waiting.
    virtual int fd() const = 0;
    // Reads every waiting event without blocking; true when at least one was
    // a device change (an add or remove on a watched subsystem).
    virtual bool dispatch() = 0;
};

// The subsystems whose adds and removes count as a device change: USB
// devices and their interfaces, and serial ports (a printer or its adapter
// may come as a tty).
inline const std::vector<std::string> kPrinterSubsystems{"usb", "usbmisc", "tty"};

// Whether one udev event is a device change: action "add" or "remove" on one
// of `subsystems`. Binds, unbinds and changes are not.
bool isDeviceChange(const std::string& action, const std::string& subsystem,
                    const std::vector<std::string>& subsystems = kPrinterSubsystems);

// What the software log says when no monitor can be set up; the client then
// works on without hot-plug, as it always has.
inline constexpr char16_t kDeviceMonitorFailedText[] = u"程序启动时注册GUID失败。";

// A monitor of the events of `source` ("udev": after udev has made the device
// nodes; "kernel": the kernel's own). Null, with kDeviceMonitorFailedText and
// the reason in the software log, when it cannot be set up.
std::unique_ptr<DeviceMonitor>
makeUdevDeviceMonitor(const std::vector<std::string>& subsystems = kPrinterSubsystems,
                      const char* source = "udev");

// Attaches `monitor` to `context` (null: the default context): whenever a
// dispatch reports a device change, `onChange` runs on that context's thread.
// Returns the source id; remove it with g_source_remove (default context) or
// destroy the source before the monitor goes. GLib only, no GTK.
unsigned attachDeviceMonitor(DeviceMonitor& monitor, std::function<void()> onChange,
                             GMainContext* context = nullptr);

// What a device change does: queues a JobRefreshPrinters on `queue`.
void queuePrinterRefresh(PrintQueue& queue);

} // namespace marvix
