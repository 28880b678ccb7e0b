/*
 * Checks USB printer discovery against a fake sysfs tree that each test fills with printer nodes.
 * A finder scans the sysfs and device roots it is given and writes the device paths into a list
 * owned by the test, and refresh() must run before that list is read. Whole vectors are compared,
 * so an extra, repeated or misplaced path fails as surely as a lost one.
 */
#include "printing/printers.h"
#include "tests/printers/fixtures.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

using test::FakeSysfs;
using test::LogCapture;

// Builds a new list and finder for each call, so the result reflects the tree as it is now and
// nothing from an earlier scan.
std::vector<std::string> refreshed(const FakeSysfs& sys) {
    DevicePathList list;
    UsbPrinterFinder finder(sys.sysRoot(), sys.devRoot(), &list);
    finder.refresh();
    return list.paths();
}

TEST(Discovery, NoTreeMeansNoPrinter) {
    DevicePathList list;
    UsbPrinterFinder finder("/nonexistent-sysfs", "/dev", &list);
    finder.refresh();
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(finder.anyPrinterPresent());
}

TEST(Discovery, OnlyNodesBoundToUsblpArePrinters) {
    FakeSysfs sys;
    sys.addPrinter("1-3:1.0", 5, "some_other_driver");
    EXPECT_TRUE(refreshed(sys).empty());
    // Presence needs no list and no refresh(): this one finder answers false here and true once
    // lp0 is added, so it must look at the tree on each call.
    UsbPrinterFinder presence(sys.sysRoot(), sys.devRoot(), nullptr);
    EXPECT_FALSE(presence.anyPrinterPresent());

    const std::string lp0 = sys.addPrinter("1-2:1.0", 0);
    EXPECT_EQ(refreshed(sys), std::vector<std::string>{lp0});
    EXPECT_TRUE(presence.anyPrinterPresent());
}

// A printer with two printer interfaces is reached through two nodes but is
// one device: it is listed once, under its first interface.
TEST(Discovery, PrinterReachedThroughTwoEntriesIsListedOnce) {
    FakeSysfs sys;
    sys.addPrinter("2-1:1.1", 0);
    const std::string first = sys.addPrinter("2-1:1.0", 1);
    EXPECT_EQ(refreshed(sys), std::vector<std::string>{first});
}

TEST(Discovery, OrderFollowsBusAndPortPathNotNodeNumbers) {
    FakeSysfs sys;
    const std::string bus3 = sys.addPrinter("3-1:1.0", 0);
    const std::string hubPort = sys.addPrinter("1-1.4:1.0", 1);
    const std::string port2 = sys.addPrinter("1-2:1.0", 2);
    const std::string port1 = sys.addPrinter("1-1:1.0", 3);
    const std::string port10 = sys.addPrinter("1-10:1.0", 4);
    // Ports compare as numbers: 1-2 precedes 1-10, which plain text order would reverse. The hub
    // port 1-1.4 follows its parent port 1-1.
    EXPECT_EQ(refreshed(sys), (std::vector<std::string>{port1, hubPort, port2, port10, bus3}));
}

TEST(Discovery, FirstRemovedSecondBecomesFirst) {
    FakeSysfs sys;
    const std::string first = sys.addPrinter("1-1:1.0", 0);
    const std::string second = sys.addPrinter("1-2:1.0", 1);
    DevicePathList list;
    UsbPrinterFinder finder(sys.sysRoot(), sys.devRoot(), &list);
    finder.refresh();
    EXPECT_EQ(list.paths(), (std::vector<std::string>{first, second}));
    // The argument is the node number given to addPrinter. The same finder and list are kept, so
    // refresh() has to drop paths that are gone as well as add new ones.
    sys.removePrinter(0);
    finder.refresh();
    EXPECT_EQ(list.paths(), std::vector<std::string>{second});
    sys.removePrinter(1);
    finder.refresh();
    EXPECT_TRUE(list.empty());
}

TEST(Discovery, AddDevicePathWithoutPhysicalDeviceIsListedAndLogged) {
    LogCapture log;
    DevicePathList list;
    UsbPrinterFinder finder("/nonexistent", "/dev", &list);
    finder.addDevicePath("/dev/usb/lp0", "/sys/a");
    // Same physical device as lp0, so this path is dropped and the first one added stays.
    finder.addDevicePath("/dev/usb/lp1", "/sys/a");
    finder.addDevicePath("/dev/usb/lp2", "");
    finder.addDevicePath("/dev/usb/lp3", "/sys/b");
    EXPECT_EQ(list.paths(),
              (std::vector<std::string>{"/dev/usb/lp0", "/dev/usb/lp2", "/dev/usb/lp3"}));
    EXPECT_EQ(log.lines(), std::vector<std::u16string>{u"guid maybe error"});
}

TEST(Discovery, EnumeratorsListDiscoveryOrTheExplicitPath) {
    FakeSysfs sys;
    // Created while the tree is empty and kept, so list() must rescan to find the printer added
    // later.
    auto udev = makeUdevPrinterEnumerator(sys.sysRoot(), sys.devRoot());
    EXPECT_TRUE(udev->list().empty());
    EXPECT_FALSE(udev->anyPresent());
    const std::string lp = sys.addPrinter("1-1:1.0", 0);
    EXPECT_EQ(udev->list(), std::vector<std::string>{lp});
    EXPECT_TRUE(udev->anyPresent());

    // An explicit path is listed even though nothing exists there; only anyPresent() shows that it
    // is missing.
    auto fixed = makeExplicitPrinter("/nonexistent/printer");
    EXPECT_EQ(fixed->list(), std::vector<std::string>{"/nonexistent/printer"});
    EXPECT_FALSE(fixed->anyPresent());
}

} // namespace
} // namespace marvix
