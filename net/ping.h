// ICMP echo ("ping") of one IPv4 address: how many replies came and their
// summed round-trip time. Uses a raw ICMP socket when the process may open
// one, else the unprivileged ICMP datagram socket (net.ipv4.ping_group_range),
// with the same results.
//
// Blocking, and independent per call: calls may run in parallel on different
// threads. Every failure goes to the software log; see Ping below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace marvix {

struct PingStats {
    int replies = 0; // matching echo replies received
    int total = 0;   // sum of their round-trip times, milliseconds
};

// One ICMP echo socket, used by one call of Ping on its thread.
class EchoSocket {
public:
    virtual ~EchoSocket() = default;

    enum class Result { Done, TimedOut, Failed };

    // True for a raw socket: it hands over every ICMP message of the host,
    // each with its IPv4 header. A datagram socket hands over only the
    // replies to itself, without header, and the kernel sets the identifier
    // of what it sends.
    virtual bool raw() const = 0;
    virtual bool setReceiveTimeout(int ms) = 0;
    virtual bool setSendTimeout(int ms) = 0;
    // Sends `size` bytes to the IPv4 address `to` (network byte order).
    // Failed leaves the system's error number in `error`.
    virtual Result send(const uint8_t* data, size_t size, uint32_t to, int& error) = 0;
    // Waits up to `waitMs` (more than 0) for one datagram; TimedOut when none
    // came by then. Done sets `got` and `from` (the sender's IPv4 address,
    // network byte order; 0 when it is not an IPv4 sender); Failed leaves the
    // error number in `error`.
    virtual Result receive(uint8_t* buffer, size_t size, int waitMs, size_t& got, uint32_t& from,
                           int& error) = 0;
};

// What Ping needs of the system besides its own process and thread ids: the
// socket, the clock and a pause. Tests stage replies, losses and the time
// through it.
class PingSystem {
public:
    virtual ~PingSystem() = default;
    // A new echo socket; null when the process may open none.
    virtual std::unique_ptr<EchoSocket> openSocket() = 0;
    // Milliseconds since boot, wrapping at 32 bits: the tick count a request
    // carries and a reply is timed against.
    virtual uint32_t tickCount() = 0;
    virtual void sleep(int ms) = 0;
};

// The machine's own: a raw ICMP socket when permitted, else a datagram one;
// CLOCK_MONOTONIC; sleeping the calling thread. Usable from any thread.
PingSystem& linuxPingSystem();

// Sends `count` echo requests to `address` (dotted IPv4, exactly four
// decimal parts), one at a time. Each waits for its reply until `timeoutMs`
// after it was sent (not at all when 0 or less) and is followed by a sleep of
// `pauseMs` (none when 0 or less). True when at least one reply came; `stats`
// (optional) receives the counters either way.
//
// A reply counts when it is an echo reply from `address` carrying this
// process's identifier (checked on a raw socket only) and this call's
// sequence number, which is the same for every request of the call. Every
// other packet, whether foreign, too short to be a reply ("too few bytes" in
// the software log, once a call) or with a broken IPv4 header, is skipped
// and the request waits on until its deadline. A reply that comes after its
// request's time-out counts for the next request. A reply whose tick count
// is not below the clock's (the clock wrapped) counts without adding to the
// total.
//
// Nothing is sent for an address that does not parse, nor for 0.0.0.0 and
// 255.255.255.255 ("无效IP地址"). A call blocks about count x (timeout +
// pause) at most, whatever else the socket receives meanwhile: a raw socket
// hands over every ICMP message of the host, and other processes' echoes
// (one a second from a monitoring tool is enough) must not keep a probe of a
// silent address waiting.
bool Ping(const std::string& address, int count, int pauseMs, int timeoutMs,
          PingStats* stats = nullptr);
// The same on the given system.
bool Ping(PingSystem& system, const std::string& address, int count, int pauseMs, int timeoutMs,
          PingStats* stats = nullptr);

// The Internet checksum (RFC 1071) of `size` bytes, as stored in the packet.
uint16_t icmpChecksum(const uint8_t* data, size_t size);

} // namespace marvix
