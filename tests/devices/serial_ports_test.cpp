#include "devices/serial_ports.h"

#include "common/paths.h"
#include "common/text.h"
#include "tests/devices/fake_sysfs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

using test::FakeSysfs;
using test::TempDir;

// A machine with one real 8250 UART, 31 empty ones, two USB-serial adapters,
// a modem-class device, an ARM UART outside the numbering, and the usual
// virtual terminals.
void addTypicalMachine(FakeSysfs& sys) {
    sys.addPort("ttyS0", "serial8250", "4");
    for (int i = 1; i < 32; ++i)
        sys.addPort("ttyS" + std::to_string(i), "serial8250", "0");
    sys.addPort("ttyUSB1", "pl2303");
    sys.addPort("ttyUSB0", "ftdi_sio");
    sys.addPort("ttyUSB10", "ch341-uart");
    sys.addPort("ttyACM0", "cdc_acm");
    sys.addPort("ttyAMA0", "uart-pl011");
    sys.addVirtual("tty0");
    sys.addVirtual("ptmx");
    sys.addVirtual("console");
}

TEST(ComPorts, RealPortsGetCOMNamesInNumberOrder) {
    TempDir dir;
    FakeSysfs sys(dir.path());
    addTypicalMachine(sys);
    const std::vector<std::u16string> expected = {u"COM1",  u"COM33", u"COM34",
                                                  u"COM43", u"COM65", u""};
    EXPECT_EQ(ListComPorts(sys.config()), expected);

    const auto ports = enumerateComPorts(sys.config());
    ASSERT_EQ(ports.size(), 6u);
    EXPECT_EQ(ports[1].kernelName, "ttyUSB0");
    EXPECT_EQ(ports[1].devicePath, sys.devRoot() + "/ttyUSB0");
    EXPECT_EQ(ports[1].driver, "ftdi_sio");
    EXPECT_EQ(ports[5].kernelName, "ttyAMA0"); // no COM name: listed last, name empty
}

TEST(ComPorts, NoPortsOrNoTreeGiveAnEmptyList) {
    TempDir dir;
    FakeSysfs sys(dir.path());
    sys.addVirtual("tty0");
    sys.addPort("ttyS0", "serial8250", "0");
    EXPECT_TRUE(ListComPorts(sys.config()).empty());

    SerialPortConfig missing = sys.config();
    missing.sysfsRoot = dir.file("nothing-here");
    EXPECT_TRUE(ListComPorts(missing).empty());
    EXPECT_TRUE(DetectScalePort(missing).empty());
}

TEST(ComPorts, NumberingAndFixedNamesComeFromSettings) {
    TempDir dir;
    FakeSysfs sys(dir.path());
    sys.addPort("ttyS0", "serial8250", "4");
    sys.addPort("ttyS2", "serial8250", "4");
    sys.addPort("ttyUSB0", "ftdi_sio");
    sys.addPort("ttyUSB1", "pl2303");
    sys.addPort("ttyUSB2", "pl2303");

    // ttyUSB1 is fixed at COM3, which the numbering would give ttyS2: ttyS2
    // loses its name rather than two ports sharing one. Only two ttyUSB
    // devices are numbered; bad entries are skipped.
    SerialPortConfig config = makeSerialPortConfig("ttyS:1:32, ttyUSB:20:2, broken, ttyACM:x:3",
                                                   "ttyUSB1:COM3, ttyUSB2:LPT1, bad", "");
    config.sysfsRoot = sys.sysfsRoot();
    config.devRoot = sys.devRoot();
    const std::vector<std::u16string> expected = {u"COM1", u"COM3", u"COM20", u"", u""};
    EXPECT_EQ(ListComPorts(config), expected);
    EXPECT_EQ(enumerateComPorts(config)[1].kernelName, "ttyUSB1");
    EXPECT_TRUE(DetectScalePort(config).empty()); // no scale drivers configured
}

TEST(ComPorts, SettingsAreReadFromServiceIni) {
    TempDir dir;
    setExecutableFolder(dir.path());
    test::writeFile(dir.file("service.ini"),
                    "[Devices]\ncomNames=ttyACM0:COM9\nscaleDrivers=ch341-uart\n");
    SerialPortConfig config = loadSerialPortConfig();
    setExecutableFolder("");
    EXPECT_EQ(config.fixedNames.at("ttyACM0"), "COM9");
    EXPECT_EQ(config.scaleDrivers, std::vector<std::string>{"ch341-uart"});
    ASSERT_EQ(config.numbering.size(), 3u); // the default numbering
    EXPECT_EQ(config.numbering[1].prefix, "ttyUSB");
    EXPECT_EQ(config.numbering[1].first, 33);
}

TEST(ScalePortDetection, TakesTheFirstFtdiOrProlificAdapter) {
    TempDir dir;
    FakeSysfs sys(dir.path());
    sys.addPort("ttyS0", "serial8250", "4");
    sys.addPort("ttyACM0", "cdc_acm");
    sys.addPort("ttyUSB3", "PL2303"); // driver names compared ignoring case
    sys.addPort("ttyUSB5", "ftdi_sio");
    EXPECT_EQ(DetectScalePort(sys.config()), u"" + toUtf16(sys.devRoot() + "/ttyUSB3"));

    TempDir other;
    FakeSysfs none(other.path());
    none.addPort("ttyS0", "serial8250", "4");
    none.addPort("ttyACM0", "cdc_acm");
    none.addPort("ttyUSB0", "");
    EXPECT_TRUE(DetectScalePort(none.config()).empty());
}

TEST(ComPortResolution, OnlyNamesOfPresentPortsBecomePaths) {
    TempDir dir;
    FakeSysfs sys(dir.path());
    sys.addPort("ttyUSB0", "ftdi_sio");
    sys.addPort("ttyS0", "serial8250", "4");
    struct Case {
        std::u16string given;
        std::string expected;
    } cases[] = {
        {u"COM33", sys.devRoot() + "/ttyUSB0"},
        {u"com33", sys.devRoot() + "/ttyUSB0"},
        {u"COM1", sys.devRoot() + "/ttyS0"},
        {u"COM2", ""},                   // numbered, but not present
        {u"COM33/../../etc/passwd", ""}, // page text never becomes a path
        {u"COM", ""},
        {u"ttyUSB0", ""},
        {u"", ""},
        {u"/dev/ttyUSB7", "/dev/ttyUSB7"}, // a device path is taken as it stands
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolveComPort(c.given, sys.config()), c.expected) << toUtf8(c.given);
}

} // namespace
} // namespace marvix
