// The phone listener with real UDP datagrams on loopback, on a free port.
#include "callerid/phone_listener.h"
#include "common/unique_fd.h"
#include "mailbox/messages.h"
#include "tests/callerid/callerid_support.h"
#include "tests/support/host_recorder.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace marvix {
namespace {

using test::eventually;
using test::freeUdpPort;
using test::HostMessage;

// Sends one datagram from a system-chosen port to 127.0.0.1. A failed ASSERT leaves only this
// helper, so the calling test carries on.
void sendDatagram(uint16_t port, const std::string& bytes) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof(to)),
              static_cast<ssize_t>(bytes.size()));
}

// A child process named `name` that holds UDP port `port` until killed.
class PortHolder {
public:
    // Forks a child that binds the port and reports the outcome as one byte through a pipe. The
    // parent blocks on that byte, so bound() is settled once the constructor returns.
    PortHolder(const char* name, uint16_t port, int family, bool reuse) {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_NAME, name);
            int fd = socket(family, SOCK_DGRAM, 0);
            int ok = -1;
            int on = 1;
            if (reuse)
                setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            // V6ONLY keeps the IPv6 socket off the IPv4 side of the port, where it would clash
            // with an AF_INET holder.
            if (family == AF_INET6) {
                int only = 1;
                setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
                sockaddr_in6 a{};
                a.sin6_family = AF_INET6;
                a.sin6_port = htons(port);
                ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            } else {
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            }
            char c = ok == 0 ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            pause();
            _exit(0);
        }
        // With the parent's write end closed, a child that dies before writing makes read return
        // 0, and m_bound ends up false instead of the read blocking forever.
        close(ready[1]);
        char c = 0;
        m_bound = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~PortHolder() {
        if (m_pid > 0) {
            // The port is free only once the child is gone, so waitpid both reaps it and makes a
            // following bind possible.
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool bound() const { return m_bound; }

private:
    // Stays -1 when pipe or fork fails; the destructor's check matters because kill with -1 would
    // signal every process it is allowed to.
    pid_t m_pid = -1;
    bool m_bound = false;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

class PhoneListenerTest : public ::testing::Test {
protected:
    // Starts the listener and waits until its socket is bound.
    void startAndWait() {
        // start() can return before the socket is bound, and a datagram sent to an unbound port is
        // lost, so the port is polled until it has a holder.
        ASSERT_TRUE(listener.start());
        ASSERT_TRUE(eventually([&] { return !findPortHolders(port).empty(); }));
    }
    std::vector<HostMessage> calls() const {
        std::vector<HostMessage> out;
        for (const auto& m : host.messages()) {
            if (m.message == MSG_INCOMING_CALL)
                out.push_back(m);
        }
        return out;
    }
    // Sends datagrams until the ring's slot index has moved `count` times.
    void sendAndWait(const std::string& bytes) {
        // Read before sending, or a fast listener could move the index first and the wait would
        // never see a change.
        int32_t before = listener.ring().slotIndex();
        sendDatagram(port, bytes);
        ASSERT_TRUE(eventually([&] { return listener.ring().slotIndex() != before; }));
    }

    // Port, host and boxes come before the listener: its initializer uses them, and it is
    // destroyed before them.
    uint16_t port = freeUdpPort();
    test::HostRecorder host;
    test::MessageBoxRecorder boxes;
    PhoneListener listener{host, boxes, port};
};

TEST_F(PhoneListenerTest, DatagramsBecomeNumbersInTheMobileRing) {
    startAndWait();
    // Longer than a slot can keep. Of the 68 bytes read, "tel:+86" takes 7 and leaves 61 digits,
    // all of them kept; "tel:" takes 4 and leaves 64, of which 63 are expected.
    std::string longDigits(100, '9');
    struct Case {
        std::string datagram;
        std::string number;
    } cases[] = {
        {"tel:+8613800138000", "13800138000"},          {"tel:13800138000", "13800138000"},
        {"tel:010-6552 8899", "010-6552 8899"},      // stored as sent
        {"tel:" + longDigits, std::string(63, '9')}, // only 68 bytes are read
        {"tel:+86" + longDigits, std::string(61, '9')},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        sendAndWait(cases[i].datagram);
        ASSERT_TRUE(host.waitFor(i + 1));
        EXPECT_EQ(calls()[i], (HostMessage{MSG_INCOMING_CALL, i, 0, false}));
        EXPECT_EQ(listener.number(static_cast<int64_t>(i)), cases[i].number);
    }
    EXPECT_TRUE(boxes.texts().empty());
}

TEST_F(PhoneListenerTest, OtherDatagramsOnlyClearTheNextSlot) {
    startAndWait();
    // Numbers 100 to 107 fill slots 0 to 7, so the ring's next write goes back to slot 0, which
    // still holds 100.
    for (int i = 0; i < 8; ++i)
        sendAndWait("tel:" + std::to_string(100 + i));
    ASSERT_TRUE(host.waitFor(8));
    EXPECT_EQ(listener.number(0), "100");
    // The prefix match is case-sensitive. sendAndWait would time out here, since such a datagram
    // empties the slot without moving the index.
    sendDatagram(port, "TEL:123");
    ASSERT_TRUE(eventually([&] { return listener.number(0).empty(); }));
    EXPECT_EQ(listener.ring().slotIndex(), 0);
    sendAndWait("tel:200");
    ASSERT_TRUE(host.waitFor(9));
    EXPECT_EQ(calls()[8].wParam, 0u);
    EXPECT_EQ(listener.number(0), "200");
}

TEST_F(PhoneListenerTest, StopGatesMessagesButTheRingKeepsFilling) {
    startAndWait();
    sendAndWait("tel:111");
    ASSERT_TRUE(host.waitFor(1));
    listener.stop();
    EXPECT_FALSE(listener.enabled());
    // These two take slots 1 and 2 although reporting is off, so the call after the restart is
    // reported with slot 3.
    sendAndWait("tel:222");
    sendAndWait("tel:333");
    EXPECT_EQ(listener.number(1), "222");
    EXPECT_EQ(listener.number(2), "333");
    EXPECT_EQ(calls().size(), 1u);

    EXPECT_TRUE(listener.start());
    EXPECT_TRUE(listener.enabled());
    sendAndWait("tel:444");
    ASSERT_TRUE(host.waitFor(2));
    EXPECT_EQ(calls()[1], (HostMessage{MSG_INCOMING_CALL, 3, 0, false}));
    EXPECT_EQ(listener.number(3), "444");
}

TEST_F(PhoneListenerTest, SecondStartOnlyEnablesReporting) {
    startAndWait();
    listener.stop();
    EXPECT_TRUE(listener.start());
    EXPECT_TRUE(listener.start());
    EXPECT_TRUE(listener.listenerRunning());
    sendAndWait("tel:555");
    ASSERT_TRUE(host.waitFor(1));
    // A second listener thread would have failed to bind and said so.
    EXPECT_TRUE(boxes.texts().empty());
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(PhoneListenerTest, PortHeldElsewhereNamesEachHolderOnceAndNextStartRetries) {
    {
        // The longer name comes first, so a name that is part of another one
        // must still be listed; the two IPv6 holders share the port.
        PortHolder first("callholder2", port, AF_INET, false);
        PortHolder second("callholder", port, AF_INET6, true);
        PortHolder third("callholder", port, AF_INET6, true);
        ASSERT_TRUE(first.bound());
        ASSERT_TRUE(second.bound());
        ASSERT_TRUE(third.bound());

        // Three processes hold the port but two share a name, so two lines are expected; sorting
        // takes the order of holders out of the comparison.
        std::vector<std::string> names = lines(findPortHolders(port));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"callholder", "callholder2"}));

        // start() succeeds even though the port is taken; the failure shows up as a message box
        // and the end of the listener. Waiting for that end matters, as a start while it still
        // runs would launch no new one.
        ASSERT_TRUE(listener.start());
        ASSERT_TRUE(boxes.waitFor(1));
        ASSERT_TRUE(eventually([&] { return !listener.listenerRunning(); }));
        std::u16string text = boxes.texts()[0];
        const std::u16string head = u"请关闭以下应用后，再次启动手机捕捉功能\n\n";
        EXPECT_EQ(text.substr(0, head.size()), head);
        // The newlines on both sides rule out a match inside callholder2. The heading ends in a
        // newline, so the first name listed can match too.
        EXPECT_NE(text.find(u"\ncallholder\n"), std::u16string::npos);
        EXPECT_EQ(text.find(u"callholder\n"), text.rfind(u"callholder\n"));
        EXPECT_EQ(boxes.shown()[0].caption, MessageCaption::Prompt);
    }
    // The holders are gone: the next start binds and listens.
    startAndWait();
    sendAndWait("tel:666");
    ASSERT_TRUE(host.waitFor(1));
    EXPECT_EQ(boxes.texts().size(), 1u);
}

TEST(PhoneListenerPortCheck, FreePortHasNoHolders) {
    EXPECT_EQ(findPortHolders(freeUdpPort()), "");
    test::TempDir empty;
    EXPECT_EQ(findPortHolders(53526, empty.path()), "");
}

TEST(PhoneListenerSenders, OnlyTheShopNetworkIsHeard) {
    struct Case {
        const char* address;
        bool heard;
    } cases[] = {
        {"127.0.0.1", true},    {"10.1.2.3", true},     {"172.16.0.9", true},
        {"172.31.255.1", true}, {"192.168.1.20", true}, {"169.254.7.7", true},
        {"172.32.0.1", false},  {"8.8.8.8", false},     {"203.0.113.5", false},
    };
    for (const auto& c : cases) {
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, c.address, &a), 1);
        EXPECT_EQ(isLocalNetworkSender(ntohl(a.s_addr)), c.heard) << c.address;
    }
}

} // namespace
} // namespace marvix
