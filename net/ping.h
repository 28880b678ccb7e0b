// ICMP echo ("ping") of one IPv4 address: how many replies came and their
// summed round-trip time. Uses a raw ICMP socket when the process may open
// one, else the unprivileged ICMP datagram socket (net.ipv4.ping_group_range),
// with the same results.
//
// Blocking, and independent per call: calls may run in parallel on different
// threads. Every failure goes to the software log; see Ping below.
#pragma once

#include <cstdint>
#include <string>

namespace marvix {

struct PingStats {
    int replies = 0; // matching echo replies received
    int total = 0;   // sum of their round-trip times, milliseconds
};

// Sends `count` echo requests to `address` (dotted IPv4, exactly four
// decimal parts), one at a time. Each waits up to `timeoutMs` for its reply
// and is followed by a sleep of `pauseMs` (none when 0 or less). True when at
// least one reply came; `stats` (optional) receives the counters either way.
//
// Nothing is sent for an address that does not parse, nor for 0.0.0.0 and
// 255.255.255.255 ("无效IP地址"). A call blocks about count x (timeout +
// pause) at most, though every packet of someone else's restarts the wait.
bool Ping(const std::string& address, int count, int pauseMs, int timeoutMs,
          PingStats* stats = nullptr);

// The Internet checksum (RFC 1071) of `size` bytes, as stored in the packet.
uint16_t icmpChecksum(const uint8_t* data, size_t size);

} // namespace marvix
