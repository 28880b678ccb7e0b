#include "net/ping.h"
#include "tests/net/net_test_support.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace marvix {
namespace {

using test::echoSocketsAvailable;

using test::SoftwareLog;

TEST(IcmpChecksum, MatchesTheRfc1071ExampleAndVerifiesToZero) {
    const uint8_t example[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    const uint16_t sum = icmpChecksum(example, sizeof example);
    uint8_t stored[2];
    memcpy(stored, &sum, 2);
    EXPECT_EQ(stored[0], 0x22);
    EXPECT_EQ(stored[1], 0x0d);

    // An odd trailing byte counts as it is; the sum over a message that
    // carries its own checksum is 0.
    uint8_t message[13] = {8, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 1, 2, 3, 4, 5};
    const uint16_t own = icmpChecksum(message, sizeof message);
    memcpy(message + 2, &own, 2);
    EXPECT_EQ(icmpChecksum(message, sizeof message), 0);
}

TEST(Ping, LoopbackAnswersEveryRequest) {
    if (!echoSocketsAvailable())
        GTEST_SKIP() << "no ICMP socket may be opened here";
    SoftwareLog log;
    PingStats stats;
    EXPECT_TRUE(Ping("127.0.0.1", 2, 0, 2000, &stats));
    EXPECT_EQ(stats.replies, 2);
    EXPECT_GE(stats.total, 0);
    EXPECT_TRUE(Ping("127.0.0.3", 1, 50, 2000, &stats));
    EXPECT_EQ(stats.replies, 1);
    EXPECT_TRUE(log.messages().empty());
}

// Every raw socket of the process sees every reply: parallel calls must
// count only their own.
TEST(Ping, ParallelCallsCountOnlyTheirOwnReplies) {
    if (!echoSocketsAvailable())
        GTEST_SKIP() << "no ICMP socket may be opened here";
    SoftwareLog log;
    constexpr int kThreads = 4, kCount = 3;
    PingStats stats[kThreads];
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(
            [&, i] { Ping("127.0.0." + std::to_string(1 + i % 2), kCount, 20, 2000, &stats[i]); });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(stats[i].replies, kCount) << i;
}

// An echo request of this process seen on the loopback within `ms`.
bool sawOurEchoRequest(int sniffer, int ms) {
    const uint16_t ours = static_cast<uint16_t>(getpid() & 0xFFFF);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{sniffer, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        uint8_t buffer[1500];
        const ssize_t n = recv(sniffer, buffer, sizeof buffer, 0);
        if (n < 20)
            continue;
        const size_t header = (buffer[0] & 0x0F) * 4u;
        uint16_t id;
        if (static_cast<size_t>(n) < header + 8)
            continue;
        memcpy(&id, buffer + header + 4, 2);
        if (buffer[header] == 8 && id == ours)
            return true;
    }
    return false;
}

TEST(Ping, RejectsWhatIsNotAPlainAddressWithoutSending) {
    SoftwareLog log;
    const int sniffer = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    const char* const rejected[] = {
        "0.0.0.0", "255.255.255.255", "localhost", "127.1", "127.0.0.1 10.0.0.1", "", "1.2.3.256"};
    for (const char* address : rejected) {
        PingStats stats{7, 7};
        EXPECT_FALSE(Ping(address, 2, 0, 500, &stats)) << address;
        EXPECT_EQ(stats.replies, 0);
        EXPECT_EQ(stats.total, 0);
    }
    EXPECT_EQ(log.messages(), std::vector<std::string>(std::size(rejected), "无效IP地址"));
    if (sniffer >= 0) {
        // The sniffer itself works: a real request is seen.
        EXPECT_FALSE(sawOurEchoRequest(sniffer, 300));
        Ping("127.0.0.1", 1, 0, 500);
        EXPECT_TRUE(sawOurEchoRequest(sniffer, 2000));
        close(sniffer);
    }
}

} // namespace
} // namespace marvix
