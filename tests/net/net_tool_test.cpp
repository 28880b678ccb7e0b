// marvixshop-net resolve, run as an installer runs it: against a channel-list
// server on the loopback, with a hosts file and a names file in a temporary
// folder, so no packet leaves this machine.
#include "tests/net/net_test_support.h"
#include "tests/support/http_server.h"
#include "tests/support/tool_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace marvix {
namespace {

using test::echoSocketsAvailable;

using test::channelListReply;
using test::HttpResponse;
using test::HttpServer;
using test::readFile;
using test::TempDir;
using test::ToolRun;
using test::writeFile;

// Runs the tool (or `program`); its standard error goes to the test log.
ToolRun runTool(std::vector<std::string> args, const std::string& program = MARVIX_NET_TOOL) {
    args.insert(args.begin(), program);
    return test::runTool(std::move(args), test::ErrorOutput::ToTestLog);
}

TEST(NetTool, ResolveOnceWritesItsLinesAndTakesThemOutAgain) {
    if (!echoSocketsAvailable())
        GTEST_SKIP() << "no ICMP socket may be opened here";
    TempDir dir;
    const std::string hosts = dir.file("hosts"), names = dir.file("names");
    const std::string original =
        "127.0.0.1 localhost\n# the shop's own line\n192.168.1.5 printer.local\n";
    writeFile(hosts, original);
    // a.marvix.test looks up to 0.0.0.0, which ping refuses without sending:
    // the looked-up address does not answer, so its alternative is pinged.
    // b.marvix.test is missing there: its lookup fails, and it is left alone.
    writeFile(names, "0.0.0.0 a.marvix.test\n");
    const std::string reply = channelListReply(R"([
        {"domain":"a.marvix.test","ip":"127.0.0.2"},
        {"domain":"b.marvix.test","ip":"127.0.0.3"}])");
    HttpServer server([&](const test::HttpRequest&) {
        return HttpResponse{200, "application/json", reply};
    });

    const ToolRun run = runTool({"resolve", "--service", server.url(""), "--key", test::kTestKey,
                                 "--hosts", hosts, "--names", names, "--once"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("hosts line: 127.0.0.2 a.marvix.test # marvixshop\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("run: hosts file written"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("b.marvix.test\n"), std::string::npos) << run.out;
    EXPECT_EQ(server.requests(),
              std::vector<std::string>{"/home/index/getAllChannelByAppId?app=6"});
    // The exit clean-up leaves the shop's lines exactly as they were.
    EXPECT_EQ(readFile(hosts), original);
}

// A channel list nested deeper than the JSON reader goes made the tool abort.
// Served as the service would, in Base64 and enciphered with the key.
TEST(NetTool, DeeplyNestedChannelListEndsTheRunCleanly) {
    for (const std::string& list : test::deeplyNestedChannelLists()) {
        TempDir dir;
        const std::string hosts = dir.file("hosts");
        const std::string original = "127.0.0.1 localhost\n";
        writeFile(hosts, original);
        const std::string reply = channelListReply(list);
        HttpServer server([&](const test::HttpRequest&) {
            return HttpResponse{200, "application/json", reply};
        });
        const ToolRun run = runTool({"resolve", "--service", server.url(""), "--key",
                                     test::kTestKey, "--hosts", hosts, "--names", hosts, "--once"});
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.out.find("run: the list has no channel"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("probe "), std::string::npos) << run.out;
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(readFile(hosts), original);
    }
}

TEST(NetTool, VersionLine) {
    const ToolRun run = runTool({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "marvixshop-net 2.6.0 (Marvix发单商户端)\n");
}

// The hosts service as systemd runs it for an installed client: a request on
// its socket makes one run with the settings of its service.ini; the lines of
// an earlier run go first, the new ones stay after the service ended, and
// "unpin" (the socket's stop) takes them out.
TEST(NetTool, HostsServiceAnswersARequestWithARun) {
    if (!echoSocketsAvailable())
        GTEST_SKIP() << "no ICMP socket may be opened here";
    TempDir dir;
    const std::string hosts = dir.file("hosts"), names = dir.file("names");
    const std::string shop = "127.0.0.1 localhost\n10.9.9.9 gone.marvix.test\n";
    writeFile(hosts, shop + "10.9.9.9 gone.marvix.test # marvixshop\n");
    writeFile(names, "0.0.0.0 a.marvix.test\n");
    const std::string reply = channelListReply(R"([{"domain":"a.marvix.test","ip":"127.0.0.2"}])");
    HttpServer server([&](const test::HttpRequest&) {
        return HttpResponse{200, "application/json", reply};
    });
    writeFile(dir.file("service.ini"), "[Service]\nchannelService=" + server.url("") +
                                           "\nchannelKey=" + test::kTestKey +
                                           "\n[Network]\nhostsFile=" + hosts + "\n");
    const std::string socket = dir.file("hosts.sock");
    std::vector<std::string> serviceArgs = {
        MARVIX_NET_TOOL, "hosts-service", "--app-dir", dir.path(),    "--socket",
        socket,          "--names",       names,       "--idle-exit", "2"};
    // Its standard error is what the system's journal keeps.
    const std::string journal = dir.file("journal");
    const pid_t service = test::spawnWithJournal(serviceArgs, journal, socket);
    ASSERT_GT(service, 0);

    const ToolRun ask = runTool({"ask", "--socket", socket});
    EXPECT_EQ(ask.status, 0);
    EXPECT_EQ(ask.out, "written\n");
    EXPECT_EQ(readFile(hosts), shop + "127.0.0.2 a.marvix.test # marvixshop\n");

    int status = -1;
    EXPECT_EQ(waitpid(service, &status, 0), service);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ends when idle";
    // The journal names who asked and carries the run's software log (the
    // looked-up address 0.0.0.0 is no address to ping).
    const std::string logged = readFile(journal);
    EXPECT_NE(logged.find("request from user " + std::to_string(getuid()) + "\n"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("[软件日志] 无效IP地址\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("run: written\n"), std::string::npos) << logged;
    EXPECT_EQ(readFile(hosts), shop + "127.0.0.2 a.marvix.test # marvixshop\n");

    const ToolRun unpin = runTool({"unpin", "--app-dir", dir.path()});
    EXPECT_EQ(unpin.status, 0) << unpin.out;
    EXPECT_EQ(readFile(hosts), shop);
    EXPECT_EQ(runTool({"ask", "--socket", socket}).status, 1) << "nobody listens any more";
}

// A tool installed beside installed.ini reads the settings file it names,
// not a service.ini beside itself.
TEST(NetTool, InstalledToolReadsTheSettingsTheMarkerNames) {
    TempDir dir;
    mkdir(dir.file("lib").c_str(), 0755);
    mkdir(dir.file("etc").c_str(), 0755);
    const std::string tool = dir.file("lib/marvixshop-net");
    writeFile(tool, readFile(MARVIX_NET_TOOL));
    chmod(tool.c_str(), 0755);
    writeFile(dir.file("lib/installed.ini"),
              "[Layout]\nserviceIni=" + dir.file("etc/service.ini") + "\n");
    const std::string used = dir.file("used-hosts"), ignored = dir.file("ignored-hosts");
    writeFile(dir.file("etc/service.ini"), "[Network]\nhostsFile=" + used + "\n");
    writeFile(dir.file("lib/service.ini"), "[Network]\nhostsFile=" + ignored + "\n");
    const std::string pinned = "127.0.0.1 localhost\n10.0.0.2 a.marvix.test # marvixshop\n";
    writeFile(used, pinned);
    writeFile(ignored, pinned);
    const ToolRun run = runTool({"unpin"}, tool);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(readFile(used), "127.0.0.1 localhost\n");
    EXPECT_EQ(readFile(ignored), pinned);
}

} // namespace
} // namespace marvix
