// Whether the fixed network printer answered lately, for the page's
// hasUSBPrinterConnected. That question is answered in the web process and
// must never wait for the network, so the web process never connects: the
// host's print thread keeps the answer in a small file beside the host
// mailbox (in the user's private runtime folder) and the web process reads
// it.
//
// The print thread renews it with every job it connects for, and, while it
// waits for jobs, with a short connection check every networkCheckSeconds
// (service.ini [Printing], default 10; networkCheckTimeoutMs, default 1000,
// bounds the check). An answer older than kPresenceStaleAfter, or none at
// all (no host running), counts as "no printer".
//
// Publishing is for one thread (the print thread); reading is thread-safe and
// may run in any process of the user. Nothing here throws.
#pragma once

#include "printing/network_printer.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace marvix {

// Beyond this age the host is taken to be gone or stuck. Well above the
// check interval and a slow job (the write limit), so a busy printer is not
// reported missing between two renewals.
inline constexpr std::chrono::milliseconds kPresenceStaleAfter{90000};

struct PrinterPresence {
    std::string device;      // the printer it is about ("tcp://...")
    bool present = false;    // the last connection succeeded
    int64_t checkedAtMs = 0; // when, in milliseconds since the epoch
};

// The file beside the mailbox at `mailbox`: mailbox + ".printer" (empty for
// an empty mailbox path). printerPresencePath() is the one of mailboxPath().
std::string printerPresencePathFor(const std::string& mailbox);
std::string printerPresencePath();

// Replaces the file at `path` in one step (a temporary file renamed over it),
// so a reader never sees half of it. False when it cannot be written.
bool publishPrinterPresence(const std::string& path, const PrinterPresence& presence);
// The published state; empty when there is none or it cannot be read.
std::optional<PrinterPresence> readPrinterPresence(const std::string& path);

// The page's answer for network printer `device`: the published state is
// about this device, says present, and is at most `staleAfter` old at `nowMs`.
bool networkPrinterPresent(const std::string& path, const std::string& device, int64_t nowMs,
                           std::chrono::milliseconds staleAfter = kPresenceStaleAfter);

// Milliseconds since the epoch, now.
int64_t wallClockMs();

// The print thread's side: keeps the state of one network printer current.
class PresenceKeeper {
public:
    // `device` is the fixed printer; the keeper does nothing for a device
    // that is not a network printer, or when `path` is empty.
    PresenceKeeper(std::string device, std::string path);
    bool active() const { return m_active; }
    // How long the thread may wait for a job before the next check is due.
    std::chrono::milliseconds untilNextCheck(const NetworkPrinterLimits& limits) const;
    // A short connection attempt (limits.checkConnect) and its publication.
    void check(const NetworkPrinterLimits& limits);
    // What a job's connection found.
    void record(bool reached);
    // Removes the file (the client is closing).
    void withdraw();

private:
    std::string m_device;
    std::string m_path;
    bool m_active = false;
    std::chrono::steady_clock::time_point m_lastCheck{};
};

} // namespace marvix
