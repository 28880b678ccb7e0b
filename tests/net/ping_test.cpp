#include "net/ping.h"
#include "tests/net/net_test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

using Bytes = std::vector<uint8_t>;

uint16_t get16(const Bytes& bytes, size_t at) {
    uint16_t value;
    memcpy(&value, bytes.data() + at, 2);
    return value;
}

uint32_t get32(const Bytes& bytes, size_t at) {
    uint32_t value;
    memcpy(&value, bytes.data() + at, 4);
    return value;
}

void put16(Bytes& bytes, size_t at, uint16_t value) {
    memcpy(bytes.data() + at, &value, 2);
}

uint32_t ipv4(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

const uint32_t kTarget = ipv4("10.0.0.1");
constexpr int kTimeoutMs = 2000, kPauseMs = 200;

// The network and the clock of one ping call, staged: every request sent is
// kept, and `onRequest` decides what arrives and when. Time moves only while
// Ping waits for a datagram or pauses, so the counters come out exact.
class StagedNetwork : public PingSystem {
public:
    bool raw = true;
    bool canOpen = true;
    bool receiveTimeoutSettable = true, sendTimeoutSettable = true;
    uint32_t now = 1000;
    // Request index -> the error its send fails with (EAGAIN: a time-out).
    std::map<int, int> sendErrors;
    // Fails the next receive with this error, once.
    int receiveError = 0;
    // Someone else's echo request reaches the socket at every multiple of
    // this many milliseconds of the clock (0: none) up to `foreignUntil`, as
    // on a raw socket while another process pings.
    int foreignEveryMs = 0;
    uint32_t foreignUntil = 0;
    // Its size on a raw socket: 32 bytes carry a request like ours, 28 an
    // echo request without payload.
    size_t foreignSize = 32;
    int foreignDelivered = 0;
    std::function<void(StagedNetwork&, int index, const Bytes& request)> onRequest;

    std::vector<Bytes> requests;
    int receiveTimeout = -1;
    std::vector<int> waits; // what Ping allowed each receive

    // `bytes` from `from` reach the socket `afterMs` from now.
    void arrive(Bytes bytes, uint32_t from, int afterMs) {
        m_arrivals.push_back({std::move(bytes), from, now + static_cast<uint32_t>(afterMs)});
    }

    std::unique_ptr<EchoSocket> openSocket() override;
    uint32_t tickCount() override { return now; }
    void sleep(int ms) override { now += static_cast<uint32_t>(ms); }

private:
    friend class StagedSocket;
    struct Arrival {
        Bytes bytes;
        uint32_t from;
        uint32_t at; // tick count, may wrap
    };
    std::vector<Arrival> m_arrivals;
};

class StagedSocket : public EchoSocket {
public:
    explicit StagedSocket(StagedNetwork& net) : m_net(net) {}
    bool raw() const override { return m_net.raw; }
    bool setReceiveTimeout(int ms) override {
        m_net.receiveTimeout = ms;
        return m_net.receiveTimeoutSettable;
    }
    bool setSendTimeout(int) override { return m_net.sendTimeoutSettable; }

    Result send(const uint8_t* data, size_t size, uint32_t to, int& error) override {
        EXPECT_EQ(to, kTarget);
        const int index = static_cast<int>(m_net.requests.size());
        m_net.requests.emplace_back(data, data + size);
        auto failure = m_net.sendErrors.find(index);
        if (failure != m_net.sendErrors.end()) {
            error = failure->second;
            return error == EAGAIN ? Result::TimedOut : Result::Failed;
        }
        if (m_net.onRequest)
            m_net.onRequest(m_net, index, m_net.requests.back());
        return Result::Done;
    }

    // The earliest datagram due within `waitMs`, else a time-out.
    Result receive(uint8_t* buffer, size_t size, int waitMs, size_t& got, uint32_t& from,
                   int& error) override {
        m_net.waits.push_back(waitMs);
        if (m_net.receiveError) {
            error = std::exchange(m_net.receiveError, 0);
            return Result::Failed;
        }
        if (m_net.foreignEveryMs > 0) {
            const uint32_t every = static_cast<uint32_t>(m_net.foreignEveryMs);
            const uint32_t next = (m_net.now / every + 1) * every;
            if (static_cast<int32_t>(next - m_net.now) <= waitMs &&
                static_cast<int32_t>(m_net.foreignUntil - next) >= 0 &&
                std::none_of(m_net.m_arrivals.begin(), m_net.m_arrivals.end(),
                             [&](const StagedNetwork::Arrival& a) {
                                 return static_cast<int32_t>(a.at - next) <= 0;
                             })) {
                // Another process's echo request to 10.0.0.1, as a raw
                // socket of this host sees it.
                Bytes request(m_net.foreignSize, 0);
                request[0] = 0x45;
                request[20] = 8;
                put16(request, 24, 0x4242);
                m_net.now = next;
                ++m_net.foreignDelivered;
                got = std::min(size, request.size());
                memcpy(buffer, request.data(), got);
                from = ipv4("10.0.0.7");
                return Result::Done;
            }
        }
        auto due = [&](const StagedNetwork::Arrival& a) {
            return static_cast<int32_t>(a.at - m_net.now);
        };
        auto next = m_net.m_arrivals.end();
        for (auto a = m_net.m_arrivals.begin(); a != m_net.m_arrivals.end(); ++a)
            if (next == m_net.m_arrivals.end() || due(*a) < due(*next))
                next = a;
        if (next == m_net.m_arrivals.end() || due(*next) > waitMs) {
            m_net.now += static_cast<uint32_t>(waitMs);
            return Result::TimedOut;
        }
        if (due(*next) > 0)
            m_net.now = next->at;
        got = std::min(size, next->bytes.size());
        if (got > 0) // an empty datagram has no bytes to copy from
            memcpy(buffer, next->bytes.data(), got);
        from = next->from;
        m_net.m_arrivals.erase(next);
        return Result::Done;
    }

private:
    StagedNetwork& m_net;
};

std::unique_ptr<EchoSocket> StagedNetwork::openSocket() {
    return canOpen ? std::make_unique<StagedSocket>(*this) : nullptr;
}

// The answer to `request` as a socket hands it over: on a raw socket after
// an IPv4 header of 20 bytes.
Bytes echoReply(const Bytes& request, bool withHeader = true) {
    Bytes reply;
    if (withHeader) {
        reply.assign(20, 0);
        reply[0] = 0x45;
    }
    reply.insert(reply.end(), request.begin(), request.end());
    reply[withHeader ? 20 : 0] = 0;
    return reply;
}

// Identifier and sequence number as Ping sets them: process and thread.
uint16_t ourIdentifier() {
    return static_cast<uint16_t>(getpid() & 0xFFFF);
}

uint16_t ourSequence() {
    return static_cast<uint16_t>(syscall(SYS_gettid) & 0xFFFF);
}

TEST(PingStaged, RequestsCarryTheCallsIdentityAndTheTickCount) {
    SoftwareLog log;
    StagedNetwork net;
    PingStats stats{7, 7};
    EXPECT_FALSE(Ping(net, "10.0.0.1", 3, kPauseMs, kTimeoutMs, &stats));
    EXPECT_EQ(stats.replies, 0);
    EXPECT_EQ(stats.total, 0);
    EXPECT_EQ(net.receiveTimeout, kTimeoutMs);
    ASSERT_EQ(net.requests.size(), 3u);
    for (size_t i = 0; i < net.requests.size(); ++i) {
        const Bytes& request = net.requests[i];
        ASSERT_EQ(request.size(), 12u);
        EXPECT_EQ(request[0], 8);
        EXPECT_EQ(request[1], 0);
        EXPECT_EQ(icmpChecksum(request.data(), request.size()), 0) << i;
        EXPECT_EQ(get16(request, 4), ourIdentifier());
        // The same for every request of the call.
        EXPECT_EQ(get16(request, 6), ourSequence());
        // Each request waits out its time-out and then pauses.
        EXPECT_EQ(get32(request, 8), 1000u + i * (kTimeoutMs + kPauseMs)) << i;
    }
    EXPECT_TRUE(log.messages().empty());
}

// How replies are counted and timed, and which packets are someone else's.
TEST(PingStaged, ReplyAccounting) {
    using Stage = std::function<void(StagedNetwork&, int, const Bytes&)>;
    struct Case {
        const char* name;
        int count;
        Stage stage;
        PingStats expected;
        bool raw = true;
        uint32_t start = 1000;
        std::vector<std::string> logged = {};
    };
    auto withId = [](Bytes reply, size_t header, uint16_t id, uint16_t seq) {
        put16(reply, header + 4, id);
        put16(reply, header + 6, seq);
        return reply;
    };
    const uint16_t id = ourIdentifier(), seq = ourSequence();
    // Each foreign packet comes 5 ms after the request, our reply after 30.
    auto foreignThenOurs = [](std::function<Bytes(const Bytes&)> foreign, uint32_t from) {
        return [=](StagedNetwork& net, int, const Bytes& request) {
            net.arrive(foreign(request), from, 5);
            net.arrive(echoReply(request), kTarget, 30);
        };
    };
    const Case cases[] = {
        {"a lost reply, then one after 30 ms",
         2,
         [](StagedNetwork& net, int i, const Bytes& request) {
             if (i == 1)
                 net.arrive(echoReply(request), kTarget, 30);
         },
         {1, 30}},
        {"a reply after its time-out counts for the next request",
         2,
         [](StagedNetwork& net, int i, const Bytes& request) {
             if (i == 0)
                 net.arrive(echoReply(request), kTarget, kTimeoutMs + 100);
         },
         // Taken when the second request's wait starts, 2200 ms after the first.
         {1, kTimeoutMs + kPauseMs}},
        {"a tick count that wrapped counts the reply but no time",
         1,
         [](StagedNetwork& net, int, const Bytes& request) {
             net.arrive(echoReply(request), kTarget, 32);
         },
         {1, 0},
         true,
         0xFFFFFFF0u},
        {"someone else's identifier is skipped",
         1,
         foreignThenOurs([&](const Bytes& r) { return withId(echoReply(r), 20, id ^ 0x8001, seq); },
                         kTarget),
         {1, 30}},
        {"another call's sequence number is skipped",
         1,
         foreignThenOurs([&](const Bytes& r) { return withId(echoReply(r), 20, id, seq ^ 0x8001); },
                         kTarget),
         {1, 30}},
        {"a reply from another address is skipped",
         1,
         foreignThenOurs([](const Bytes& r) { return echoReply(r); }, ipv4("10.0.0.9")),
         {1, 30}},
        {"an echo request seen on the way out is skipped",
         1,
         foreignThenOurs(
             [](const Bytes& r) {
                 Bytes request = echoReply(r);
                 request[20] = 8;
                 return request;
             },
             kTarget),
         {1, 30}},
        {"a foreign packet leaves the deadline where it was",
         1,
         [&](StagedNetwork& net, int, const Bytes& request) {
             net.arrive(withId(echoReply(request), 20, id, seq ^ 1), kTarget, 1500);
             net.arrive(echoReply(request), kTarget, 3000);
         },
         {0, 0}},
        {"a datagram socket's identifier is the kernel's",
         1,
         [&](StagedNetwork& net, int, const Bytes& request) {
             net.arrive(withId(echoReply(request, false), 0, id ^ 0x8001, seq), kTarget, 30);
         },
         {1, 30},
         false},
        // Packets that cannot be a reply of ours are skipped like foreign
        // ones, with one log line for the call.
        {"a truncated reply is skipped",
         1,
         foreignThenOurs(
             [](const Bytes& r) {
                 Bytes cut = echoReply(r);
                 cut.resize(28);
                 return cut;
             },
             kTarget),
         {1, 30},
         true,
         1000,
         {"too few bytes,ip header length:20"}},
        {"a bare IPv4 header is skipped",
         1,
         foreignThenOurs(
             [](const Bytes& r) {
                 Bytes header = echoReply(r);
                 header.resize(20);
                 return header;
             },
             kTarget),
         {1, 30},
         true,
         1000,
         {"too few bytes,ip header length:20"}},
        {"an empty datagram is skipped",
         1,
         foreignThenOurs([](const Bytes&) { return Bytes(); }, kTarget),
         {1, 30},
         true,
         1000,
         {"too few bytes,ip header length:0"}},
        {"a header longer than the packet is skipped",
         1,
         foreignThenOurs(
             [](const Bytes& r) {
                 Bytes reply = echoReply(r);
                 reply[0] = 0x4F;
                 return reply;
             },
             kTarget),
         {1, 30},
         true,
         1000,
         {"too few bytes,ip header length:60"}},
        {"a header length below 20 is skipped",
         1,
         foreignThenOurs(
             [](const Bytes& r) {
                 Bytes reply = echoReply(r);
                 reply[0] = 0x42;
                 return reply;
             },
             kTarget),
         {1, 30},
         true,
         1000,
         {"too few bytes,ip header length:8"}},
        {"a header that is not IPv4 is skipped",
         1,
         foreignThenOurs(
             [](const Bytes& r) {
                 Bytes reply = echoReply(r);
                 reply[0] = 0x65;
                 return reply;
             },
             kTarget),
         {1, 30},
         true,
         1000,
         {"too few bytes,ip header length:20"}},
        {"a short message on a datagram socket is skipped",
         1,
         [](StagedNetwork& net, int, const Bytes& request) {
             Bytes reply = echoReply(request, false);
             net.arrive(Bytes(reply.begin(), reply.begin() + 8), kTarget, 5);
             net.arrive(reply, kTarget, 30);
         },
         {1, 30},
         false,
         1000,
         {"too few bytes,ip header length:0"}},
        {"short packets log once a call",
         2,
         [](StagedNetwork& net, int, const Bytes& request) {
             for (int at : {5, 10, 15})
                 net.arrive(Bytes(20, 0x45), kTarget, at);
             net.arrive(echoReply(request), kTarget, 30);
         },
         {2, 60},
         true,
         1000,
         {"too few bytes,ip header length:20"}},
    };
    for (const Case& c : cases) {
        SoftwareLog log;
        StagedNetwork net;
        net.raw = c.raw;
        net.now = c.start;
        net.onRequest = c.stage;
        PingStats stats;
        EXPECT_EQ(Ping(net, "10.0.0.1", c.count, kPauseMs, kTimeoutMs, &stats),
                  c.expected.replies > 0)
            << c.name;
        EXPECT_EQ(stats.replies, c.expected.replies) << c.name;
        EXPECT_EQ(stats.total, c.expected.total) << c.name;
        EXPECT_EQ(log.messages(), c.logged) << c.name;
    }
}

// Another process pinging all the time: a raw socket hands over each of its
// requests, and none of them may move a request's deadline or end the wait.
// With the wait started afresh by every packet, a silent address kept a
// probe waiting for as long as the other process pinged; with the wait ended
// by every packet too short to be a reply, echo requests without payload
// every 50 ms made an address answering in 300 ms count as silent.
TEST(PingStaged, ForeignPacketsKeepEachDeadline) {
    struct Case {
        const char* name;
        int everyMs;
        size_t size;
        int replyAfterMs; // 0: the address never answers
        PingStats expected;
        uint32_t secondRequestAt, end;
        std::vector<std::string> logged = {};
    };
    const Case cases[] = {
        {"a silent address",
         100,
         32,
         0,
         {0, 0},
         1000 + kTimeoutMs + kPauseMs,
         1000 + 2 * (kTimeoutMs + kPauseMs)},
        {"replies after 1500 ms among the noise",
         100,
         32,
         1500,
         {2, 3000},
         1000 + 1500 + kPauseMs,
         1000 + 2 * (1500 + kPauseMs)},
        {"replies after 300 ms among short requests every 50 ms",
         50,
         28,
         300,
         {2, 600},
         1000 + 300 + kPauseMs,
         1000 + 2 * (300 + kPauseMs),
         {"too few bytes,ip header length:20"}},
        {"a silent address among short requests every 50 ms",
         50,
         28,
         0,
         {0, 0},
         1000 + kTimeoutMs + kPauseMs,
         1000 + 2 * (kTimeoutMs + kPauseMs),
         {"too few bytes,ip header length:20"}},
    };
    for (const Case& c : cases) {
        SoftwareLog log;
        StagedNetwork net;
        net.foreignEveryMs = c.everyMs;
        net.foreignSize = c.size;
        // A minute of noise: a wait it kept going ends after it, and fails
        // the checks below instead of hanging the test.
        net.foreignUntil = 1000 + 60000;
        if (c.replyAfterMs)
            net.onRequest = [&](StagedNetwork& n, int, const Bytes& request) {
                n.arrive(echoReply(request), kTarget, c.replyAfterMs);
            };
        PingStats stats;
        EXPECT_EQ(Ping(net, "10.0.0.1", 2, kPauseMs, kTimeoutMs, &stats), c.expected.replies > 0)
            << c.name;
        EXPECT_EQ(stats.replies, c.expected.replies) << c.name;
        EXPECT_EQ(stats.total, c.expected.total) << c.name;
        ASSERT_EQ(net.requests.size(), 2u) << c.name;
        EXPECT_EQ(get32(net.requests[1], 8), c.secondRequestAt) << c.name;
        EXPECT_EQ(net.now, c.end) << c.name;
        // The noise did reach the socket all along: one packet for every
        // period of waiting.
        EXPECT_GE(net.foreignDelivered,
                  static_cast<int>(c.end - 1000 - 2 * kPauseMs) / c.everyMs - 2)
            << c.name;
        EXPECT_EQ(log.messages(), c.logged) << c.name;
    }
}

TEST(PingStaged, Failures) {
    struct Case {
        const char* name;
        std::function<void(StagedNetwork&)> setup;
        std::vector<std::string> logged;
        size_t requests;
        uint32_t secondRequestAt; // 0: not checked
    };
    const Case cases[] = {
        {"no socket",
         [](StagedNetwork& net) { net.canOpen = false; },
         {"ping Ip时，创建socket失败 "},
         0,
         0},
        {"no receive time-out",
         [](StagedNetwork& net) { net.receiveTimeoutSettable = false; },
         {"ping Ip时，设置接受超时失败"},
         0,
         0},
        {"no send time-out",
         [](StagedNetwork& net) { net.sendTimeoutSettable = false; },
         {"ping Ip时，设置发送超时失败"},
         0,
         0},
        // Straight on to the next request: no wait, no pause.
        {"sending times out", [](StagedNetwork& net) { net.sendErrors[0] = EAGAIN; }, {}, 2, 1000},
        // The wait still runs.
        {"sending fails",
         [](StagedNetwork& net) { net.sendErrors[0] = ENETUNREACH; },
         {"send error code:" + std::to_string(ENETUNREACH) + "(when ping)"},
         2,
         1000 + kTimeoutMs + kPauseMs},
        // The wait for this request ends at once.
        {"receiving fails",
         [](StagedNetwork& net) { net.receiveError = ENOMEM; },
         {"recevie error code:" + std::to_string(ENOMEM) + "(when ping)"},
         2,
         1000 + kPauseMs},
    };
    for (const Case& c : cases) {
        SoftwareLog log;
        StagedNetwork net;
        c.setup(net);
        PingStats stats;
        EXPECT_FALSE(Ping(net, "10.0.0.1", 2, kPauseMs, kTimeoutMs, &stats)) << c.name;
        EXPECT_EQ(stats.replies, 0) << c.name;
        EXPECT_EQ(log.messages(), c.logged) << c.name;
        ASSERT_EQ(net.requests.size(), c.requests) << c.name;
        if (c.secondRequestAt) {
            EXPECT_EQ(get32(net.requests[1], 8), c.secondRequestAt) << c.name;
        }
    }
}

} // namespace
} // namespace marvix
