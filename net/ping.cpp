#include "net/ping.h"

#include "common/logging.h"
#include "common/unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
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

// Milliseconds since boot, wrapping at 32 bits like the tick count the echo
// request carries.
uint32_t tickCount() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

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

// One open ICMP socket and how its datagrams look.
struct EchoSocket {
    UniqueFd fd;
    // A raw socket hands over every ICMP message of the host with its IP
    // header; a datagram socket only the replies to itself, without header,
    // and the kernel sets the identifier.
    bool raw = false;
};

EchoSocket openEchoSocket() {
    EchoSocket s;
    s.fd.reset(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (s.fd) {
        s.raw = true;
        return s;
    }
    s.fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
    return s;
}

bool sameAddress(const sockaddr_in& from, socklen_t len, in_addr_t target) {
    return len >= sizeof(sockaddr_in) && from.sin_family == AF_INET &&
           from.sin_addr.s_addr == target;
}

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

bool Ping(const std::string& address, int count, int pauseMs, int timeoutMs, PingStats* stats) {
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

    EchoSocket sock = openEchoSocket();
    if (!sock.fd) {
        writeSoftwareLog(u"ping Ip时，创建socket失败 ");
        return false;
    }
    const timeval tv = toTimeval(timeoutMs);
    if (setsockopt(sock.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        writeSoftwareLog(u"ping Ip时，设置接受超时失败");
        return false;
    }
    if (setsockopt(sock.fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        writeSoftwareLog(u"ping Ip时，设置发送超时失败");
        return false;
    }

    const uint16_t identifier = low16(static_cast<long>(getpid()));
    // Every request of one call carries the same sequence number, so a late
    // reply still counts for the next request of the same call; parallel
    // calls on other threads are told apart by it.
    const uint16_t sequence = low16(static_cast<long>(syscall(SYS_gettid)));

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = target;

    for (int n = 0; n < count; ++n) {
        uint8_t request[kRequestSize] = {kEchoRequest, 0};
        memcpy(request + 4, &identifier, 2);
        memcpy(request + 6, &sequence, 2);
        const uint32_t sentAt = tickCount();
        memcpy(request + 8, &sentAt, 4);
        const uint16_t sum = icmpChecksum(request, sizeof request);
        memcpy(request + 2, &sum, 2);

        if (::sendto(sock.fd.get(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to) < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK)
                continue;
            logErrno("send error code:%d(when ping)", error);
        }

        uint8_t buffer[1024];
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t got = ::recvfrom(sock.fd.get(), buffer, sizeof buffer, 0,
                                           reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (got < 0) {
                const int error = errno;
                if (error == EINTR)
                    continue;
                if (error != EAGAIN && error != EWOULDBLOCK)
                    logErrno("recevie error code:%d(when ping)", error);
                break;
            }
            size_t headerLength = 0;
            if (sock.raw) {
                if (got <= 20)
                    break;
                headerLength = static_cast<size_t>(buffer[0] & 0x0F) * 4;
            }
            if (static_cast<size_t>(got) < headerLength + kRequestSize) {
                logErrno("too few bytes,ip header length:%d", static_cast<int>(headerLength));
                break;
            }
            const uint8_t* icmp = buffer + headerLength;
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
                              (!sock.raw || replyId == identifier) &&
                              sameAddress(from, fromLen, target.s_addr);
            if (!ours)
                continue;
            ++counters.replies;
            const uint32_t now = tickCount();
            if (now > replySentAt)
                counters.total += static_cast<int>(now - replySentAt);
            break;
        }

        if (pauseMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }

    if (stats)
        *stats = counters;
    return counters.replies > 0;
}

} // namespace marvix
