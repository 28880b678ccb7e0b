// The real host and WebKit on a screen of the test's own (Xvfb), driven by
// local test pages that report to a loopback server.
#include "common/product.h"
#include "common/text.h"
#include "mailbox/mailbox_protocol.h"
#include "tests/printers/fake_network_printer.h"
#include "tests/shell/browser_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <thread>

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace marvix;
using namespace marvix::test;

namespace {

std::string field(const std::string& json, const std::string& name) {
    // The pages report flat JSON objects; enough to read one member.
    const std::string key = "\"" + name + "\":";
    const size_t at = json.find(key);
    if (at == std::string::npos)
        return "<missing>";
    size_t start = at + key.size();
    size_t end = start;
    if (json[start] == '"') {
        end = json.find('"', start + 1);
        return json.substr(start + 1, end - start - 1);
    }
    while (end < json.size() && json[end] != ',' && json[end] != '}')
        ++end;
    return json.substr(start, end - start);
}

std::string encodeReceipt(const TempDir& dir, int copies) {
    const std::string out = dir.file("encoded.bin");
    const std::string command = std::string(MARVIX_RECEIPT_TOOL) + " encode --copies " +
                                std::to_string(copies) + " --app-dir '" + dir.path() + "' '" +
                                MARVIX_SHELL_PAGES + "/receipt.txt' > '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return readFile(out);
}

// These tests drive the real host and WebKit, each on a screen of its own.
using Browser = BrowserScreen;

TEST_F(Browser, AppObjectFollowsTheFunctionTable) {
    HostProcess host;
    // A simulated landline box, so that starting capture opens one instead
    // of telling the user (in a modal box) that there is none.
    host.start("rules.html", {"--landline=sim:" + host.dir().file("box.sock")});
    const auto rules = host.waitReport("rules");
    ASSERT_TRUE(rules) << readFile(host.dir().file("host-output.txt"));
    const std::string& r = *rules;
    EXPECT_EQ(field(r, "count"), "19");
    EXPECT_EQ(field(r, "allFunctions"), "true");
    EXPECT_EQ(field(r, "names"),
              "rootDefaultBrowser,getSoftInfo,copyUnicodeText,copyText,printInvoice,"
              "hasUSBPrinterConnected,openCrashBox,isMultiScreen,getViceScreenRegion,"
              "getScreenCount,setExtendDualview,getElectronicWeigherInfo,getAllComPort,"
              "startListenPNThread,closeListenPNThread,startLandlineCapture,"
              "closeLandlineCapture,hasKeyboard,setFullScreen");

    struct Case {
        const char* name;
        const char* value;
    };
    const Case results[] = {
        {"p58", "true"},
        {"pText80", "true"},
        {"p80", "true"},
        {"pFraction", "false"},
        {"pCopiesText", "false"},
        {"pTwoArgs", "false"},
        {"pEmpty", "true"},
        {"fsToggle", "0"},
        {"fsNumber", "4"},
        {"fsTwo", "0"},
        {"drawer", "undefined"},
        {"closeListen", "undefined"},
        {"startLandline", "undefined"},
        {"closeLandline", "undefined"},
        {"scaleMembers", "price,state,total,weight"},
        {"scaleTypes", "number,string,string,string"},
        {"openFile", "false"},
        {"copyNumber", "false"},
        {"screens", "true"},
        {"replaced", "replaced"},
    };
    for (const Case& c : results)
        EXPECT_EQ(field(r, c.name), c.value) << c.name;
    EXPECT_EQ(field(r, "softInfo").rfind("soft_sign:pcmarvix_shop;soft_name:", 0), 0u);

    // What reached the host window, in the order the page sent it.
    ASSERT_TRUE(host.waitMessage("post 32605"));
    const std::string log = host.messageLog();
    for (const char* line : {"copydata print width=58 copies=1 order=W58 template=1\n",
                             "copydata print width=58 copies=1 order=WS80 template=1\n",
                             "copydata print width=80 copies=1 order=W80 template=1\n",
                             "post 32609 2 0\n", "post 32609 1 0\n", "post 32607 0 0\n",
                             "post 32602 0 0\n", "post 32604 0 0\n", "post 32605 0 0\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    for (const char* absent :
         {"order=F15", "order=FS", "order=F2", "order=E0", "post 32609 0", "open-url"})
        EXPECT_EQ(log.find(absent), std::string::npos) << absent << "\nin:\n" << log;
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(Browser, ReceiptReachesThePrinterAndFeedbackComesBackInOrder) {
    HostProcess host;
    host.start("printing.html");
    EXPECT_EQ(host.waitReport("present"), "true") << "the fixed printer counts as present";
    ASSERT_EQ(host.waitReport("first"), "true") << readFile(host.dir().file("host-output.txt"));
    EXPECT_EQ(host.waitReport("feedback1"), R"(["A7","0","string","string"])");
    EXPECT_EQ(host.waitReport("feedback2"), R"(["B1","0","string","string"])");
    EXPECT_EQ(host.waitReport("feedback3"), R"(["B2","0","string","string"])");
    // The order number with a double quote and a backslash arrives unchanged.
    EXPECT_EQ(host.waitReport("feedback4"), R"(["q\"\\1","0","string","string"])");

    TempDir scratch;
    const std::string two = encodeReceipt(scratch, 2);
    const std::string one = encodeReceipt(scratch, 1);
    ASSERT_FALSE(one.empty());
    const std::string printed = readFile(host.printerFile());
    EXPECT_EQ(printed.size(), two.size() + 3 * one.size());
    EXPECT_TRUE(printed == two + one + one + one) << "the printer file differs from the encoder";
    EXPECT_EQ(host.stop(), 0);
}

// A network printer on the loopback: the page prints through the real client
// and gets feedback 0, the printer gets the encoder's bytes after the status
// requests, and the page is told the printer is there without ever waiting
// for the network itself.
TEST_F(Browser, ReceiptReachesANetworkPrinter) {
    FakeNetworkPrinter printer;
    HostProcess host;
    host.start("network-printing.html", {"--printer=" + printer.device()});
    ASSERT_EQ(host.waitReport("first"), "true") << readFile(host.dir().file("host-output.txt"));
    EXPECT_EQ(host.waitReport("feedback"), R"(["N1","0"])");
    EXPECT_EQ(host.waitReport("present"), "true");
    EXPECT_EQ(host.stop(), 0);

    TempDir scratch;
    const std::string two = encodeReceipt(scratch, 2);
    ASSERT_FALSE(two.empty());
    // Presence checks connect without sending anything; the job is the one
    // connection that carried bytes.
    std::vector<std::string> jobs;
    for (const std::string& job : printer.jobs())
        if (!job.empty())
            jobs.push_back(job);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0] == std::string("\x10\x04\x01\x10\x04\x02\x10\x04\x04", 9) + two)
        << "the network printer got other bytes than the encoder's";
}

TEST_F(Browser, SecondStartShowsTheRunningWindowAndExits) {
    HostProcess host;
    host.start("loaded.html");
    ASSERT_EQ(host.waitReport("loaded"), "object") << readFile(host.dir().file("host-output.txt"));
    // Once the page has loaded, the window shows; the page's own title is
    // not taken.
    EXPECT_EQ(loadedHostWindow(host).title, kHostTitle);

    EXPECT_EQ(host.runAgain(), 0);
    EXPECT_TRUE(host.waitMessage("activate"));
    EXPECT_EQ(visibleWindows(host.pid(), kHostTitle).size(), 1u);
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(Browser, CallerNumbersReachPhoneCall) {
    HostProcess host;
    const std::string box = host.dir().file("box.sock");
    host.start("callerid.html", {"--landline=sim:" + box});
    ASSERT_EQ(host.waitReport("ready"), "yes") << readFile(host.dir().file("host-output.txt"));
    EXPECT_EQ(host.waitReport("listener"), "true");

    // The companion phone: a "tel:" datagram to UDP 53526 on this machine.
    // The listener thread starts with the page's request, so send until the
    // number arrives.
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53526);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string datagram = "tel:13800138000";
    std::optional<std::string> first;
    for (int i = 0; i < 60 && !first; ++i) {
        sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to));
        first = host.waitReport("call1", std::chrono::seconds(1));
    }
    close(udp);
    EXPECT_EQ(first, R"(["13800138000","string"])");

    // The landline box rings once capture is open.
    ASSERT_TRUE(host.waitMessage("post 32604"));
    ASSERT_EQ(tellBox(box, "ring 021-6123 4567"), "ok");
    // Further datagrams may still be on their way; find the landline number
    // among the calls.
    bool landline = false;
    for (int i = 2; i < 70 && !landline; ++i) {
        const auto call = host.waitReport("call" + std::to_string(i), std::chrono::seconds(30));
        if (!call)
            break;
        landline = *call == R"(["02161234567","string"])";
    }
    EXPECT_TRUE(landline) << host.messageLog();
    EXPECT_EQ(host.stop(), 0);
}

// The box is unplugged, so a re-scan thread sends MSG_LANDLINE_DEVICE once a
// second while the window closes; shutdown waits for that thread and must
// still end. Only the landline is used: the phone port belongs to the test
// above, which may run at the same time.
TEST_F(Browser, ClosesWhileTheLandlineReScanThreadRuns) {
    HostProcess host;
    const std::string box = host.dir().file("box.sock");
    host.start("landline.html", {"--landline=sim:" + box});
    ASSERT_EQ(host.waitReport("ready"), "yes") << readFile(host.dir().file("host-output.txt"));
    ASSERT_TRUE(host.waitMessage("post 32604"));
    ASSERT_EQ(tellBox(box, "unplug"), "ok");
    ASSERT_TRUE(host.waitMessage("send 32608 2")) << host.messageLog();
    EXPECT_EQ(host.stop(), 0);
}

// A process of another account that reaches the socket is turned away by the
// host before it can hand over anything.
TEST_F(Browser, MailboxRefusesAPeerOfAnotherUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    HostProcess host;
    host.start("loaded.html");
    ASSERT_EQ(host.waitReport("loaded"), "object");
    const std::string socketPath = host.runtimeDir() + mailboxFileName();
    // Open the way to the socket for the other account; the host checked
    // its folder when it started, the peer check is what is left.
    ASSERT_EQ(chmod(host.dir().path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(host.runtimeDir().c_str(), 0711), 0);
    ASSERT_EQ(chmod(socketPath.c_str(), 0777), 0);

    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            _exit(2);
        RequestHeader header{};
        header.kind = static_cast<uint32_t>(MailboxKind::Activate);
        (void)send(fd, &header, sizeof(header), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        int64_t reply = 0;
        if (poll(&p, 1, 10000) > 0 && recv(fd, &reply, sizeof(reply), 0) == sizeof(reply))
            _exit(1); // answered: the host took the request
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    chmod(host.runtimeDir().c_str(), 0700);
    chmod(host.dir().path().c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not connect, 3: no setuid";
    EXPECT_EQ(host.messageLog().find("activate"), std::string::npos);
    EXPECT_EQ(host.stop(), 0);
}

} // namespace
