// marvixshop-devices ports and scale, run as an installer runs them.
#include "tests/devices/fake_scale.h"
#include "tests/devices/fake_sysfs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marvix {
namespace {

using test::FakeScale;
using test::FakeSysfs;
using test::scaleFrame;
using test::TempDir;
using test::ToolRun;

// Runs the tool; its standard error goes to the test log.
ToolRun runTool(std::vector<std::string> args) {
    // The program itself goes in front, so each test lists only the subcommand and its options.
    args.insert(args.begin(), MARVIX_DEVICES_TOOL);
    return test::runTool(std::move(args), test::ErrorOutput::ToTestLog);
}

TEST(ScaleCommand, PrintsReadingsFromAScaleOnAPseudoTerminal) {
    FakeScale scale;
    // The spaces are padding and the digits carry no decimal point: weight has three decimals and
    // the amounts have two. So " 1234" prints as 1.234, " 1250" as 12.50 and "  1543" as 15.43.
    scale.setFrame(scaleFrame(" 1234", " 1250", "  1543"));
    ToolRun run = runTool({"scale", "--port", scale.path(), "--count", "3"});
    EXPECT_EQ(run.status, 0);
    // The count is asserted first, because the loop below would pass without checking anything if
    // the tool printed no lines.
    ASSERT_EQ(run.lines().size(), 3u);
    for (const auto& line : run.lines())
        EXPECT_EQ(line, R"({"state":0,"weight":"1.234","price":"12.50","total":"15.43"})");
}

TEST(ScaleCommand, ReadsTheScaleByItsComName) {
    TempDir dir;
    FakeSysfs sys(dir.path());
    FakeScale scale;
    // A weight below one unit keeps no zero before the point: "  500" must print as .500, not
    // 0.500.
    scale.setFrame(scaleFrame("  500", "  800", "   400"));
    sys.addPort("ttyUSB0", "ftdi_sio");
    sys.linkDevice("ttyUSB0", scale.path());
    // ttyUSB numbers start at COM33, so ttyUSB0 answers to that name. The lower-case form must
    // find the same port.
    for (const char* port : {"COM33", "com33"}) {
        ToolRun run = runTool({"scale", "--port", port, "--count", "1", "--sysfs", sys.sysfsRoot(),
                               "--dev", sys.devRoot()});
        EXPECT_EQ(run.status, 0);
        ASSERT_EQ(run.lines().size(), 1u);
        EXPECT_EQ(run.lines()[0], R"({"state":0,"weight":".500","price":"8.00","total":"4.00"})");
    }
}

TEST(ScaleCommand, NoPortAndNoAdapterIsAnError) {
    TempDir dir;
    FakeSysfs sys(dir.path());
    // A working serial port is present, but its driver is not one that scale detection accepts, so
    // the tool must not fall back to it.
    sys.addPort("ttyS0", "serial8250", "4");
    ToolRun run = runTool({"scale", "--sysfs", sys.sysfsRoot(), "--dev", sys.devRoot()});
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines().size(), 1u);
    // Even a failure prints one line with the same four keys, so whoever parses the output needs
    // no second format. The failure shows in state 1 and the exit status.
    EXPECT_EQ(run.lines()[0], R"({"state":1,"weight":"","price":"","total":""})");
}

TEST(PortsCommand, ListsComNamesDevicesDriversAndTheScalePort) {
    TempDir dir;
    FakeSysfs sys(dir.path());
    sys.addPort("ttyS0", "serial8250", "4");
    // Type "0" marks a UART slot with no hardware behind it. It would be COM2, yet it must be
    // missing from the list.
    sys.addPort("ttyS1", "serial8250", "0");
    sys.addPort("ttyUSB0", "pl2303");
    sys.addPort("ttyAMA0", "");
    ToolRun run = runTool({"ports", "--sysfs", sys.sysfsRoot(), "--dev", sys.devRoot()});
    EXPECT_EQ(run.status, 0);
    // Fields are separated by tabs, and "-" stands for a missing COM name or driver; ttyAMA0 lacks
    // both.
    const std::vector<std::string> expected = {
        "COM1\t" + sys.devRoot() + "/ttyS0\tserial8250",
        "COM33\t" + sys.devRoot() + "/ttyUSB0\tpl2303",
        "-\t" + sys.devRoot() + "/ttyAMA0\t-",
        "scale port: " + sys.devRoot() + "/ttyUSB0",
    };
    EXPECT_EQ(run.lines(), expected);
}

TEST(SerialCommands, RejectBadOptions) {
    for (std::vector<std::string> args : {
             // Naming the type on the first row lets the loop deduce its element type; rows of
             // bare braces alone would not compile.
             std::vector<std::string>{"scale", "--count", "0"},
             {"scale", "--count", "3x"},
             {"scale", "--port"},
             {"scale", "--port", ""},
             {"scale", "--speed", "9600"},
             {"ports", "--port", "COM1"},
         }) {
        // Bad usage has its own status, apart from the 1 that a missing scale gives. Every row
        // needs at least two words, since the message reads args[1].
        EXPECT_EQ(runTool(args).status, 64) << args[0] << " " << args[1];
    }
}

} // namespace
} // namespace marvix
