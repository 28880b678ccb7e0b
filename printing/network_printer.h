// Network receipt printers: ESC/POS over a raw TCP connection (the port 9100
// "raw" or "JetDirect" service of Ethernet receipt printers). A network
// printer is named "tcp://HOST[:PORT]" wherever a printer device is named
// (the host's --printer switch, service.ini [Printing] device, the tools'
// --device); HOST may be a name, an IPv4 address or an IPv6 address in
// brackets ("tcp://[fd00::7]:9100").
//
// A job connects, writes all its copies and closes. What TCP can tell us is
// limited: a byte the printer's network stack has acknowledged has arrived in
// the printer, not necessarily on paper. So a job counts as written when
// every byte and the end of the job were acknowledged and the printer did
// not reset the connection while we waited for it to close; a reset, a close
// before every byte was taken, or no progress for the write time limit is a
// failed write.
//
// Called on the print thread (or by a tool); nothing here throws, nothing
// here logs.
#pragma once

#include "common/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marvix {

inline constexpr uint16_t kDefaultPrinterPort = 9100;

struct NetworkPrinterAddress {
    std::string host; // a name, or an address without brackets
    uint16_t port = kDefaultPrinterPort;
};

// Whether `device` names a network printer: it starts with "tcp://" in any
// letter case. Such a device is never opened as a path.
bool isNetworkPrinter(std::string_view device);

// The host and port of "tcp://HOST", "tcp://HOST:PORT", "tcp://[IPV6]" or
// "tcp://[IPV6]:PORT". Empty for anything else: no host, a port outside
// 1..65535, a path or any other text after the port.
std::optional<NetworkPrinterAddress> parseNetworkPrinter(std::string_view device);

// The time limits of network printing, from service.ini [Printing].
struct NetworkPrinterLimits {
    // networkConnectTimeoutMs: the name lookup and the connection of a job.
    std::chrono::milliseconds connect{3000};
    // networkWriteTimeoutMs: the longest the printer may go without taking a
    // byte before the job counts as failed (a printer out of paper with a
    // full buffer stops taking bytes; it usually prints them when paper comes).
    std::chrono::milliseconds write{30000};
    // networkCloseWaitMs: after every byte was acknowledged, how long to wait
    // for the printer to close its end (most do at once; a reset then means
    // it threw the job away).
    std::chrono::milliseconds closeWait{2000};
    // networkCheckTimeoutMs: the connection limit of the presence check.
    std::chrono::milliseconds checkConnect{1000};
    // networkCheckSeconds: how often the idle print thread checks presence.
    std::chrono::milliseconds checkEvery{10000};
};

// The limits above, each read afresh; a missing or non-positive value keeps
// its default.
NetworkPrinterLimits loadNetworkPrinterLimits();

// The outcome of a connection attempt.
struct NetworkConnection {
    UniqueFd fd;        // connected, non-blocking; invalid on failure
    int error = 0;      // errno value; a failed name lookup gives EHOSTUNREACH
    std::string reason; // the system's text for the failure (the lookup's own text)
    std::string peer;   // the address connected to, or tried last ("192.0.2.7:9100")
};

// Looks the host up and connects to its addresses in turn, all within
// `limit`. A refused connection fails at once (ECONNREFUSED); an address that
// does not answer fails when the limit is reached (ETIMEDOUT).
NetworkConnection connectNetworkPrinter(const NetworkPrinterAddress& address,
                                        std::chrono::milliseconds limit);

// Writes all of `bytes` to a connected socket. False with `error` set when
// the connection was reset (ECONNRESET), when the printer closed its end
// while bytes were left and took none of them for `closeWait` after that
// (EPIPE: a printer that hung up is not waited for up to `idleLimit`), or
// when the printer took no byte for `idleLimit` (ETIMEDOUT). Never raises
// SIGPIPE.
bool sendAllToPrinter(int fd, const std::string& bytes, std::chrono::milliseconds idleLimit,
                      std::chrono::milliseconds closeWait, int& error);

// Ends the job: says that no more bytes come (shutdown for writing) and waits
// until the printer has acknowledged every byte, then up to `limits.closeWait`
// for it to close its end. Bytes the printer sends meanwhile (status) are
// read and dropped. True when every byte was acknowledged and the printer
// neither reset the connection nor closed it early; false with `error`
// otherwise (ETIMEDOUT when it took nothing for `limits.write`).
bool finishNetworkJob(int fd, const NetworkPrinterLimits& limits, int& error);

} // namespace marvix
