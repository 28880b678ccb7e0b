// The hosts service and the client's request to it, over a real Unix socket
// in a temporary folder; the run itself is a fake the test controls.
#include "common/paths.h"
#include "mailbox/messages.h"
#include "net/hosts_file.h"
#include "net/hosts_service.h"
#include "tests/net/net_test_support.h"
#include "tests/support/host_recorder.h"
#include "tests/support/http_server.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace marvix {
namespace {

using namespace std::chrono_literals;
using test::HostMessage;
using test::HostRecorder;
using test::readFile;
using test::SoftwareLog;
using test::TempDir;
using test::writeFile;

const HostMessage kGoHome{WM_COMMAND, CMD_GO_HOME, 0, false};

TEST(HostsService, OutcomeWordsRoundTrip) {
    const RunOutcome all[] = {RunOutcome::NoKey,        RunOutcome::NoChannelList,
                              RunOutcome::NoChannels,   RunOutcome::NothingPinned,
                              RunOutcome::HostsWritten, RunOutcome::HostsNotWritten,
                              RunOutcome::Closed};
    for (RunOutcome outcome : all)
        EXPECT_EQ(runOutcomeFromWord(runOutcomeWord(outcome)), outcome) << runOutcomeWord(outcome);
    EXPECT_EQ(runOutcomeFromWord("written\n"), std::nullopt);
    EXPECT_EQ(runOutcomeFromWord(""), std::nullopt);
    EXPECT_EQ(runOutcomeFromWord("WRITTEN"), std::nullopt);
}

// A run the test lets finish, counting how often it was started.
struct HeldRun {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int started = 0;
    RunOutcome outcome = RunOutcome::HostsWritten;

    RunOutcome operator()() {
        std::unique_lock<std::mutex> guard(lock);
        ++started;
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
        return outcome;
    }
    bool waitStarted(int count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 10s, [&] { return started >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
};

// The service loop on its own thread, on a socket in a temporary folder.
struct Service {
    TempDir dir;
    std::string socket = dir.file("hosts.sock");
    HeldRun run;
    HostsServiceTimes times;
    std::vector<std::string> log;
    std::mutex logLock;
    std::future<int> runs;

    void start() {
        const int fd = listenOnUnixSocket(socket, 0666);
        ASSERT_GE(fd, 0) << strerror(errno);
        runs = std::async(std::launch::async, [this, fd] {
            const int served = serveHostsRequests(
                fd, [this] { return run(); }, times,
                [this](const std::string& line) {
                    std::lock_guard<std::mutex> guard(logLock);
                    log.push_back(line);
                });
            close(fd);
            return served;
        });
    }
};

// Requests that come while a run goes on share it, and so does one that
// comes just after; only a request after that starts a new run.
TEST(HostsService, RequestsShareARunAndEachGetsItsOutcome) {
    Service service;
    service.times.idleExit = 2s;
    service.times.reuseOutcome = 1500ms;
    service.start();
    auto ask = [&] { return askHostsService(service.socket, 10s); };
    auto first = std::async(std::launch::async, ask);
    ASSERT_TRUE(service.run.waitStarted(1));
    auto second = std::async(std::launch::async, ask);
    auto third = std::async(std::launch::async, ask);
    std::this_thread::sleep_for(200ms); // both are waiting in the backlog
    service.run.release();
    EXPECT_EQ(first.get(), RunOutcome::HostsWritten);
    EXPECT_EQ(second.get(), RunOutcome::HostsWritten);
    EXPECT_EQ(third.get(), RunOutcome::HostsWritten);
    EXPECT_EQ(ask(), RunOutcome::HostsWritten) << "shortly after: the same outcome, no new run";
    std::this_thread::sleep_for(1600ms);
    service.run.outcome = RunOutcome::NothingPinned;
    EXPECT_EQ(ask(), RunOutcome::NothingPinned) << "later: a run of its own";
    EXPECT_EQ(service.runs.get(), 2) << "the loop ends after two idle seconds";
    std::lock_guard<std::mutex> guard(service.logLock);
    ASSERT_FALSE(service.log.empty());
    EXPECT_EQ(service.log.front(), "request from user " + std::to_string(getuid()));
}

TEST(HostsService, SocketIsOpenToEveryUserAndAStaleOneIsReplaced) {
    TempDir dir;
    const std::string path = dir.file("hosts.sock");
    for (int round = 0; round < 2; ++round) {
        const int fd = listenOnUnixSocket(path, 0666);
        ASSERT_GE(fd, 0) << "round " << round << ": " << strerror(errno);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0666u);
        close(fd); // the file stays behind, as after a crash
    }
    writeFile(dir.file("plain"), "not a socket");
    EXPECT_LT(listenOnUnixSocket(dir.file("plain"), 0666), 0) << "only a socket is replaced";
    EXPECT_EQ(readFile(dir.file("plain")), "not a socket");
}

// The client gives up on a service that is not there, says nothing, or says
// something else than an outcome; it never waits longer than asked.
TEST(HostsService, ClientWithoutAUsableAnswer) {
    TempDir dir;
    EXPECT_EQ(askHostsService(dir.file("none.sock"), 5s), std::nullopt);
    EXPECT_EQ(askHostsService("", 5s), std::nullopt);
    EXPECT_EQ(askHostsService(std::string(200, 'x'), 5s), std::nullopt);

    const std::string path = dir.file("mute.sock");
    const int fd = listenOnUnixSocket(path, 0600);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(askHostsService(path, 300ms), std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 5s);
    close(accept(fd, nullptr, nullptr)); // the request that gave up

    for (const std::string answer : {"yes\n", "written", "written but more\n"}) {
        std::thread server([&] {
            const int client = accept(fd, nullptr, nullptr);
            send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(client);
        });
        EXPECT_EQ(askHostsService(path, 5s), std::nullopt) << answer;
        server.join();
    }
    close(fd);
}

TEST(HostsService, SocketFromSystemdOnlyForThisProcess) {
    struct Case {
        const char* pid; // nullptr: unset; "self": this process
        const char* fds;
        int expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, -1}, {"self", "1", 3},      {"self", "0", -1},
        {"1", "1", -1},         {"self", nullptr, -1},
    };
    const std::string self = std::to_string(getpid());
    for (const Case& c : cases) {
        if (c.pid)
            setenv("LISTEN_PID", std::string(c.pid) == "self" ? self.c_str() : c.pid, 1);
        else
            unsetenv("LISTEN_PID");
        if (c.fds)
            setenv("LISTEN_FDS", c.fds, 1);
        else
            unsetenv("LISTEN_FDS");
        EXPECT_EQ(systemdListenSocket(), c.expected)
            << (c.pid ? c.pid : "-") << " " << (c.fds ? c.fds : "-");
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
}

// The installed client asks the service named in service.ini and goes home
// only when the run pinned something, as after a run of its own.
TEST(HostsService, ClientStartAsksTheServiceAndGoesHomeAfterAPin) {
    struct Case {
        RunOutcome outcome;
        bool goesHome;
        const char* logged; // nullptr: nothing
    };
    const Case cases[] = {
        {RunOutcome::HostsWritten, true, nullptr},
        {RunOutcome::HostsNotWritten, true, "hosts service: not-written"},
        {RunOutcome::NothingPinned, false, nullptr},
        {RunOutcome::NoChannelList, false, "hosts service: no-channel-list"},
    };
    for (const Case& c : cases) {
        SoftwareLog log;
        Service service;
        service.times.idleExit = 1s;
        service.run.outcome = c.outcome;
        service.run.release();
        service.start();
        writeFile(log.folder().file("service.ini"),
                  "[Network]\nhostsService=" + service.socket + "\n");
        HostRecorder host;
        EXPECT_EQ(startChannelResolution(host), ResolutionStart::AskedService);
        EXPECT_EQ(service.runs.get(), 1) << runOutcomeWord(c.outcome);
        if (c.goesHome) {
            ASSERT_TRUE(host.waitFor(1)) << runOutcomeWord(c.outcome);
            EXPECT_EQ(host.messages(), std::vector<HostMessage>{kGoHome});
        } else {
            std::this_thread::sleep_for(200ms);
            EXPECT_TRUE(host.messages().empty()) << runOutcomeWord(c.outcome);
        }
        const std::vector<std::string> lines = log.messages();
        if (c.logged)
            EXPECT_EQ(lines, std::vector<std::string>{c.logged});
        else
            EXPECT_TRUE(lines.empty()) << lines.front();
    }
}

// A run of the service that cannot get the channel list has decided
// nothing: the pins of the last run stay, where a run used to begin by
// taking them out.
TEST(HostsService, RunWithoutAListKeepsThePinsOfTheLastRun) {
    SoftwareLog log;
    const std::string hosts = log.folder().file("hosts");
    const std::string pinned =
        "127.0.0.1 localhost\n" + pinnedHostsLine("10.0.0.2", "a.marvix.test");
    writeFile(hosts, pinned);
    test::HttpServer server([](const test::HttpRequest&) {
        return test::HttpResponse{200, "application/json", ""};
    });
    writeFile(log.folder().file("service.ini"), "[Service]\nchannelService=" + server.url("") +
                                                    "\nchannelKey=" + test::kTestKey +
                                                    "\n[Network]\nhostsFile=" + hosts + "\n");
    EXPECT_EQ(runHostsServiceResolution(std::make_shared<test::FakeLookup>()),
              RunOutcome::NoChannelList);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(readFile(hosts), pinned);
}

// A run with nothing to pin still has to keep the hosts file in order (the
// lines of an earlier run go); one that cannot change it, because there is
// none, says "not-written" rather than "nothing-pinned".
TEST(HostsService, RunThatCannotChangeTheHostsFileSaysSo) {
    struct Case {
        const char* name;
        const char* hosts; // nullptr: no hosts file
        RunOutcome outcome;
    };
    const Case cases[] = {
        {"a hosts file", "127.0.0.1 localhost\n", RunOutcome::NothingPinned},
        {"no hosts file", nullptr, RunOutcome::HostsNotWritten},
    };
    for (const Case& c : cases) {
        SoftwareLog log;
        const std::string hosts = log.folder().file("hosts");
        if (c.hosts)
            writeFile(hosts, c.hosts);
        // The domain's own lookup fails: nothing needs pinning.
        test::HttpServer server([](const test::HttpRequest&) {
            return test::HttpResponse{
                200, "application/json",
                test::channelListReply(R"([{"domain":"a.marvix.test","ip":"10.0.0.1"}])")};
        });
        writeFile(log.folder().file("service.ini"), "[Service]\nchannelService=" + server.url("") +
                                                        "\nchannelKey=" + test::kTestKey +
                                                        "\n[Network]\nhostsFile=" + hosts + "\n");
        EXPECT_EQ(runOutcomeWord(runHostsServiceResolution(std::make_shared<test::FakeLookup>())),
                  std::string(runOutcomeWord(c.outcome)))
            << c.name;
        if (c.hosts)
            EXPECT_EQ(readFile(hosts), c.hosts) << c.name;
        else
            EXPECT_FALSE(std::ifstream(hosts).good()) << c.name << ": a hosts file was made";
    }
}

TEST(HostsService, ClientStartWithTheServiceAwayLogsOneLine) {
    SoftwareLog log;
    const std::string socket = log.folder().file("away.sock");
    writeFile(log.folder().file("service.ini"), "[Network]\nhostsService=" + socket + "\n");
    HostRecorder host;
    EXPECT_EQ(startChannelResolution(host), ResolutionStart::AskedService);
    for (int i = 0; i < 100 && log.messages().empty(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"hosts service " + socket +
                                                       " did not answer: domains not pinned"});
    EXPECT_TRUE(host.messages().empty());
}

// An ordinary user without a hosts service: nothing is probed or reloaded,
// and one calm line says why. Checked in a child that gives up root.
TEST(HostsService, UserWhoMayNotWriteTheHostsFileStartsNoRun) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string hosts = dir.file("hosts");
    writeFile(hosts, "127.0.0.1 localhost\n");
    chmod(hosts.c_str(), 0644);
    writeFile(dir.file("service.ini"), std::string("[Service]\nchannelKey=") + test::kTestKey +
                                           "\n[Network]\nhostsFile=" + hosts + "\n");
    chmod(dir.file("service.ini").c_str(), 0644);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(90);
        setExecutableFolder(dir.path());
        HostRecorder host;
        _exit(startChannelResolution(host) == ResolutionStart::HostsNotWritable ? 0 : 91);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "90: could not become nobody; 91: a run was started";
    EXPECT_EQ(readFile(hosts), "127.0.0.1 localhost\n");
}

} // namespace
} // namespace marvix
