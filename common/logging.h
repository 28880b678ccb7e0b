// The three day-stamped logs in executableFolder() + "log/":
//   page log      "网页日志YYYYMMDD.txt"  the page's console output
//   software log  "软件日志YYYYMMDD.txt"  failures and events of the native side
//   crash log     "crashYYYYMMDD.txt"     uncaught script exceptions
// Files are UTF-16LE with the byte-order mark FF FE and CR LF line ends.
//
// Any thread of any process may write at any time: each entry is one append
// of the whole entry to a file opened for appending, so entries are never
// torn or interleaved. Nothing is reported to the caller; when the "log"
// folder is missing, entries are dropped. The logger never creates the folder.
// A new log file gets mode 0600 whatever the umask: the logs hold order
// details and caller numbers.
//
// The page log is bounded, as a page may log without end: service.ini
// [Logging] "pageLogMaxBytes" (default 16 MiB) is the most a day's page log
// file holds. The entry that would pass it is replaced by one line saying
// the rest of the day is dropped, and later entries of that day are dropped.
// Writers of every process keep to the bound together (the file is locked
// while an entry is measured and appended).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace marvix {

inline constexpr int64_t kDefaultPageLogMaxBytes = int64_t(16) * 1024 * 1024;

// A broken-down local time, to the millisecond.
struct LogTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    static LogTime now();
};

enum class LogKind { Page, Software, Crash };

void writePageLog(std::u16string_view message);
void writeSoftwareLog(std::u16string_view message);
void writeCrashLog(std::u16string_view message);

// The same with a UTF-8 message (system error texts, paths).
void writeSoftwareLogUtf8(std::string_view message);

// The command-line tools show on the terminal what they write to the software
// log: the echo receives every software-log message, on the writing thread,
// whether or not the log folder exists. Set it once before threads start;
// nullptr removes it.
using SoftwareLogEcho = void (*)(std::u16string_view message);
void setSoftwareLogEcho(SoftwareLogEcho echo);

// Appends one entry stamped with `time` to the log of `kind` in `folder`
// (ending with "/"). The entry points above call it with the current time and
// logFolder(); tests call it with a fixed time.
void appendLogEntry(const std::string& folder, LogKind kind, std::u16string_view message,
                    const LogTime& time);

// The file an entry of `kind` written at `time` goes to, inside `folder`.
std::string logFilePath(const std::string& folder, LogKind kind, const LogTime& time);

// "YYYYMMDD" for today's local date.
std::u16string logDateStamp();

// Deletes the ".txt" files at the top of `folder` whose last change is more
// than `days` x 86400 seconds ago (strictly). Subfolders and other files stay.
void pruneLogs(int days, const std::string& folder);
void pruneLogs(int days);
// The same, measured against `now` (seconds since the epoch) instead of the clock.
void pruneLogsAt(int days, const std::string& folder, long long now);

} // namespace marvix
