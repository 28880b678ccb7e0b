// What the tools tell a user who gets something wrong, and where they log.
#include "tests/support/software_log.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix {
namespace {

using test::readFile;
using test::softwareLog;
using test::TempDir;
using test::ToolRun;
using test::writeFile;

// Runs `program` with `args`, its standard output and error apart.
ToolRun run(const std::string& program, std::vector<std::string> args) {
    // runTool starts args[0], so the program has to come first.
    args.insert(args.begin(), program);
    return test::runTool(std::move(args));
}

// Finds a local TCP port where a connection is refused. The address leaves the port at 0, so bind
// picks a free one, getsockname reads it back and close releases it. Nothing reserves the number
// afterwards; it serves as long as no other process starts listening there before the tool
// connects.
uint16_t refusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// One command line and the result it must give. The status is compared exactly, the two texts as
// substrings, so a case can name just the telling part of a message.
struct Case {
    const char* tool;
    std::vector<std::string> args;
    int status;
    std::string out; // a part of standard output ("" checks nothing)
    std::string err; // a part of standard error
};

// Runs the cases one after another with EXPECT, which does not end the test, so one mismatch does
// not hide those after it. The joined command line goes into each failure message, because the
// source line is the same for all cases.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::string line = c.tool;
        for (const std::string& a : c.args)
            line += " " + a;
        const ToolRun r = run(c.tool, c.args);
        EXPECT_EQ(r.status, c.status) << line << "\nout: " << r.out << "\nerr: " << r.err;
        // Searching for an empty string succeeds at position 0 even when there was no output, so
        // an empty expectation passes.
        EXPECT_NE(r.out.find(c.out), std::string::npos) << line << "\nout: " << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << line << "\nerr: " << r.err;
    }
}

// Each test gets a new fixture and with it a folder of its own, so what one test writes to the
// printer file or a log is not there for the next.
class ToolMessages : public ::testing::Test {
protected:
    void SetUp() override {
        // A readable template, so the cases about wrong options do not fail for want of an input
        // file.
        writeFile(receipt, "<!--table \"\">小店</table-->");
        // An ordinary file that stands in for a printer: what a tool sends to it can be read back
        // and compared.
        writeFile(printerFile, "");
        ::mkdir(dir.file("app").c_str(), 0755);
        ::mkdir(dir.file("app/log").c_str(), 0755);
        ::mkdir(dir.file("nosys").c_str(), 0755);
    }
    // Must stay above the paths below: members are initialised in the order of their declaration,
    // and these call dir.file().
    TempDir dir;
    const std::string receipt = dir.file("receipt.txt");
    const std::string printerFile = dir.file("printer.bin");
    const std::string app = dir.file("app");
};

// The statuses are those of sysexits.h: 64 for wrong usage, 66 for an input that cannot be read
// and 73 for an output that cannot be created. The expected text names the option or path at
// fault, so a message that merely says something is wrong does not pass.
TEST_F(ToolMessages, ReceiptToolNamesEveryMistake) {
    const char* R = RECEIPT_TOOL;
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(refusedPort());
    // Not created anywhere in this test. The same path gives 64 as the value of --app-dir but 66
    // as the template, since the first is a wrong option and the second a missing input.
    const std::string missing = dir.file("missing");
    // A bad width is tried both as a separate argument and joined with "=", and with both encode
    // and print.
    check({
        {R,
         {"encode", "--paper", "abc", receipt},
         64,
         "",
         "encode: --paper takes 58, 76 or 80 (millimetres), not 'abc'"},
        {R, {"encode", "--paper=60", receipt}, 64, "", "--paper takes 58, 76 or 80"},
        {R, {"print", "--paper", "57", receipt}, 64, "", "--paper takes 58, 76 or 80"},
        {R,
         {"encode", "--copies", "x", receipt},
         64,
         "",
         "--copies takes a whole number of copies, not 'x'"},
        {R, {"encode", "--paper"}, 64, "", "--paper needs a value"},
        {R, {"encode", "--bogus", receipt}, 64, "", "unknown option '--bogus'"},
        {R, {"encode"}, 64, "", "a TEMPLATE file is needed"},
        {R, {"encode", receipt, "extra"}, 64, "", "unexpected argument 'extra'"},
        {R,
         {"encode", "--app-dir", missing, receipt},
         64,
         "",
         "--app-dir '" + missing + "' is not a folder"},
        {R, {"encode", missing}, 66, "", "cannot read " + missing + ": No such file or directory"},
        {R,
         {"print", "--device", "tcp://printer:abc", receipt},
         64,
         "",
         "--device 'tcp://printer:abc' is not a network printer address"},
        {R, {"status", "--timeout", "0"}, 64, "", "--timeout takes milliseconds from 1 to 60000"},
        {R, {"preview", receipt}, 64, "", "-o OUT.png is needed"},
        {R,
         {"preview", "--bytes", receipt, receipt, "-o", dir.file("x.png")},
         64,
         "",
         "either a TEMPLATE or --bytes FILE, not both"},
        {R,
         {"preview", receipt, "-o", dir.file("no/such/x.png")},
         73,
         "",
         "cannot write " + dir.file("no/such/x.png") + ": No such file or directory"},
        {R, {"bogus"}, 64, "", "unknown command 'bogus'"},
    });
}

// Help that was asked for is a success: status 0 and the usage on standard output. The empty last
// field leaves standard error unchecked.
TEST_F(ToolMessages, HelpOfEachCommandGoesToStandardOutput) {
    const char* R = RECEIPT_TOOL;
    const char* D = DEVICES_TOOL;
    const char* N = NET_TOOL;
    // The status case puts --help after another option; the usage must still be printed instead of
    // the command being run.
    check({
        {R, {"encode", "--help"}, 0, "usage: marvixshop-receipt encode", ""},
        {R, {"print", "-h"}, 0, "usage: marvixshop-receipt print", ""},
        {R, {"printers", "--help"}, 0, "usage: marvixshop-receipt printers", ""},
        {R, {"drawer", "--help"}, 0, "usage: marvixshop-receipt drawer", ""},
        {R, {"status", "--device", "x", "--help"}, 0, "usage: marvixshop-receipt status", ""},
        {R, {"preview", "--help"}, 0, "usage: marvixshop-receipt preview", ""},
        {D, {"scale", "--help"}, 0, "scale [--port NAME|PATH]", ""},
        {D, {"ports", "--help"}, 0, "ports [--sysfs DIR]", ""},
        {D, {"calls", "--help"}, 0, "calls [--landline", ""},
        {N, {"ping", "--help"}, 0, "ping ADDRESS", ""},
        {N, {"resolve", "--help"}, 0, "resolve [--service URL]", ""},
    });
}

// The same number means different things to different commands: finding no printer is 1 for print
// and drawer but 3 for status, where 1 stands for a device that cannot answer. A device that
// cannot be opened is 2 for all three.
TEST_F(ToolMessages, PrinterCommandsSayWhatWentWrongAndExitWithIt) {
    const char* R = RECEIPT_TOOL;
    const std::string missing = dir.file("missing");
    // Connecting here fails with ECONNREFUSED, which is 111 on Linux, the number the expected
    // message carries.
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(refusedPort());
    // Both options lead to an empty folder, so a printer attached to the machine running the test
    // is not found and the "no printer" cases hold there too.
    const std::vector<std::string> noPrinters = {"--sysfs", dir.file("nosys"), "--dev",
                                                 dir.file("nosys")};
    // Takes the first list by value and appends to that copy: {"drawer"} becomes drawer --sysfs
    // DIR --dev DIR.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    check({
        {R,
         {"print", "--device", missing, receipt},
         2,
         "2 PrintOpenFailed",
         "cannot open " + missing + ": No such file or directory"},
        {R,
         {"print", "--device", refused, receipt},
         2,
         "2 PrintOpenFailed",
         refused + "  打开打印机设备名失败，错误码：111 Connection refused"},
        {R, with({"print", receipt}, noPrinters), 1, "1 PrintNoPrinter", "no printer found"},
        {R, with({"drawer"}, noPrinters), 1, "", "no printer found"},
        {R,
         {"drawer", "--device", missing},
         2,
         "",
         "the drawer was not opened: " + missing + " cannot be opened: No such file"},
        {R, {"drawer", "--device", refused}, 2, "", "the drawer was not opened"},
        {R, {"drawer", "--device", printerFile}, 0, "drawer pulse sent to " + printerFile, ""},
        {R, {"status", "--device", printerFile}, 1, "cannot answer status requests", ""},
        {R,
         {"status", "--device", missing},
         2,
         "",
         "cannot open " + missing + ": No such file or directory"},
        {R, with({"status"}, noPrinters), 3, "", "no printer found"},
    });
    // The whole file is compared, not a part. It started empty and one drawer case sends to it, so
    // a pulse sent twice, or anything the later status case wrote to it, would show here.
    EXPECT_EQ(test::hex(readFile(printerFile)), "1B 40 1B 70 00 64 64");
}

// A well-formed command that meets a missing port ends with 1 and an invalid address with 2, while
// mistakes in the command line itself give 64. So ping with "1.2.3" is 2, but ping with no address
// at all is 64.
TEST_F(ToolMessages, DeviceAndNetworkToolsNameTheirMistakes) {
    const char* D = DEVICES_TOOL;
    const char* N = NET_TOOL;
    // Options belong to a command: --port is accepted by scale and unknown to ports. A port given
    // as a path also has the system's reason in its message, while COM99 is checked for the name
    // alone.
    check({
        {D, {"scale", "--port", "COM99", "--count", "1"}, 1, "", "there is no port COM99 here"},
        {D,
         {"scale", "--port", dir.file("ttyUSB9")},
         1,
         "",
         "there is no port " + dir.file("ttyUSB9") + " here: No such file or directory"},
        {D,
         {"scale", "--count", "0"},
         64,
         "",
         "--count takes a positive number of readings, not '0'"},
        {D, {"scale", "--port"}, 64, "", "--port needs a value"},
        {D, {"ports", "--port", "COM1"}, 64, "", "unknown option '--port'"},
        {D,
         {"calls", "--phone-port", "70000"},
         64,
         "",
         "--phone-port takes a UDP port from 1 to 65535, not '70000'"},
        {D,
         {"calls", "--landline", "foo"},
         64,
         "",
         "--landline takes sim:SOCKET or module:PATH, not 'foo'"},
        {N, {"ping", "1.2.3"}, 2, "", "无效IP地址 '1.2.3'"},
        {N, {"ping", "255.255.255.255"}, 2, "", "无效IP地址"},
        {N, {"ping"}, 64, "", "an ADDRESS to ping is needed"},
        {N,
         {"ping", "--count", "x", "127.0.0.1"},
         64,
         "",
         "--count takes a number of requests from 0 to 1000000, not 'x'"},
        {N, {"ping", "127.0.0.1", "127.0.0.2"}, 64, "", "unexpected argument '127.0.0.2'"},
        {N, {"resolve", "--bogus"}, 64, "", "unknown option '--bogus'"},
        {N, {"resolve", "--hosts"}, 64, "", "--hosts needs a value"},
    });
}

// Without --app-dir a tool logs where the client beside it does: log/ in the
// folder of its executable (what an installation puts beside the client);
// with --app-dir, in that folder's log/.
TEST_F(ToolMessages, ToolsLogBesideTheirExecutableOrInTheAppFolder) {
    // A second folder plays the installation. It is separate from dir, so the log beside the tools
    // and the one in the app folder cannot be mistaken for each other.
    TempDir installed;
    ::mkdir(installed.file("log").c_str(), 0755);
    // Copies a tool into that folder, so the executable that runs really lies beside log/.
    // writeFile creates a plain file, hence the chmod before it can be started.
    auto install = [&](const char* program) {
        // Keeps what follows the last slash: "bin/tool" gives "tool". Without a slash, rfind
        // returns npos, and adding 1 wraps to 0, which keeps the whole name.
        const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
        const std::string copy = installed.file(name);
        writeFile(copy, readFile(program));
        ::chmod(copy.c_str(), 0755);
        return copy;
    };
    const std::string receiptTool = install(RECEIPT_TOOL);
    const std::string netTool = install(NET_TOOL);
    const std::string devicesTool = install(DEVICES_TOOL);
    // A value the devices tool must reject, which gives it something to log.
    writeFile(installed.file("service.ini"), "[Devices]\ncomNumbering=nonsense\n");

    const std::string missing = dir.file("missing-printer");
    // The results of these runs are ignored; what counts is the line each tool leaves. The three
    // lines differ, so each check below points to one tool.
    run(receiptTool, {"print", "--device", missing, receipt});
    run(netTool, {"ping", "0.0.0.0"});
    run(devicesTool, {"ports", "--sysfs", dir.file("nosys"), "--dev", dir.file("nosys")});
    const std::string beside = softwareLog(installed.file("log/"));
    EXPECT_NE(beside.find(missing + "  打开打印机设备名失败，错误码：2"), std::string::npos)
        << beside;
    EXPECT_NE(beside.find("无效IP地址"), std::string::npos) << beside;
    EXPECT_NE(beside.find("comNumbering entry ignored: nonsense"), std::string::npos) << beside;

    // The added "2" makes this path differ from the one logged before. The search has to use the
    // longer name, because the shorter one is contained in it.
    run(receiptTool, {"print", "--app-dir", app, "--device", missing + "2", receipt});
    EXPECT_NE(softwareLog(app + "/log/").find(missing + "2  打开打印机设备名失败"),
              std::string::npos);
    // Reads the log again, since `beside` was taken before this run and could not show a line
    // added by it.
    EXPECT_EQ(softwareLog(installed.file("log/")).find(missing + "2"), std::string::npos);
}

} // namespace
} // namespace marvix
