#include "net/ping.h"

#include "common/logging.h"
#include "common/unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace marvix {

namespace {

constexpr size_t kRequestSize = 12;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;

uint16_t low16(long value) {
    return static_cast<uint16_t>(value & 0xFFFF);
}

timeval toTimeval(int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

void logErrno(const char* format, int value) {
    char text[96];
    snprintf(text, sizeof text, format, value);
    writeSoftwareLogUtf8(text);
}

// The ICMP message in what a socket handed over, when it is long enough to
// be an echo reply of ours: on a raw socket after the IPv4 header, whose
// length the header gives (20 bytes at least), on a datagram socket at the
// start. Null otherwise; `headerLength` is the header's length as far as it
// could be read (0 when not at all).
const uint8_t* echoMessage(const uint8_t* data, size_t size, bool raw, size_t& headerLength) {
    headerLength = 0;
    if (raw) {
        if (size == 0)
            return nullptr;
        headerLength = static_cast<size_t>(data[0] & 0x0F) * 4;
        if ((data[0] >> 4) != 4 || headerLength < 20)
            return nullptr;
    }
    if (size < headerLength + kRequestSize)
        return nullptr;
    return data + headerLength;
}

class LinuxEchoSocket : public EchoSocket {
public:
    LinuxEchoSocket(UniqueFd fd, bool raw) : m_fd(std::move(fd)), m_raw(raw) {}

    bool raw() const override { return m_raw; }
    bool setReceiveTimeout(int ms) override { return setTimeout(SO_RCVTIMEO, ms); }
    bool setSendTimeout(int ms) override { return setTimeout(SO_SNDTIMEO, ms); }

    Result send(const uint8_t* data, size_t size, uint32_t to, int& error) override {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = to;
        for (;;) {
            if (::sendto(m_fd.get(), data, size, 0, reinterpret_cast<sockaddr*>(&address),
                         sizeof address) >= 0)
                return Result::Done;
            error = errno;
            if (error == EINTR)
                continue;
            return error == EAGAIN || error == EWOULDBLOCK ? Result::TimedOut : Result::Failed;
        }
    }

    Result receive(uint8_t* buffer, size_t size, int waitMs, size_t& got, uint32_t& from,
                   int& error) override {
        // poll() rather than the socket's receive time-out: that one starts
        // afresh with every call, and a signal would restart it as well.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return Result::TimedOut;
            pollfd p{m_fd.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0) {
                error = errno;
                if (error == EINTR)
                    continue;
                return Result::Failed;
            }
            if (ready == 0)
                return Result::TimedOut;
            sockaddr_in sender{};
            socklen_t length = sizeof sender;
            const ssize_t n = ::recvfrom(m_fd.get(), buffer, size, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&sender), &length);
            if (n >= 0) {
                got = static_cast<size_t>(n);
                from = length >= sizeof sender && sender.sin_family == AF_INET
                           ? sender.sin_addr.s_addr
                           : 0;
                return Result::Done;
            }
            error = errno;
            // Readable but nothing to take (a datagram with a bad checksum
            // is dropped only now): wait on for what is left.
            if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)
                continue;
            return Result::Failed;
        }
    }

private:
    bool setTimeout(int option, int ms) {
        const timeval tv = toTimeval(ms);
        return setsockopt(m_fd.get(), SOL_SOCKET, option, &tv, sizeof tv) == 0;
    }

    UniqueFd m_fd;
    const bool m_raw;
};

class LinuxPingSystem : public PingSystem {
public:
    std::unique_ptr<EchoSocket> openSocket() override {
        UniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
        if (fd)
            return std::make_unique<LinuxEchoSocket>(std::move(fd), true);
        fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
        if (fd)
            return std::make_unique<LinuxEchoSocket>(std::move(fd), false);
        return nullptr;
    }

    uint32_t tickCount() override {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                     static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
    }

    void sleep(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

} // namespace

uint16_t icmpChecksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < size; i += 2) {
        uint16_t word;
        memcpy(&word, data + i, 2);
        sum += word;
    }
    if (i < size)
        sum += data[i];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

PingSystem& linuxPingSystem() {
    static LinuxPingSystem system;
    return system;
}

bool Ping(const std::string& address, int count, int pauseMs, int timeoutMs, PingStats* stats) {
    return Ping(linuxPingSystem(), address, count, pauseMs, timeoutMs, stats);
}

bool Ping(PingSystem& system, const std::string& address, int count, int pauseMs, int timeoutMs,
          PingStats* stats) {
    PingStats counters;
    if (stats)
        *stats = counters;

    // Only the plain dotted form is taken: inet_addr() would also accept
    // "127.1" and anything after a blank, which then pins a domain to an
    // address nobody asked for.
    in_addr target{};
    if (inet_pton(AF_INET, address.c_str(), &target) != 1 || target.s_addr == INADDR_ANY ||
        target.s_addr == INADDR_BROADCAST) {
        writeSoftwareLog(u"无效IP地址");
        return false;
    }

    const std::unique_ptr<EchoSocket> sock = system.openSocket();
    if (!sock) {
        writeSoftwareLog(u"ping Ip时，创建socket失败 ");
        return false;
    }
    if (!sock->setReceiveTimeout(timeoutMs)) {
        writeSoftwareLog(u"ping Ip时，设置接受超时失败");
        return false;
    }
    if (!sock->setSendTimeout(timeoutMs)) {
        writeSoftwareLog(u"ping Ip时，设置发送超时失败");
        return false;
    }

    const uint16_t identifier = low16(static_cast<long>(getpid()));
    // Every request of one call carries the same sequence number, so a late
    // reply still counts for the next request of the same call; parallel
    // calls on other threads are told apart by it.
    const uint16_t sequence = low16(static_cast<long>(syscall(SYS_gettid)));

    bool loggedShort = false;
    for (int n = 0; n < count; ++n) {
        uint8_t request[kRequestSize] = {kEchoRequest, 0};
        memcpy(request + 4, &identifier, 2);
        memcpy(request + 6, &sequence, 2);
        const uint32_t sentAt = system.tickCount();
        memcpy(request + 8, &sentAt, 4);
        const uint16_t sum = icmpChecksum(request, sizeof request);
        memcpy(request + 2, &sum, 2);

        int error = 0;
        const EchoSocket::Result sent = sock->send(request, sizeof request, target.s_addr, error);
        // The request's deadline: what else arrives meanwhile (replies of
        // other calls, other processes' echoes) never moves it.
        const uint32_t deadline = system.tickCount() + static_cast<uint32_t>(timeoutMs);
        switch (sent) {
        case EchoSocket::Result::TimedOut:
            continue;
        case EchoSocket::Result::Failed:
            logErrno("send error code:%d(when ping)", error);
            break;
        case EchoSocket::Result::Done:
            break;
        }

        uint8_t buffer[1024];
        for (;;) {
            // Wrapping tick counts: the difference tells what is left.
            const int32_t left = static_cast<int32_t>(deadline - system.tickCount());
            if (timeoutMs <= 0 || left <= 0)
                break;
            size_t got = 0;
            uint32_t from = 0;
            const EchoSocket::Result received =
                sock->receive(buffer, sizeof buffer, left, got, from, error);
            if (received == EchoSocket::Result::TimedOut)
                break;
            if (received == EchoSocket::Result::Failed) {
                logErrno("recevie error code:%d(when ping)", error);
                break;
            }
            size_t headerLength = 0;
            const uint8_t* icmp = echoMessage(buffer, got, sock->raw(), headerLength);
            // Too short to be our reply, or with a broken IPv4 header: any
            // host that reaches this one can send such packets (an echo
            // request without payload is one), so they are skipped like
            // other foreign packets and the wait goes on to the deadline.
            // Ending it here let a stream of them make a live address look
            // dead. One log line a call at most, since a stream of them
            // must not fill the log either.
            if (!icmp) {
                if (!loggedShort)
                    logErrno("too few bytes,ip header length:%d", static_cast<int>(headerLength));
                loggedShort = true;
                continue;
            }
            uint16_t replyId, replySeq;
            uint32_t replySentAt;
            memcpy(&replyId, icmp + 4, 2);
            memcpy(&replySeq, icmp + 6, 2);
            memcpy(&replySentAt, icmp + 8, 4);
            // A raw socket sees every echo of the host, our own requests to a
            // local address included, and the kernel picks the identifier of
            // a datagram socket. A reply only counts when it comes from the
            // address asked, so no other host can answer for it.
            const bool ours = icmp[0] == kEchoReply && replySeq == sequence &&
                              (!sock->raw() || replyId == identifier) && from == target.s_addr;
            if (!ours)
                continue;
            ++counters.replies;
            const uint32_t now = system.tickCount();
            if (now > replySentAt)
                counters.total += static_cast<int>(now - replySentAt);
            break;
        }

        if (pauseMs > 0)
            system.sleep(pauseMs);
    }

    if (stats)
        *stats = counters;
    return counters.replies > 0;
}

} // namespace marvix
