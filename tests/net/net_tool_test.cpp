// marvixshop-net resolve, run as an installer runs it: against a channel-list
// server on the loopback, with a hosts file and a names file in a temporary
// folder, so no packet leaves this machine.
#include "tests/net/net_test_support.h"
#include "tests/support/http_server.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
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
using test::writeFile;

struct ToolRun {
    int status = -1; // exit status; -1 when it had to be killed
    std::string output;
};

// Runs the tool and collects its standard output until it exits; a tool
// still running after a minute is killed.
ToolRun runTool(std::vector<std::string> args) {
    args.insert(args.begin(), MARVIX_NET_TOOL);
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    ToolRun run;
    if (spawned != 0) {
        close(out[0]);
        ADD_FAILURE() << "cannot start " << argv[0];
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool killed = false;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char chunk[4096];
            const ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n <= 0)
                break;
            run.output.append(chunk, static_cast<size_t>(n));
        }
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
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
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("hosts line: 127.0.0.2 a.marvix.test # marvixshop\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("run: hosts file written"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("b.marvix.test\n"), std::string::npos) << run.output;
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
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("run: the list has no channel"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("probe "), std::string::npos) << run.output;
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(readFile(hosts), original);
    }
}

} // namespace
} // namespace marvix
