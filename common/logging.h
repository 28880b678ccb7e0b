// The three day-stamped logs in executableFolder() + "log/":
//   page log      "网页日志YYYYMMDD.txt"  the page's console output
//   software log  "软件日志YYYYMMDD.txt"  failures and events of the native side
//   crash log     "crashYYYYMMDD.txt"     uncaught script exceptions
// Files are UTF-16LE with the byte-order mark FF FE and CR LF line ends.
//
// Any thread of any process may write at any time: each entry is one append
// of the whole entry to a file opened for appending, so entries are never
// torn or interleaved. Nothing is reported to the caller and nothing is
// thrown; when the "log" folder is missing, entries are dropped. The logger
// never creates the folder. A new log file gets mode 0600 whatever the umask:
// the logs hold order details and caller numbers.
//
// The page log and the software log are bounded, as a page may make both
// grow without end (its console; refused downloads and popups of another
// site's frame): service.ini [Logging] "pageLogMaxBytes" and
// "softwareLogMaxBytes" (default 16 MiB each) are the most a day's file
// holds. The entry that would pass the bound is replaced by one line saying
// the rest of the day is dropped, and later entries of that day are dropped.
// Writers of every process keep to the bound together (the file is locked
// while an entry is measured and appended).
//
// Two more rules keep a flood of the software log short, and the day's bound
// for the lines that matter:
//
// - Text from outside (an address, a download, popup or file name, a text
//   from a page or from the network) goes into a line only through
//   cutForLog(): its first 200 characters, then its length.
//
// - A process writes at most kRepeatsPerSecond lines "like" each other in
//   one second of the clock; the others of that second are counted and
//   later written as one line "… N more like this: KIND". Lines are alike
//   when they carry outside text (writeSoftwareLogWith) and come from the
//   same call site: its fixed text is their kind. Identical lines would not
//   do: a page that varies the names it offers makes every line a new one,
//   and none would ever be counted. Lines without outside text are never
//   counted: they repeat only with the client's own work (a job, a run, a
//   device event), shops' scripts count them one by one, and the day's
//   bound holds them. A count is written before the next line of its kind
//   in a later second, or before any later line of the process in a later
//   second, or when the process exits; only a process killed outright loses
//   a count it still holds. The counting is per process: the bound above is
//   what holds across processes.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace marvix {

inline constexpr int64_t kDefaultPageLogMaxBytes = int64_t(16) * 1024 * 1024;
inline constexpr int64_t kDefaultSoftwareLogMaxBytes = int64_t(16) * 1024 * 1024;

// What cutForLog() keeps of a longer text, in characters.
inline constexpr size_t kLogCutCharacters = 200;
// The most lines of one kind a process writes to the software log within one
// second; a burst's first lines are still read in full.
inline constexpr int kRepeatsPerSecond = 5;

// A broken-down local time, to the millisecond.
struct LogTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    static LogTime now();
};

enum class LogKind { Page, Software, Crash };

void writePageLog(std::u16string_view message) noexcept;
void writeSoftwareLog(std::u16string_view message) noexcept;
void writeCrashLog(std::u16string_view message) noexcept;

// The same with a UTF-8 message (system error texts, paths).
void writeSoftwareLogUtf8(std::string_view message) noexcept;

// Outside text as a log line may hold it: unchanged up to kLogCutCharacters
// characters (code points), else its first kLogCutCharacters characters and
// "… (N characters)". Control characters but the tab become "\xHH", so that
// outside text never starts a line of its own. Never throws (an empty text when memory is
// short).
std::string cutForLog(std::string_view outside) noexcept;
std::u16string cutForLog(std::u16string_view outside) noexcept;

// The line `fixed` + cutForLog(`outside`) + `rest`, counted with the lines of
// the same `fixed` text. `fixed` and `rest` are the call site's own text: any
// outside text in `rest` must be cut by the caller.
void writeSoftwareLogWith(std::string_view fixed, std::string_view outside,
                          std::string_view rest = {}) noexcept;

// Writes the counts this process still holds. Called at exit by the logger
// itself; a long-lived process may call it at any time, from any thread.
void flushSoftwareLogRepeats() noexcept;

// The command-line tools show on the terminal what they write to the software
// log: the echo receives every line the software log is given to write (a
// repeat that is only counted shows as its count line), on the writing
// thread, whether or not the log folder exists. Set it once before threads start;
// nullptr removes it.
using SoftwareLogEcho = void (*)(std::u16string_view message);
void setSoftwareLogEcho(SoftwareLogEcho echo);

// Appends one entry stamped with `time` to the log of `kind` in `folder`
// (ending with "/"), within the day's bound of its log. The entry points
// above call it with the current time and logFolder(); tests call it with a
// fixed time.
void appendLogEntry(const std::string& folder, LogKind kind, std::u16string_view message,
                    const LogTime& time) noexcept;

// The repeat counting of the software log, without files or a clock: the
// entry points above keep one for the process, behind a lock. Not
// thread-safe by itself.
class RepeatCounter {
public:
    // The lines to write, in order, for one line of `kind` at `time`: the
    // counts of kinds whose second is over, then `line` itself unless it is
    // one too many for its second (then it is only counted). A second with
    // more kinds than are kept track of writes the others' lines as they come.
    std::vector<std::u16string> pass(std::u16string_view kind, std::u16string_view line,
                                     const LogTime& time);
    // The same for a line that is never counted: the counts of kinds whose
    // second is over, then `line`.
    std::vector<std::u16string> plain(std::u16string_view line, const LogTime& time);
    // The counts still held, as lines; nothing is held afterwards.
    std::vector<std::u16string> flush();
    bool holding() const { return m_holding > 0; }

private:
    // The kinds seen in the current second: lines written, lines counted.
    struct Kind {
        int written = 0;
        int64_t held = 0;
    };
    void startSecond(const LogTime& time, std::vector<std::u16string>& out);
    std::map<std::u16string, Kind, std::less<>> m_kinds;
    int64_t m_second = -1;
    size_t m_holding = 0; // kinds with a count held
};

// "… N more like this: KIND", the line that stands for N lines of `kind`.
std::u16string repeatCountLine(int64_t count, std::u16string_view kind);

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
