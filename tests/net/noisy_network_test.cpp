// Ping and the hosts service on a network where someone else pings all the
// time. Each test runs in a network namespace of its own (what `unshare -n`
// makes), with the kernel's echo replies switched off
// (net.ipv4.icmp_echo_ignore_all=1) and another process sending an echo
// request to 127.0.0.1 every 100 ms; every raw ICMP socket of the namespace
// receives those requests. The only echo replies come from a responder of the
// test's own, for the address it is told to answer.
//
// Needs root (a namespace and the sysctl); skipped with the reason elsewhere.
#include "net/hosts_file.h"
#include "net/hosts_service.h"
#include "net/ping.h"
#include "tests/net/net_test_support.h"
#include "tests/support/http_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace marvix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::readFile;
using test::TempDir;
using test::writeFile;

uint32_t ipv4(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

long millisecondsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// An ICMP message of `type` with the identifier, sequence number and payload
// of `like` (12 bytes at least), its checksum set.
std::vector<uint8_t> icmpMessage(uint8_t type, const uint8_t* like, size_t size) {
    std::vector<uint8_t> message(like, like + size);
    message[0] = type;
    message[1] = 0;
    message[2] = message[3] = 0;
    const uint16_t sum = icmpChecksum(message.data(), message.size());
    memcpy(message.data() + 2, &sum, 2);
    return message;
}

// The noise: a process of its own that sends an echo request to 127.0.0.1
// every 100 ms, whatever anyone answers, until it is killed or 40 s have
// passed: a wait that the noise kept going then ends, and fails the test
// instead of hanging it.
pid_t startPinger() {
    const pid_t child = fork();
    if (child != 0)
        return child;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0)
        _exit(1);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ipv4("127.0.0.1");
    uint8_t request[12] = {8, 0, 0, 0, 0x4e, 0x4f};
    for (uint16_t sequence = 0; sequence < 400; ++sequence) {
        memcpy(request + 6, &sequence, 2);
        const std::vector<uint8_t> message = icmpMessage(8, request, sizeof request);
        sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        usleep(100000);
    }
    _exit(0);
}

// The short noise: a process of its own that sends, every 50 ms, an echo
// request without payload to 127.0.0.1, which a raw socket hands over as 28
// bytes, and every other time the same behind an IPv4 header with 4 bytes of
// options (32 bytes, the header 24). Neither is long enough to be a reply to
// a request of 12 bytes. Ends like the pinger.
pid_t startShortPinger() {
    const pid_t child = fork();
    if (child != 0)
        return child;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    const int withHeader = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0 || withHeader < 0)
        _exit(1);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ipv4("127.0.0.1");
    uint8_t request[8] = {8, 0, 0, 0, 0x53, 0x48};
    for (uint16_t sequence = 0; sequence < 800; ++sequence) {
        memcpy(request + 6, &sequence, 2);
        const std::vector<uint8_t> message = icmpMessage(8, request, sizeof request);
        if (sequence % 2 == 0) {
            sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
        } else {
            // Version 4, 6 words of header: the 20 bytes, then 4 no-operation
            // options. The kernel fills in the length, identification and
            // checksum.
            std::vector<uint8_t> packet = {0x46, 0, 0, 0, 0, 0, 0, 0, 64, IPPROTO_ICMP, 0, 0};
            const uint32_t from = ipv4("127.0.0.1");
            packet.insert(packet.end(), reinterpret_cast<const uint8_t*>(&from),
                          reinterpret_cast<const uint8_t*>(&from) + 4);
            packet.insert(packet.end(), reinterpret_cast<const uint8_t*>(&to.sin_addr.s_addr),
                          reinterpret_cast<const uint8_t*>(&to.sin_addr.s_addr) + 4);
            packet.insert(packet.end(), {1, 1, 1, 1});
            packet.insert(packet.end(), message.begin(), message.end());
            sendto(withHeader, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
        }
        usleep(50000);
    }
    _exit(0);
}

// The sizes of the ICMP packets a raw socket receives within `ms` that
// carry `marker` as their identifier.
std::vector<size_t> packetsSeen(int ms, const uint8_t marker[2]) {
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    std::vector<size_t> seen;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (fd >= 0 && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        uint8_t packet[1500];
        const ssize_t n = recv(fd, packet, sizeof packet, 0);
        const size_t header = (packet[0] & 0x0F) * 4u;
        if (n >= static_cast<ssize_t>(header + 8) && packet[header] == 8 &&
            packet[header + 4] == marker[0] && packet[header + 5] == marker[1])
            seen.push_back(static_cast<size_t>(n));
    }
    if (fd >= 0)
        close(fd);
    return seen;
}

// Echo requests seen on a raw socket within `ms` that came from the pinger
// (identifier "NO").
int noiseSeen(int ms) {
    const uint8_t pinger[2] = {0x4e, 0x4f};
    return static_cast<int>(packetsSeen(ms, pinger).size());
}

// Answers the echo requests to one address (changeable) in place of the
// kernel, from that address, `delay` after each request came.
class Responder {
public:
    std::atomic<uint32_t> answering{0};

    explicit Responder(std::chrono::milliseconds delay = 0ms)
        : m_delay(delay), m_fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)) {
        m_thread = std::thread([this] { loop(); });
    }
    ~Responder() {
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }

private:
    struct Answer {
        Clock::time_point due;
        std::vector<uint8_t> reply;
        uint32_t from, to;
    };

    void loop() {
        std::vector<Answer> waiting;
        while (!m_stop && m_fd >= 0) {
            for (auto a = waiting.begin(); a != waiting.end();) {
                if (a->due > Clock::now()) {
                    ++a;
                    continue;
                }
                send(*a);
                a = waiting.erase(a);
            }
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0)
                continue;
            uint8_t packet[1500];
            const ssize_t n = recv(m_fd, packet, sizeof packet, 0);
            if (n < 20)
                continue;
            const size_t header = (packet[0] & 0x0F) * 4u;
            uint32_t source, destination;
            memcpy(&source, packet + 12, 4);
            memcpy(&destination, packet + 16, 4);
            if (static_cast<size_t>(n) < header + 12 || packet[header] != 8 ||
                destination != answering.load())
                continue;
            waiting.push_back({Clock::now() + m_delay,
                               icmpMessage(0, packet + header, static_cast<size_t>(n) - header),
                               destination, source});
        }
    }

    static void send(const Answer& answer) {
        const int out = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_addr.s_addr = answer.from;
        to.sin_addr.s_addr = answer.to;
        if (out >= 0 && bind(out, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0)
            sendto(out, answer.reply.data(), answer.reply.size(), 0,
                   reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (out >= 0)
            close(out);
    }

    const std::chrono::milliseconds m_delay;
    const int m_fd;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// This thread in a network namespace of its own, its loopback up, the
// kernel's echo replies off and the pinger going; threads and processes
// started from here on share it. TearDown returns to the namespace of before.
class NoisyNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: a network namespace of its own (unshare -n) and the "
                            "sysctl net.ipv4.icmp_echo_ignore_all";
        m_home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(m_home, 0) << strerror(errno);
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "no network namespace of its own here (unshare -n): "
                         << strerror(errno);
        m_entered = true;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq loopback{};
        strcpy(loopback.ifr_name, "lo");
        loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &loopback), 0) << strerror(errno);
        close(fd);
        const int sysctl = open("/proc/sys/net/ipv4/icmp_echo_ignore_all", O_WRONLY | O_CLOEXEC);
        if (sysctl < 0 || write(sysctl, "1\n", 2) != 2)
            GTEST_SKIP() << "net.ipv4.icmp_echo_ignore_all cannot be set here: " << strerror(errno);
        close(sysctl);
        m_pinger = startPinger();
        ASSERT_GT(m_pinger, 0);
        // The noise is real: another process's requests reach a raw socket.
        ASSERT_GE(noiseSeen(450), 3);
    }

    // Adds the short noise of startShortPinger and waits until it is seen.
    void addShortNoise() {
        m_shortPinger = startShortPinger();
        ASSERT_GT(m_shortPinger, 0);
        const uint8_t marker[2] = {0x53, 0x48};
        const std::vector<size_t> sizes = packetsSeen(450, marker);
        ASSERT_GE(std::count(sizes.begin(), sizes.end(), 28u), 3);
        ASSERT_GE(std::count(sizes.begin(), sizes.end(), 32u), 3);
    }

    void TearDown() override {
        for (const pid_t child : {m_pinger, m_shortPinger}) {
            if (child > 0) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
        }
        if (m_entered)
            EXPECT_EQ(setns(m_home, CLONE_NEWNET), 0) << strerror(errno);
        if (m_home >= 0)
            close(m_home);
    }

private:
    int m_home = -1;
    bool m_entered = false;
    pid_t m_pinger = -1;
    pid_t m_shortPinger = -1;
};

// A two-request probe of an address that never answers, with a 2 s time-out
// and the usual 200 ms pause: 4.4 s, whatever arrives meanwhile. With the
// wait started afresh by each foreign packet, it never ended while the noise
// went on.
TEST_F(NoisyNetwork, ProbeOfASilentAddressKeepsItsDeadline) {
    test::SoftwareLog log;
    PingStats stats{7, 7};
    const auto start = Clock::now();
    EXPECT_FALSE(Ping("127.0.0.1", 2, 200, 2000, &stats));
    const long took = millisecondsSince(start);
    EXPECT_EQ(stats.replies, 0);
    EXPECT_GE(took, 4000) << "each request waits out its time-out";
    EXPECT_LT(took, 5000);
    EXPECT_TRUE(log.messages().empty());
}

// An address that answers after 300 ms, while echo requests without payload
// arrive every 50 ms beside the usual noise: every request gets its reply,
// and the short packets cost one log line. While each packet too short to
// be a reply ended the wait, this probe counted 0 of 3.
TEST_F(NoisyNetwork, ShortPacketsDoNotEndTheWait) {
    addShortNoise();
    Responder responder(300ms);
    responder.answering = ipv4("127.0.0.2");
    test::SoftwareLog log;
    PingStats stats;
    const auto start = Clock::now();
    EXPECT_TRUE(Ping("127.0.0.2", 3, 200, 2000, &stats));
    const long took = millisecondsSince(start);
    EXPECT_EQ(stats.replies, 3);
    EXPECT_GE(stats.total, 3 * 300);
    EXPECT_LT(stats.total, 3 * 600);
    EXPECT_LT(took, 3 * (600 + 200));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].rfind("too few bytes,ip header length:", 0), 0u)
        << log.messages()[0];
}

// The hosts service run by hand as systemd runs it: one process per request
// (it ends when idle). The first run pins a.marvix.test to the address that
// answers; the second, with another address answering, replaces the pin.
// While the second run goes on, the hosts file holds the first run's pin at
// every moment, and the new one arrives in the same rewrite that takes the
// old one out.
TEST_F(NoisyNetwork, PinsOfTheLastRunStayWhileANewRunDecides) {
    Responder responder;
    TempDir dir;
    const std::string hosts = dir.file("hosts"), names = dir.file("names");
    const std::string shop = "127.0.0.1 localhost\n";
    writeFile(hosts, shop);
    // The lookup gives 0.0.0.0, which is no address to ping: the alternatives
    // decide at once, one of them silent for its two requests.
    writeFile(names, "0.0.0.0 a.marvix.test\n");
    const std::string reply = test::channelListReply(R"([
        {"domain":"a.marvix.test","ip":"127.0.0.2"},
        {"domain":"a.marvix.test","ip":"127.0.0.3"}])");
    test::HttpServer server([&](const test::HttpRequest&) {
        return test::HttpResponse{200, "application/json", reply};
    });
    writeFile(dir.file("service.ini"), "[Service]\nchannelService=" + server.url("") +
                                           "\nchannelKey=" + test::kTestKey +
                                           "\n[Network]\nhostsFile=" + hosts + "\n");
    const std::string socket = dir.file("hosts.sock");

    // One service process, asked once; returns the answer and how long it took.
    auto serviceRun = [&](const std::string& journal, std::optional<RunOutcome>& outcome) {
        std::vector<std::string> args = {
            MARVIX_NET_TOOL, "hosts-service", "--app-dir", dir.path(),    "--socket",
            socket,          "--names",       names,       "--idle-exit", "1"};
        const pid_t service = test::spawnWithJournal(args, journal, socket);
        EXPECT_GT(service, 0);
        const auto start = Clock::now();
        outcome = askHostsService(socket, 60s);
        const long took = millisecondsSince(start);
        int status = -1;
        EXPECT_EQ(waitpid(service, &status, 0), service);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(journal);
        unlink(socket.c_str());
        return took;
    };

    const std::string oldPin = pinnedHostsLine("127.0.0.2", "a.marvix.test");
    const std::string newPin = pinnedHostsLine("127.0.0.3", "a.marvix.test");
    std::optional<RunOutcome> outcome;
    responder.answering = ipv4("127.0.0.2");
    auto took = serviceRun(dir.file("journal-1"), outcome);
    EXPECT_EQ(outcome, RunOutcome::HostsWritten) << readFile(dir.file("journal-1"));
    ASSERT_EQ(readFile(hosts), shop + oldPin);
    // Two requests to the silent address with their 2 s time-outs and the
    // pauses, beside a quick fetch and a quick answer. While each foreign
    // packet restarted the wait, nothing but the run's own limit ended it.
    EXPECT_LT(took, 10000) << readFile(dir.file("journal-1"));

    // Every state of the file while the second run goes on.
    std::atomic<bool> watching{true};
    std::vector<std::string> without;
    int reads = 0;
    std::thread watcher([&] {
        while (watching) {
            const std::string now = readFile(hosts);
            ++reads;
            if (now != shop + oldPin && now != shop + newPin && without.size() < 5)
                without.push_back(now);
            std::this_thread::sleep_for(2ms);
        }
    });
    responder.answering = ipv4("127.0.0.3");
    took = serviceRun(dir.file("journal-2"), outcome);
    watching = false;
    watcher.join();
    EXPECT_EQ(outcome, RunOutcome::HostsWritten) << readFile(dir.file("journal-2"));
    EXPECT_LT(took, 10000) << readFile(dir.file("journal-2"));
    EXPECT_EQ(readFile(hosts), shop + newPin);
    EXPECT_GT(reads, 200);
    EXPECT_TRUE(without.empty()) << "a state of the hosts file without exactly one pin:\n"
                                 << without.front();
    EXPECT_NE(readFile(dir.file("journal-2")).find("run: written\n"), std::string::npos);
}

} // namespace
} // namespace marvix
