#include "common/logging.h"

#include "common/paths.h"
#include "common/private_files.h"
#include "common/service_settings.h"
#include "common/text.h"
#include "common/unique_fd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace marvix {

namespace {

const char* prefixOf(LogKind kind) {
    switch (kind) {
    case LogKind::Page:
        return "网页日志";
    case LogKind::Software:
        return "软件日志";
    case LogKind::Crash:
        return "crash";
    }
    return "crash";
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Makes sure the day's file exists and starts with the byte-order mark. The
// file is prepared under a private name and linked into place, so no writer
// can ever see the file without its mark, and when two writers race exactly
// one of them wins.
bool ensureLogFile(const std::string& folder, const std::string& path) {
    if (access(path.c_str(), F_OK) == 0)
        return true;
    static std::atomic<unsigned> counter{0};
    const std::string temp = folder + ".new-" + std::to_string(getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)) + ".part";
    {
        UniqueFd fd(createPrivateFile(temp, O_WRONLY | O_EXCL));
        if (fd.get() < 0)
            return false;
        static const char bom[2] = {'\xFF', '\xFE'};
        if (!writeAll(fd.get(), bom, sizeof bom)) {
            ::unlink(temp.c_str());
            return false;
        }
    }
    const int linked = ::link(temp.c_str(), path.c_str());
    const int linkError = errno;
    ::unlink(temp.c_str());
    return linked == 0 || linkError == EEXIST;
}

void appendUnits(std::string& bytes, std::u16string_view text) {
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
}

// The page log and the software log of a day are bounded: a page can write
// to the console as fast as it likes, from every frame and every web process
// at once, and another site's frame can make the host log refused downloads
// and popups as fast. Entries are kept while the file stays within the
// bound; the first one that would pass it is replaced by the log's "full"
// entry, and everything after it that day is dropped. That entry is the
// file's last from then on, which is how every writer, in whichever process,
// knows the day is full.
constexpr std::u16string_view kPageLogFullLine =
    u"page log full ([Logging] pageLogMaxBytes): the rest of the day is dropped";
constexpr std::u16string_view kSoftwareLogFullLine =
    u"software log full ([Logging] softwareLogMaxBytes): the rest of the day is dropped";

// The settings reader keeps service.ini's text while one stat shows it
// unchanged, so a busy page costs no re-reading here. A value that is not a
// positive number leaves the default, as a log must never be bounded to
// nothing by a typing mistake.
int64_t logMaxBytes(const char* key, int64_t fallback) {
    const std::string text = serviceSetting("Logging", key, std::to_string(fallback));
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    return end != text.c_str() && value > 0 ? int64_t(value) : fallback;
}

// The day file of each bounded log this process has seen full, so that a
// page that goes on logging costs no more than a comparison.
std::mutex g_fullLogLock;
std::string g_fullLog[2];

size_t boundedIndex(LogKind kind) {
    return kind == LogKind::Page ? 0 : 1;
}

bool knownFull(LogKind kind, const std::string& path) {
    std::lock_guard<std::mutex> hold(g_fullLogLock);
    return g_fullLog[boundedIndex(kind)] == path;
}

void noteFull(LogKind kind, const std::string& path) {
    std::lock_guard<std::mutex> hold(g_fullLogLock);
    g_fullLog[boundedIndex(kind)] = path;
}

// Appends `entry` unless the day is full. `fullEntry` is what ends a full
// day; a file whose last bytes are as long as it and start with `fullMark`
// is full (the software log's entry ends with its time line, which differs
// from writer to writer but never in length).
void appendBoundedEntry(LogKind kind, const std::string& path, const std::string& entry,
                        int64_t maxBytes, const std::string& fullEntry,
                        const std::string& fullMark) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (fd.get() < 0)
        return;
    // Measuring and appending are one step for all writers of every process;
    // without the lock two of them could both find room for their entry.
    if (::flock(fd.get(), LOCK_EX) != 0)
        return;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return;
    const int64_t size = st.st_size;
    if (size >= int64_t(fullEntry.size())) {
        std::string tail(fullEntry.size(), '\0');
        if (::pread(fd.get(), tail.data(), tail.size(), size - int64_t(tail.size())) ==
                ssize_t(tail.size()) &&
            tail.compare(0, fullMark.size(), fullMark) == 0) {
            noteFull(kind, path);
            return;
        }
    }
    if (size + int64_t(entry.size()) <= maxBytes) {
        writeAll(fd.get(), entry.data(), entry.size());
        return;
    }
    writeAll(fd.get(), fullEntry.data(), fullEntry.size());
    noteFull(kind, path);
}

std::atomic<SoftwareLogEcho> g_softwareLogEcho{nullptr};

std::u16string timeLine(const LogTime& t) {
    char buf[64];
    snprintf(buf, sizeof buf, "datetime:%4d/%02d/%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day,
             t.hour, t.minute, t.second, t.millisecond);
    return toUtf16(buf);
}

} // namespace

LogTime LogTime::now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    const time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    LogTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.millisecond = static_cast<int>(tv.tv_usec / 1000);
    return t;
}

std::string logFilePath(const std::string& folder, LogKind kind, const LogTime& time) {
    char date[32];
    snprintf(date, sizeof date, "%d%02d%02d", time.year, time.month, time.day);
    return withTrailingSlash(folder) + prefixOf(kind) + date + ".txt";
}

std::u16string logDateStamp() {
    const LogTime t = LogTime::now();
    char date[32];
    snprintf(date, sizeof date, "%d%02d%02d", t.year, t.month, t.day);
    return toUtf16(date);
}

void appendLogEntry(const std::string& folder, LogKind kind, std::u16string_view message,
                    const LogTime& time) noexcept {
    try {
        const std::string base = withTrailingSlash(folder);
        const std::string path = logFilePath(base, kind, time);
        if (kind != LogKind::Crash && knownFull(kind, path))
            return;
        if (!ensureLogFile(base, path))
            return;
        std::string bytes;
        bytes.reserve(message.size() * 2 + 80);
        appendUnits(bytes, message);
        appendUnits(bytes, u"\r\n");
        if (kind != LogKind::Page) {
            appendUnits(bytes, timeLine(time));
            appendUnits(bytes, u"\r\n");
        }
        if (kind == LogKind::Page) {
            std::string full;
            appendUnits(full, kPageLogFullLine);
            appendUnits(full, u"\r\n");
            appendBoundedEntry(kind, path, bytes,
                               logMaxBytes("pageLogMaxBytes", kDefaultPageLogMaxBytes), full, full);
            return;
        }
        if (kind == LogKind::Software) {
            std::string mark;
            appendUnits(mark, kSoftwareLogFullLine);
            appendUnits(mark, u"\r\ndatetime:");
            std::string full;
            appendUnits(full, kSoftwareLogFullLine);
            appendUnits(full, u"\r\n");
            appendUnits(full, timeLine(time));
            appendUnits(full, u"\r\n");
            appendBoundedEntry(kind, path, bytes,
                               logMaxBytes("softwareLogMaxBytes", kDefaultSoftwareLogMaxBytes),
                               full, mark);
            return;
        }
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        if (fd.get() < 0)
            return;
        // One write of the whole entry on a file opened for appending: the
        // kernel places it at the end in one piece, whoever else is writing.
        writeAll(fd.get(), bytes.data(), bytes.size());
    } catch (...) {
        // An entry that cannot be made (memory) is dropped like one without
        // a folder: the logger never fails its caller.
    }
}

void writePageLog(std::u16string_view message) noexcept {
    appendLogEntry(logFolder(), LogKind::Page, message, LogTime::now());
}

namespace {

// A line "like" the ones before it this second, past the few written, is
// only counted (see the header). Counting is a matter of one process.
struct SoftwareLogRepeats {
    std::mutex lock;
    RepeatCounter counter;
    pid_t owner = getpid();
    bool flushAtExit = false;
};

// Never destroyed: threads may still log while the process exits, and the
// exit hook uses it after the destructors of other statics have run.
SoftwareLogRepeats& repeats() {
    static SoftwareLogRepeats* kept = new SoftwareLogRepeats;
    return *kept;
}

void writeLines(const std::vector<std::u16string>& lines, const LogTime& time) {
    const std::string folder = logFolder();
    const SoftwareLogEcho echo = g_softwareLogEcho.load();
    for (const std::u16string& line : lines) {
        if (echo)
            echo(line);
        appendLogEntry(folder, LogKind::Software, line, time);
    }
}

void flushAtExit() {
    flushSoftwareLogRepeats();
}

// `kind` is null for a line without outside text, which is never counted.
void writeSoftwareLine(const std::u16string_view* kind, std::u16string_view line) noexcept {
    try {
        SoftwareLogRepeats& r = repeats();
        const LogTime now = LogTime::now();
        std::lock_guard<std::mutex> hold(r.lock);
        // A child made by fork() inherits its parent's counts, which are the
        // parent's to write.
        if (r.owner != getpid()) {
            r.counter = RepeatCounter();
            r.owner = getpid();
            r.flushAtExit = false;
        }
        const std::vector<std::u16string> lines =
            kind ? r.counter.pass(*kind, line, now) : r.counter.plain(line, now);
        if (r.counter.holding() && !r.flushAtExit)
            r.flushAtExit = std::atexit(flushAtExit) == 0;
        // Written under the lock, so that a count comes before the next line
        // of its kind.
        writeLines(lines, now);
    } catch (...) {
        // Dropped: the logger never fails its caller.
    }
}

} // namespace

void writeSoftwareLog(std::u16string_view message) noexcept {
    writeSoftwareLine(nullptr, message);
}

void writeSoftwareLogUtf8(std::string_view message) noexcept {
    try {
        writeSoftwareLine(nullptr, toUtf16(message));
    } catch (...) {
    }
}

void writeSoftwareLogWith(std::string_view fixed, std::string_view outside,
                          std::string_view rest) noexcept {
    try {
        const std::u16string kind = toUtf16(fixed);
        const std::u16string_view view = kind;
        writeSoftwareLine(&view, kind + toUtf16(cutForLog(outside)) + toUtf16(rest));
    } catch (...) {
    }
}

void flushSoftwareLogRepeats() noexcept {
    try {
        SoftwareLogRepeats& r = repeats();
        std::lock_guard<std::mutex> hold(r.lock);
        if (r.owner != getpid() || !r.counter.holding())
            return;
        writeLines(r.counter.flush(), LogTime::now());
    } catch (...) {
    }
}

void setSoftwareLogEcho(SoftwareLogEcho echo) {
    g_softwareLogEcho.store(echo);
}

void writeCrashLog(std::u16string_view message) noexcept {
    appendLogEntry(logFolder(), LogKind::Crash, message, LogTime::now());
}

namespace {

// The seconds of the clock, numbered so that two times share a number
// exactly when they fall in the same second. Only equality is used: a clock
// set back starts a new second too.
int64_t secondOf(const LogTime& t) {
    return ((((int64_t(t.year) * 13 + t.month) * 32 + t.day) * 24 + t.hour) * 60 + t.minute) * 60 +
           t.second;
}

// The most kinds counted in one second. A second with more kinds than this
// writes the others' lines as they come: a flood of different kinds is no
// flood of repeats, and the day's bound still holds it.
constexpr size_t kMaxKindsPerSecond = 256;

bool isLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

void appendEscaped(std::string& out, unsigned c) {
    char code[8];
    snprintf(code, sizeof code, "\\x%02X", c);
    out += code;
}

bool escaped(unsigned c) {
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

std::string lengthNote(size_t characters) {
    return "\u2026 (" + std::to_string(characters) + " characters)";
}

} // namespace

std::string cutForLog(std::string_view outside) noexcept {
    try {
        size_t characters = 0;
        for (unsigned char c : outside)
            characters += (c & 0xC0) != 0x80;
        std::string out;
        out.reserve(std::min(outside.size(), kLogCutCharacters * 4) + 32);
        size_t kept = 0;
        for (unsigned char c : outside) {
            if ((c & 0xC0) != 0x80 && kept++ == kLogCutCharacters)
                break;
            if (escaped(c))
                appendEscaped(out, c);
            else
                out += static_cast<char>(c);
        }
        if (characters > kLogCutCharacters)
            out += lengthNote(characters);
        return out;
    } catch (...) {
        return {};
    }
}

std::u16string cutForLog(std::u16string_view outside) noexcept {
    try {
        size_t characters = 0;
        for (char16_t c : outside)
            characters += !isLowSurrogate(c);
        std::u16string out;
        out.reserve(std::min(outside.size(), kLogCutCharacters * 2) + 32);
        size_t kept = 0;
        for (char16_t c : outside) {
            if (!isLowSurrogate(c) && kept++ == kLogCutCharacters)
                break;
            if (escaped(c)) {
                std::string code;
                appendEscaped(code, c);
                out += toUtf16(code);
            } else {
                out += c;
            }
        }
        if (characters > kLogCutCharacters)
            out += toUtf16(lengthNote(characters));
        return out;
    } catch (...) {
        return {};
    }
}

std::u16string repeatCountLine(int64_t count, std::u16string_view kind) {
    // A kind that is a line's beginning ends with its separator, which
    // would stand alone at the end of this line.
    size_t end = kind.size();
    while (end > 0 && (kind[end - 1] == u' ' || kind[end - 1] == u':' || kind[end - 1] == u'：'))
        --end;
    return u"\u2026 " + toUtf16(std::to_string(count)) + u" more like this: " +
           std::u16string(kind.substr(0, end));
}

void RepeatCounter::startSecond(const LogTime& time, std::vector<std::u16string>& out) {
    const int64_t second = secondOf(time);
    if (second == m_second)
        return;
    // Every count of the seconds before is written now, before this line,
    // and the kinds of those seconds are forgotten.
    for (const auto& [name, seen] : m_kinds)
        if (seen.held > 0)
            out.push_back(repeatCountLine(seen.held, name));
    m_kinds.clear();
    m_holding = 0;
    m_second = second;
}

std::vector<std::u16string> RepeatCounter::plain(std::u16string_view line, const LogTime& time) {
    std::vector<std::u16string> out;
    startSecond(time, out);
    out.emplace_back(line);
    return out;
}

std::vector<std::u16string> RepeatCounter::pass(std::u16string_view kind, std::u16string_view line,
                                                const LogTime& time) {
    std::vector<std::u16string> out;
    startSecond(time, out);
    const std::u16string key = cutForLog(kind);
    auto at = m_kinds.find(key);
    if (at == m_kinds.end()) {
        if (m_kinds.size() >= kMaxKindsPerSecond) {
            out.emplace_back(line);
            return out;
        }
        at = m_kinds.emplace(key, Kind{}).first;
    }
    Kind& seen = at->second;
    if (seen.written < kRepeatsPerSecond) {
        ++seen.written;
        out.emplace_back(line);
    } else if (seen.held++ == 0) {
        ++m_holding;
    }
    return out;
}

std::vector<std::u16string> RepeatCounter::flush() {
    std::vector<std::u16string> out;
    for (auto& [name, seen] : m_kinds) {
        if (seen.held > 0)
            out.push_back(repeatCountLine(seen.held, name));
        seen.held = 0;
    }
    m_holding = 0;
    return out;
}

void pruneLogs(int days, const std::string& folder) {
    pruneLogsAt(days, folder, time(nullptr));
}

void pruneLogsAt(int days, const std::string& folder, long long now) {
    const std::string base = withTrailingSlash(folder);
    struct DirCloser {
        void operator()(DIR* d) const { closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> dir(opendir(base.c_str()));
    if (!dir)
        return;
    const long long limit = static_cast<long long>(days) * 86400;
    while (dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name.size() < 4 ||
            name.compare(name.size() - 4, 4, ".txt") != 0)
            continue;
        const std::string path = base + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (now - static_cast<long long>(st.st_mtime) > limit)
            ::unlink(path.c_str());
    }
}

void pruneLogs(int days) {
    pruneLogs(days, logFolder());
}

} // namespace marvix
