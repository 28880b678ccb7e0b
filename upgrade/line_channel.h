// Internal to upgrade/: the small pieces the installation service, its
// client (install_request.cpp) and the separate signature check share to
// speak in lines over a descriptor. Nothing outside upgrade/ includes this.
//
// Threads: every function may be called from any thread. A LineReader
// belongs to the one thread that reads with it; two threads never share one.
//
// Failures: nothing here throws. A reader that cannot give a line gives
// nullopt (and says whether the time ran out), a copy that cannot go on
// gives an empty view, and the text helpers cannot fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace marvix::upgrade_internal {

using Clock = std::chrono::steady_clock;

// The text of the error number `error` (errno), for a log line or a reason.
std::string systemError(int error);

// The milliseconds from now to `deadline`, as poll takes them: 0 once it
// has passed, and never more than about 12 days, so that the count fits.
int remainingMs(Clock::time_point deadline);

bool startsWith(std::string_view text, std::string_view prefix);

// `text` made one line of at most `maxBytes` bytes: every control character
// (line breaks among them) becomes a space, and what is beyond the bound is
// cut. What another process sent is passed through this before it is logged
// or put in a line of an answer.
std::string oneLine(std::string text, size_t maxBytes);

// Reads lines, and after them raw bytes, from a descriptor that another
// party writes, never waiting longer than it was told. Blocks the calling
// thread while it waits.
class LineReader {
public:
    // Each read waits until `deadline`: all the lines and bytes together
    // must come before it.
    static LineReader until(int fd, size_t longestLine, Clock::time_point deadline);
    // Each read waits up to `silence` for the next bytes: the wait begins
    // again whenever something came, so a party that goes on sending is
    // waited for as long as it does.
    static LineReader withSilence(int fd, size_t longestLine, std::chrono::milliseconds silence);

    // The next line, without its "\n". nullopt when the other end closed
    // before the line was whole, when the wait ran out (timedOut()), when
    // reading failed, or when the line is longer than `longestLine` bytes:
    // the reader is not to be used for further lines after any of these.
    std::optional<std::string> line();
    // The bytes read and not yet consumed, reading more when there are
    // none; empty when nothing more comes: at the end, when the wait ran
    // out (timedOut()) or when reading failed.
    std::string_view bytes();
    // Drops the first `count` bytes of bytes(), which must hold them.
    void consume(size_t count);
    // True when nothing is left and the other end closed: not when the
    // wait ran out or reading failed.
    bool atEnd();
    bool timedOut() const { return m_timedOut; }

private:
    LineReader(int fd, size_t longestLine, std::optional<Clock::time_point> deadline,
               std::chrono::milliseconds silence);
    // Appends what the descriptor gives next; false at its end, when the
    // wait runs out or on an error.
    bool fill();

    int m_fd;
    size_t m_longestLine;
    std::optional<Clock::time_point> m_deadline; // unset: m_silence for each read
    std::chrono::milliseconds m_silence;
    std::string m_buffer;
    bool m_timedOut = false;
    bool m_failed = false;
};

} // namespace marvix::upgrade_internal
