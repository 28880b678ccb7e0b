/*
 * Turns the bytes of a descriptor into lines and raw bytes through one buffer, with the time and
 * text helpers this needs. Only LineReader::fill polls and reads; line, bytes and atEnd call it
 * when the buffer cannot answer them. What a read brings beyond a line stays buffered, so bytes
 * goes on exactly where the last line ended.
 */
#include "upgrade/line_channel.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace marvix::upgrade_internal {

namespace {

// poll's time-out is an int of milliseconds; longer waits are cut to this.
constexpr int64_t kLongestPollMs = int64_t(1) << 30;

} // namespace

std::string systemError(int error) {
    return std::strerror(error);
}

int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cut is made in 64 bits, before narrowing: 30 days are 2,592,000,000 ms, more than an int
    // holds, and become 2^30.
    return left.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count(), kLongestPollMs)) : 0;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string oneLine(std::string text, size_t maxBytes) {
    // Without the cast, UTF-8 bytes above 0x7f would be negative where char is signed, and become
    // spaces.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    if (text.size() > maxBytes)
        text.resize(maxBytes);
    return text;
}

LineReader LineReader::until(int fd, size_t longestLine, Clock::time_point deadline) {
    return LineReader(fd, longestLine, deadline, {});
}

LineReader LineReader::withSilence(int fd, size_t longestLine, std::chrono::milliseconds silence) {
    return LineReader(fd, longestLine, std::nullopt, silence);
}

LineReader::LineReader(int fd, size_t longestLine, std::optional<Clock::time_point> deadline,
                       std::chrono::milliseconds silence)
    : m_fd(fd), m_longestLine(longestLine), m_deadline(deadline), m_silence(silence) {}

std::optional<std::string> LineReader::line() {
    for (;;) {
        const size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            // The bound holds however the bytes came: a line is not let
            // through only because its end arrived in the same read.
            if (end > m_longestLine)
                return std::nullopt;
            std::string text = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return text;
        }
        // Exactly m_longestLine bytes may still wait for their line end; one more ends the
        // reading, so a sender without line ends cannot grow the buffer for ever.
        if (m_buffer.size() > m_longestLine || !fill())
            return std::nullopt;
    }
}

std::string_view LineReader::bytes() {
    if (m_buffer.empty())
        fill();
    return m_buffer;
}

// The view that bytes() gave points into this buffer and is invalid afterwards.
void LineReader::consume(size_t count) {
    m_buffer.erase(0, count);
}

bool LineReader::atEnd() {
    // The flags are tested after fill, which sets them: failure with neither set means a read of 0
    // bytes, the other end's close.
    return m_buffer.empty() && !fill() && !m_timedOut && !m_failed;
}

bool LineReader::fill() {
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        // Worked out again after an interrupted poll, so signals do not lengthen a deadline.
        const int waitMs =
            m_deadline ? remainingMs(*m_deadline)
                       : static_cast<int>(std::min<int64_t>(m_silence.count(), kLongestPollMs));
        const int ready = ::poll(&p, 1, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            m_timedOut = true;
            return false;
        }
        if (ready < 0) {
            m_failed = true;
            return false;
        }
        char chunk[65536];
        const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            m_failed = true;
        if (n <= 0)
            return false;
        m_buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

} // namespace marvix::upgrade_internal
