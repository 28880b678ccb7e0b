#include "devices/keyboard.h"

#include <libudev.h>
#include <memory>

namespace marvix {

namespace {

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};

} // namespace

bool hasKeyboardDevice() {
    std::unique_ptr<udev, UdevDeleter> u{udev_new()};
    if (!u)
        return false;
    std::unique_ptr<udev_enumerate, UdevDeleter> e{udev_enumerate_new(u.get())};
    if (!e)
        return false;
    // Only devices udev has finished with carry its keyboard mark; the scan
    // lists what is in sysfs now, so an unplugged keyboard is gone.
    if (udev_enumerate_add_match_subsystem(e.get(), "input") < 0 ||
        udev_enumerate_add_match_property(e.get(), "ID_INPUT_KEYBOARD", "1") < 0 ||
        udev_enumerate_add_match_is_initialized(e.get()) < 0 ||
        udev_enumerate_scan_devices(e.get()) < 0)
        return false;
    return udev_enumerate_get_list_entry(e.get()) != nullptr;
}

} // namespace marvix
