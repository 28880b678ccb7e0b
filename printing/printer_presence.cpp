/*
 * Passes the outcome of the latest connection to a network printer between processes as a
 * three-line text file. PresenceKeeper stamps each attempt, its own or a job's, with wall-clock
 * time and swaps the record in by rename. The reading side parses strictly and then compares
 * device, flag and age, so a missing or malformed file ends as "not present". The interval between
 * checks runs on the steady clock instead, which a change of the system time does not move.
 */
#include "printing/printer_presence.h"

#include "mailbox/mailbox_protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix {

namespace {

// The whole state is one short text: "device\npresent\ncheckedAtMs\n".
constexpr size_t kMaxFileSize = 4096;

} // namespace

std::string printerPresencePathFor(const std::string& mailbox) {
    return mailbox.empty() ? std::string() : mailbox + ".printer";
}

std::string printerPresencePath() {
    return printerPresencePathFor(mailboxPath());
}

int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool publishPrinterPresence(const std::string& path, const PrinterPresence& presence) {
    // A newline inside the device name would shift the fields the reader splits on, so such a
    // record is refused before the disk is touched.
    if (path.empty() || presence.device.find('\n') != std::string::npos)
        return false;
    const std::string text = presence.device + "\n" + (presence.present ? "1" : "0") + "\n" +
                             std::to_string(presence.checkedAtMs) + "\n";
    // The temporary lies in the same directory as the target because rename cannot replace a file
    // across file systems.
    const std::string temporary = path + ".new";
    UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return false;
    const bool written = ::write(fd.get(), text.data(), text.size()) == ssize_t(text.size());
    fd.reset();
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::optional<PrinterPresence> readPrinterPresence(const std::string& path) {
    if (path.empty())
        return std::nullopt;
    // O_NONBLOCK keeps a FIFO at this path from hanging the open; the regular-file test below then
    // rejects it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return std::nullopt;
    struct stat st {};
    // Only a small regular file of this user is believed.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size > off_t(kMaxFileSize))
        return std::nullopt;
    char buffer[kMaxFileSize];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0)
        return std::nullopt;
    const std::string text(buffer, size_t(n));
    const size_t first = text.find('\n');
    const size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    if (second == std::string::npos || second != first + 2)
        return std::nullopt;
    PrinterPresence presence;
    presence.device = text.substr(0, first);
    presence.present = text[first + 1] == '1';
    const std::string stamp = text.substr(second + 1);
    char* end = nullptr;
    presence.checkedAtMs = std::strtoll(stamp.c_str(), &end, 10);
    // The stamp must end in its newline, so "5000" cut off before it is rejected.
    if (end == stamp.c_str() || *end != '\n')
        return std::nullopt;
    return presence;
}

bool networkPrinterPresent(const std::string& path, const std::string& device, int64_t nowMs,
                           std::chrono::milliseconds staleAfter) {
    const std::optional<PrinterPresence> presence = readPrinterPresence(path);
    if (!presence || presence->device != device || !presence->present)
        return false;
    const int64_t age = nowMs - presence->checkedAtMs;
    // A clock set back makes the age negative; the state is still the latest.
    return age <= staleAfter.count();
}

// m_active is declared after the two strings and therefore initialised last; it tests the members
// because the parameters have been moved from by then.
PresenceKeeper::PresenceKeeper(std::string device, std::string path)
    : m_device(std::move(device)), m_path(std::move(path)),
      m_active(!m_path.empty() && isNetworkPrinter(m_device)) {}

std::chrono::milliseconds PresenceKeeper::untilNextCheck(const NetworkPrinterLimits& limits) const {
    if (m_lastCheck == std::chrono::steady_clock::time_point{})
        return std::chrono::milliseconds(0);
    const auto due = m_lastCheck + limits.checkEvery;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        due - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

void PresenceKeeper::check(const NetworkPrinterLimits& limits) {
    if (!m_active)
        return;
    bool reached = false;
    if (const auto address = parseNetworkPrinter(m_device))
        reached = static_cast<bool>(connectNetworkPrinter(*address, limits.checkConnect).fd);
    // An address that does not parse is recorded as not reached, which still advances m_lastCheck;
    // otherwise untilNextCheck would keep returning 0.
    record(reached);
}

void PresenceKeeper::record(bool reached) {
    if (!m_active)
        return;
    // Set whether or not publishing succeeds, so a job's connection postpones the next check by a
    // full interval.
    m_lastCheck = std::chrono::steady_clock::now();
    publishPrinterPresence(m_path, {m_device, reached, wallClockMs()});
}

void PresenceKeeper::withdraw() {
    if (m_active)
        ::unlink(m_path.c_str());
}

} // namespace marvix
