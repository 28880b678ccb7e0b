// The printer commands of marvixshop-receipt, run as the user runs them.
#include "tests/printers/fake_network_printer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix {
namespace {

using test::readFile;
using test::TempDir;
using test::ToolRun;
using test::writeFile;

// Runs the tool with `arguments` (temporary paths and numbers only, apart
// by spaces); its standard error is not looked at.
ToolRun tool(const std::string& arguments) {
    std::vector<std::string> argv = test::words(arguments);
    argv.insert(argv.begin(), RECEIPT_TOOL);
    return test::runTool(std::move(argv));
}

// The cells of 60 and 40 percent fill one row between tr and /tr. The _LIAN_NUM_ placeholder takes
// the copy number, so copies of one receipt differ in their bytes and a job that merely repeated
// its first copy would not match.
const char kTemplate[] = "<!--table\"middle dwh\">小店</table-->"
                         "<!--table\"\">第_LIAN_NUM_联</table-->"
                         "<!--table\"tr\"></table--><!--table\"td w60\">米饭</table-->"
                         "<!--table\"td w40 right\">2.00</table--><!--table\"/tr\"></table-->";

// encode and print get the same options and template, and the standard output of encode is the
// reference for the bytes print sends to its device.
TEST(ReceiptTool, PrintToAFifoWritesExactlyWhatEncodeWrites) {
    TempDir dir;
    const std::string tmpl = dir.file("receipt.txt");
    writeFile(tmpl, kTemplate);
    struct Case {
        int paper;
        int copies;
    } cases[] = {{58, 1}, {80, 3}, {76, 2}};
    for (const Case& c : cases) {
        const std::string options =
            "--paper " + std::to_string(c.paper) + " --copies " + std::to_string(c.copies);
        const ToolRun encoded = tool("encode " + options + " " + tmpl);
        ASSERT_EQ(encoded.status, 0);
        ASSERT_FALSE(encoded.out.empty());

        // mkfifo fails with EEXIST on a name already present, so the cases need distinct paper
        // widths.
        const std::string fifo = dir.file("printer" + std::to_string(c.paper));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Read end held open before the tool starts, so it finds a reader.
        const int readEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(readEnd, 0);
        // Nothing reads the pipe while the tool runs, so all copies together must fit in the
        // kernel's pipe buffer; a larger receipt would fill it and hold up the tool's writes.
        const ToolRun printed = tool("print " + options + " --device " + fifo + " " + tmpl);
        // The writer has closed: everything it wrote is waiting in the pipe.
        std::string got;
        char buf[65536];
        ssize_t n;
        // With the writer gone, read returns 0 once the buffer is empty. Were a writer still open,
        // the non-blocking end would give -1 with EAGAIN, which ends the loop too.
        while ((n = ::read(readEnd, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        ::close(readEnd);
        EXPECT_EQ(printed.status, 0) << printed.out;
        EXPECT_EQ(printed.out, "0 PrintOk\n");
        EXPECT_TRUE(got == encoded.out) << "paper " << c.paper << " copies " << c.copies;
    }
}

// The exit status repeats the number shown before the result name. The last two cases stop before
// there is a print result, so standard output stays empty.
TEST(ReceiptTool, PrintExitsWithTheResultCode) {
    TempDir dir;
    const std::string good = dir.file("good.txt");
    writeFile(good, kTemplate);
    const std::string bad = dir.file("bad.txt");
    writeFile(bad, "<!--table\"\">no closing marker");
    const std::string file = dir.file("printer.bin");
    writeFile(file, "");
    struct Case {
        std::string arguments;
        int status;
        std::string out;
    } cases[] = {
        {"print --device " + file + " " + bad, 3, "3 PrintTemplateError\n"},
        {"print --device " + dir.file("missing") + " " + good, 2, "2 PrintOpenFailed\n"},
        {"print --device /dev/full " + good, 2, "2 PrintOpenFailed\n"},
        {"print --device " + file + " " + dir.file("nofile.txt"), 66, ""},
        {"print --copies x " + good, 64, ""},
    };
    // /dev/full can be opened but fails every write with ENOSPC; the result is still
    // PrintOpenFailed, the same as for a missing device path.
    for (const Case& c : cases) {
        const ToolRun r = tool(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments;
        EXPECT_EQ(r.out, c.out) << c.arguments;
    }
    // Two cases name this file as the device, one with a broken template and one with a missing
    // template. Both must fail before the first byte is sent.
    EXPECT_EQ(readFile(file), "");
}

TEST(ReceiptTool, DrawerAndPrintersOnAFixedDevice) {
    TempDir dir;
    const std::string file = dir.file("printer.bin");
    writeFile(file, "");
    EXPECT_EQ(tool("drawer --device " + file).status, 0);
    // ESC @ resets the printer, then ESC p pulses the drawer pin: 0x64 is 100 units of 2 ms, so
    // 200 ms on and 200 ms off.
    EXPECT_EQ(test::hex(readFile(file)), "1B 40 1B 70 00 64 64");
    // The --dev folder does hold printer.bin, so an ordinary file there must not be listed as a
    // printer.
    const ToolRun listed = tool("printers --sysfs " + dir.file("nosys") + " --dev " + dir.path());
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "no printer found\n");
}

// ESC p to a printer out of paper waits until paper is back: the tool says
// so instead of claiming the drawer opened. --status reads the drawer sensor.
TEST(ReceiptTool, DrawerHeldByAnOfflinePrinterIsNotASuccess) {
    TempDir dir;
    ::mkdir(dir.file("log").c_str(), 0700);
    test::FakeNetworkPrinter::Behaviour paperOut;
    // 0x1E is the fixed bits 0x12 plus 0x08 for offline and 0x04 for the drawer pin.
    paperOut.answer1 = 0x1E; // offline, drawer connector pin 3 high
    paperOut.answer2 = 0x32;
    paperOut.answer4 = 0x72;
    test::FakeNetworkPrinter printer(paperOut);
    struct Case {
        const char* setting;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {"esc-p", 4, "drawer: open (connector pin 3 high)\n",
         "marvixshop-receipt drawer: held by the printer: "},
        {"auto", 0, "drawer: open (connector pin 3 high)\ndrawer pulse sent to ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        writeFile(dir.file("service.ini"),
                  std::string("[Printing]\ndrawerPulse=") + c.setting + "\n");
        const ToolRun run =
            tool("drawer --status --device " + printer.device() + " --app-dir " + dir.path());
        EXPECT_EQ(run.status, c.status);
        // rfind at position 0 tests for a prefix, so the text after it may vary.
        EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
        // An empty err is found at position 0, so the auto case sets no condition on standard
        // error.
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    const ToolRun status = tool("status --device " + printer.device() + " --app-dir " + dir.path());
    EXPECT_NE(status.out.find("drawer: open (connector pin 3 high)"), std::string::npos)
        << status.out;
}

} // namespace
} // namespace marvix
