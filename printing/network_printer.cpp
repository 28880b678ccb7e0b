/*
 * Carries a print job to a printer over TCP, under time limits of its own. A device name is parsed
 * into host and port, connectNetworkPrinter turns these into a connected socket, sendAllToPrinter
 * pushes the bytes, and finishNetworkJob ends the sending side and waits for the acknowledgement.
 * The calls belong in that order on one socket, and the last two rely on it being non-blocking.
 * Socket waits go through waitFor, which takes an absolute deadline. Failures come back as errno
 * values, and a name lookup shares a Lookup record with a thread of its own.
 */
#include "printing/network_printer.h"

#include "common/service_settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace marvix {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kScheme = "tcp://";

// Milliseconds until `deadline`, rounded up, so a wait never ends early.
int remainingMs(Clock::time_point deadline) {
    // Rounding down would turn the last 0.4 ms into 0, and callers would spin through poll until
    // the deadline passed; ceil gives 1.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : left > 3600 * 1000 ? 3600 * 1000 : int(left);
}

// Waits for `events` on `fd` until `deadline`; the poll revents, 0 on time-out.
int waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // The time left is worked out afresh on each round, so a signal that interrupts poll does
        // not lengthen the wait.
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, remainingMs(deadline));
        if (n > 0)
            return p.revents;
        if (n == 0)
            return 0;
        // A failed poll is reported as POLLERR, so that callers go on to their next socket call
        // and take the errno from there.
        if (errno != EINTR)
            return POLLERR;
    }
}

milliseconds limitSetting(const char* key, milliseconds fallback, long long unit = 1) {
    const std::string text = serviceSetting("Printing", key);
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // Trailing text ("30s"), zero and negative numbers give the fallback. The upper bound is one
    // day in the setting's own unit: 86400000 for milliseconds, 86400 when unit is 1000. It also
    // keeps value * unit from overflowing, and catches strtoll's saturated result for a number too
    // long to hold.
    if (text.empty() || *end || value <= 0 || value > 24LL * 3600 * 1000 / unit)
        return fallback;
    return milliseconds(value * unit);
}

// A name lookup that gives up at a deadline. getaddrinfo has no time limit
// of its own, so it runs on a thread of its own; one that outlives its
// caller frees its result itself.
struct Lookup {
    // Guards the fields below. Whoever takes it first at the deadline decides who frees the
    // result: the caller once `finished` is set, the thread once `abandoned` is.
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    int status = 0;
    addrinfo* result = nullptr;
};

struct AddrInfoFree {
    void operator()(addrinfo* a) const {
        if (a)
            ::freeaddrinfo(a);
    }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

AddrList lookUp(const NetworkPrinterAddress& address, Clock::time_point deadline, int& status) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The first try accepts only a literal address, which needs no name server and so cannot hang.
    // EAI_NONAME then means that the host is a name; any other status is final.
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    const std::string port = std::to_string(address.port);
    addrinfo* found = nullptr;
    status = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
    if (status != EAI_NONAME)
        return AddrList(found);

    // Shared ownership, because either side may be the last to use the record: the caller may give
    // up while the thread is still inside getaddrinfo.
    auto lookup = std::make_shared<Lookup>();
    hints.ai_flags = AI_NUMERICSERV;
    try {
        // Everything is captured by value. The thread is detached and can outlive both this call
        // and the caller's address.
        std::thread([lookup, hints, host = address.host, port] {
            addrinfo* result = nullptr;
            const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
            std::lock_guard<std::mutex> guard(lookup->lock);
            if (lookup->abandoned) {
                if (result)
                    ::freeaddrinfo(result);
            } else {
                lookup->status = rc;
                lookup->result = result;
            }
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread could be started. The deadline has normally not passed yet, so
        // connectNetworkPrinter reports a failed lookup and not one that timed out.
        status = EAI_AGAIN;
        return nullptr;
    }
    std::unique_lock<std::mutex> guard(lookup->lock);
    // The predicate covers a thread that finished before the wait began, as well as spurious
    // wake-ups. The lock is held again on return, so the thread cannot store a result between the
    // time-out and the setting of `abandoned`.
    if (!lookup->done.wait_until(guard, deadline, [&] { return lookup->finished; })) {
        lookup->abandoned = true;
        status = EAI_AGAIN;
        return nullptr;
    }
    status = lookup->status;
    return AddrList(lookup->result);
}

std::string addressText(const sockaddr* sa) {
    char text[INET6_ADDRSTRLEN] = "";
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        // The brackets keep the port apart from the colons of the address, in the same form that
        // parseNetworkPrinter reads.
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "?";
}

// One connection attempt to one address, until `deadline`.
UniqueFd connectOne(const addrinfo* a, Clock::time_point deadline, int& error) {
    UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
        error = errno;
        return {};
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
        // A non-blocking connect normally answers EINPROGRESS. After EINTR the attempt also goes
        // on in the background, so both cases wait for the socket to become writable; calling
        // connect again would be wrong.
        if (errno != EINPROGRESS && errno != EINTR) {
            error = errno;
            return {};
        }
        const int revents = waitFor(fd.get(), POLLOUT, deadline);
        if (revents == 0) {
            error = ETIMEDOUT;
            return {};
        }
        int soError = 0;
        socklen_t length = sizeof soError;
        // Writable only means that the attempt is over. SO_ERROR tells how it ended: 0 for
        // connected, or for example ECONNREFUSED.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &length) != 0)
            soError = errno;
        if (soError != 0) {
            error = soError;
            return {};
        }
    }
    // Receipts are written in a few large pieces; small ones (the status
    // requests) should leave at once.
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    error = 0;
    return fd;
}

// Bytes written but not yet acknowledged by the printer (the end of the job
// counts as one); -1 when the system cannot tell.
int unacknowledged(int fd) {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

} // namespace

bool isNetworkPrinter(std::string_view device) {
    if (device.size() < kScheme.size())
        return false;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        char c = device[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != kScheme[i])
            return false;
    }
    return true;
}

std::optional<NetworkPrinterAddress> parseNetworkPrinter(std::string_view device) {
    if (!isNetworkPrinter(device))
        return std::nullopt;
    std::string_view rest = device.substr(kScheme.size());
    NetworkPrinterAddress address;
    std::string_view portText;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        // No closing bracket, or nothing between the two ("[]").
        if (close == std::string_view::npos || close == 1)
            return std::nullopt;
        address.host = std::string(rest.substr(1, close - 1));
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            portText = rest.substr(1);
            if (portText.empty())
                return std::nullopt;
        }
        // inet_pton reads up to the first NUL: a host with one inside would be
        // checked as one address and carried as other text.
        in6_addr probe{};
        if (address.host.find('\0') != std::string::npos ||
            ::inet_pton(AF_INET6, address.host.c_str(), &probe) != 1)
            return std::nullopt;
    } else {
        // The first colon ends the host, so an IPv6 address without brackets is refused: "fd00::7"
        // splits into host "fd00" and port text ":7", which fails the digit check below.
        const size_t colon = rest.find(':');
        address.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty())
                return std::nullopt;
        }
        if (address.host.empty())
            return std::nullopt;
        for (char c : address.host) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
            if (!allowed)
                return std::nullopt;
        }
    }
    if (!portText.empty()) {
        // Five digits reach 99999 at most, so the sum below cannot overflow before the range
        // check. Leading zeros count as digits: "09100" is 9100, "009100" is refused.
        if (portText.size() > 5)
            return std::nullopt;
        unsigned value = 0;
        for (char c : portText) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + unsigned(c - '0');
        }
        if (value < 1 || value > 65535)
            return std::nullopt;
        address.port = uint16_t(value);
    }
    return address;
}

NetworkPrinterLimits loadNetworkPrinterLimits() {
    NetworkPrinterLimits limits;
    // Each field still holds its default when it is passed as the fallback, so a bad setting
    // leaves that one limit as it was.
    limits.connect = limitSetting("networkConnectTimeoutMs", limits.connect);
    limits.write = limitSetting("networkWriteTimeoutMs", limits.write);
    limits.closeWait = limitSetting("networkCloseWaitMs", limits.closeWait);
    limits.checkConnect = limitSetting("networkCheckTimeoutMs", limits.checkConnect);
    // This setting is in seconds, hence the unit: "10" becomes 10000 ms.
    limits.checkEvery = limitSetting("networkCheckSeconds", limits.checkEvery, 1000);
    return limits;
}

NetworkConnection connectNetworkPrinter(const NetworkPrinterAddress& address, milliseconds limit) {
    NetworkConnection out;
    // One deadline covers the lookup and all addresses together. A first address that never
    // answers can use it up and leave nothing for the next.
    const Clock::time_point deadline = Clock::now() + limit;
    int status = 0;
    AddrList list = lookUp(address, deadline, status);
    if (!list) {
        out.error = EHOSTUNREACH;
        out.reason = status == EAI_AGAIN && Clock::now() >= deadline
                         ? "name lookup timed out"
                         : std::string("name lookup failed: ") +
                               (status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status));
        out.peer = address.host + ":" + std::to_string(address.port);
        return out;
    }
    out.error = ETIMEDOUT;
    for (const addrinfo* a = list.get(); a; a = a->ai_next) {
        // Set before the attempt, so that after a failure it names the address tried last.
        out.peer = addressText(a->ai_addr);
        out.fd = connectOne(a, deadline, out.error);
        if (out.fd)
            return out;
        // Once the time is gone the remaining addresses are not tried, and the time-out replaces
        // whatever error the last attempt gave.
        if (Clock::now() >= deadline) {
            out.error = ETIMEDOUT;
            break;
        }
    }
    out.reason = std::generic_category().message(out.error);
    return out;
}

bool sendAllToPrinter(int fd, const std::string& bytes, milliseconds idleLimit,
                      milliseconds closeWait, int& error) {
    error = 0;
    size_t done = 0;
    // Set once the printer has closed its end: from then on it gets
    // `closeWait` to take the rest, not the whole idle limit.
    Clock::time_point hungUpBy = Clock::time_point::max();
    // Sends until the socket's buffer is full, then waits for room. The idle limit starts anew at
    // each full buffer, so a slow printer that keeps taking bytes may need far longer than
    // `idleLimit` for the whole job.
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The printer's buffer is full; it takes more as it prints. Its
            // close, or bytes it sends (status), may come meanwhile.
            const Clock::time_point idleBy = Clock::now() + idleLimit;
            for (;;) {
                const bool hungUp = hungUpBy != Clock::time_point::max();
                // After the printer's close, POLLIN and POLLRDHUP stay set and would end each poll
                // at once, so from then on only room to send is asked for.
                const short events = hungUp ? POLLOUT : short(POLLOUT | POLLIN | POLLRDHUP);
                // The earlier limit wins. With 30 s idle and 2 s close wait, a close 5 s into the
                // wait ends it at 7 s with EPIPE; a close at 29 s still ends it at 30 s with
                // ETIMEDOUT.
                const int revents = waitFor(fd, events, std::min(idleBy, hungUpBy));
                if (revents & (POLLOUT | POLLERR))
                    break;
                if (revents == 0) {
                    error = hungUp && Clock::now() >= hungUpBy ? EPIPE : ETIMEDOUT;
                    return false;
                }
                char sink[512];
                // Status bytes are taken out and dropped, or POLLIN would stay set and the loop
                // would spin. They do not move idleBy: only bytes the printer takes count as
                // progress.
                const ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
                if (got == 0 || (revents & (POLLRDHUP | POLLHUP)))
                    hungUpBy = std::min(hungUpBy, Clock::now() + closeWait);
                else if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    break; // the send says what went wrong
            }
            continue;
        }
        // A send that returns 0 leaves no errno to report, so EIO stands in.
        error = n < 0 ? errno : EIO;
        return false;
    }
    return true;
}

bool finishNetworkJob(int fd, const NetworkPrinterLimits& limits, int& error) {
    error = 0;
    // The end of the job queues behind the data still unsent. ENOTCONN here means that the
    // connection is already gone, which callers see as a reset.
    if (::shutdown(fd, SHUT_WR) != 0) {
        error = errno == ENOTCONN ? ECONNRESET : errno;
        return false;
    }
    // Works in two stages: while `waiting` is not 0 the send queue is watched under limits.write,
    // and once it is 0 the wait for the printer's close runs until closeBy.
    int waiting = unacknowledged(fd);
    Clock::time_point lastProgress = Clock::now();
    Clock::time_point closeBy = Clock::time_point::max();
    char sink[512];
    for (;;) {
        const Clock::time_point now = Clock::now();
        // Set once, when the queue is first seen empty, so status bytes arriving later cannot
        // extend the wait.
        if (waiting == 0 && closeBy == Clock::time_point::max())
            closeBy = now + limits.closeWait;
        // While bytes are outstanding, look at the send queue now and then;
        // afterwards only the printer's close or reset can come.
        const Clock::time_point until =
            waiting != 0 ? std::min(now + milliseconds(20), lastProgress + limits.write) : closeBy;
        const int revents = waitFor(fd, POLLIN, until);
        if (revents != 0) {
            // Also reached on POLLERR and POLLHUP, where recv gives the cause. With no
            // MSG_DONTWAIT, it depends on the socket being non-blocking.
            const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            if (n == 0) {
                // The printer closed its end: fine once it has everything.
                if (unacknowledged(fd) == 0)
                    return true;
                error = EPIPE;
                return false;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                error = errno;
                return false;
            }
        }
        const int now_waiting = unacknowledged(fd);
        if (now_waiting < 0) {
            // Without the count only the close can tell; wait for it.
            waiting = 0;
        } else if (now_waiting < waiting || (waiting < 0 && now_waiting >= 0)) {
            // Each drop in the count restarts the write limit: going from 4000 to 1500 bytes gives
            // the printer the full time again for the remaining 1500.
            waiting = now_waiting;
            lastProgress = Clock::now();
        }
        if (waiting > 0 && Clock::now() >= lastProgress + limits.write) {
            error = ETIMEDOUT;
            return false;
        }
        // A printer that has everything and merely keeps the connection open counts as a success.
        if (waiting == 0 && Clock::now() >= closeBy)
            return true;
    }
}

} // namespace marvix
