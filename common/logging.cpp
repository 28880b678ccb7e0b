#include "common/logging.h"

#include "common/paths.h"
#include "common/private_files.h"
#include "common/service_settings.h"
#include "common/text.h"
#include "common/unique_fd.h"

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

// The page log of a day is bounded: a page can write to the console as fast
// as it likes, from every frame and every web process at once. Entries are
// kept while the file stays within the bound; the first one that would pass
// it is replaced by this line, and everything after it that day is dropped.
// The line is the file's last entry from then on, which is how every writer,
// in whichever process, knows the day is full.
constexpr std::u16string_view kPageLogFullLine =
    u"page log full ([Logging] pageLogMaxBytes): the rest of the day is dropped";

// The settings reader keeps service.ini's text while one stat shows it
// unchanged, so a busy page costs no re-reading here.
int64_t pageLogMaxBytes() {
    const std::string text =
        serviceSetting("Logging", "pageLogMaxBytes", std::to_string(kDefaultPageLogMaxBytes));
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    return end != text.c_str() && value > 0 ? int64_t(value) : kDefaultPageLogMaxBytes;
}

// The day file this process has seen full, so that a page that goes on
// logging costs no more than a comparison.
std::mutex g_fullPageLogLock;
std::string g_fullPageLog;

bool knownFull(const std::string& path) {
    std::lock_guard<std::mutex> hold(g_fullPageLogLock);
    return g_fullPageLog == path;
}

void noteFull(const std::string& path) {
    std::lock_guard<std::mutex> hold(g_fullPageLogLock);
    g_fullPageLog = path;
}

void appendPageLogEntry(const std::string& path, const std::string& entry, int64_t maxBytes) {
    if (knownFull(path))
        return;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (fd.get() < 0)
        return;
    // Measuring and appending are one step for all writers of every process;
    // without the lock two of them could both find room for their entry.
    if (::flock(fd.get(), LOCK_EX) != 0)
        return;
    std::string fullLine;
    appendUnits(fullLine, kPageLogFullLine);
    appendUnits(fullLine, u"\r\n");
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return;
    const int64_t size = st.st_size;
    if (size >= int64_t(fullLine.size())) {
        std::string tail(fullLine.size(), '\0');
        if (::pread(fd.get(), tail.data(), tail.size(), size - int64_t(tail.size())) ==
                ssize_t(tail.size()) &&
            tail == fullLine) {
            noteFull(path);
            return;
        }
    }
    if (size + int64_t(entry.size()) <= maxBytes) {
        writeAll(fd.get(), entry.data(), entry.size());
        return;
    }
    writeAll(fd.get(), fullLine.data(), fullLine.size());
    noteFull(path);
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
                    const LogTime& time) {
    const std::string base = withTrailingSlash(folder);
    const std::string path = logFilePath(base, kind, time);
    if (kind == LogKind::Page && knownFull(path))
        return;
    if (!ensureLogFile(base, path))
        return;
    std::string bytes;
    bytes.reserve(message.size() * 2 + 64);
    appendUnits(bytes, message);
    appendUnits(bytes, u"\r\n");
    if (kind != LogKind::Page) {
        appendUnits(bytes, timeLine(time));
        appendUnits(bytes, u"\r\n");
    }
    if (kind == LogKind::Page) {
        appendPageLogEntry(path, bytes, pageLogMaxBytes());
        return;
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (fd.get() < 0)
        return;
    // One write of the whole entry on a file opened for appending: the kernel
    // places it at the end in one piece, whoever else is writing.
    writeAll(fd.get(), bytes.data(), bytes.size());
}

void writePageLog(std::u16string_view message) {
    appendLogEntry(logFolder(), LogKind::Page, message, LogTime::now());
}

void writeSoftwareLog(std::u16string_view message) {
    if (const SoftwareLogEcho echo = g_softwareLogEcho.load())
        echo(message);
    appendLogEntry(logFolder(), LogKind::Software, message, LogTime::now());
}

void setSoftwareLogEcho(SoftwareLogEcho echo) {
    g_softwareLogEcho.store(echo);
}

void writeCrashLog(std::u16string_view message) {
    appendLogEntry(logFolder(), LogKind::Crash, message, LogTime::now());
}

void writeSoftwareLogUtf8(std::string_view message) {
    writeSoftwareLog(toUtf16(message));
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
