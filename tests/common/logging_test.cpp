#include "common/logging.h"
#include "common/paths.h"
#include "common/text.h"
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace marvix {
namespace {

using test::hex;
using test::readFile;
using test::TempDir;

std::string utf16le(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

std::u16string fromUtf16le(const std::string& bytes) {
    std::u16string out;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return out;
}

const LogTime kTime{2024, 1, 5, 9, 3, 7, 45};

int count(std::u16string_view text, std::u16string_view part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::u16string_view::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(Logging, SoftwareEntryByteForByte) {
    TempDir dir;
    appendLogEntry(dir.path(), LogKind::Software, u"abc", kTime);
    const std::string path = dir.file("软件日志20240105.txt");
    EXPECT_EQ(logFilePath(dir.path(), LogKind::Software, kTime), path);
    const std::string expected =
        "\xFF\xFE" + utf16le(u"abc\r\ndatetime:2024/01/05 09:03:07.045\r\n");
    EXPECT_EQ(hex(readFile(path)), hex(expected));
}

TEST(Logging, PageEntryHasNoTimeLineAndCrashEntryHasOne) {
    TempDir dir;
    appendLogEntry(dir.path(), LogKind::Page, u"console: 你好", kTime);
    appendLogEntry(dir.path(), LogKind::Page, u"second", kTime);
    EXPECT_EQ(readFile(dir.file("网页日志20240105.txt")),
              "\xFF\xFE" + utf16le(u"console: 你好\r\nsecond\r\n"));
    appendLogEntry(dir.path(), LogKind::Crash, u"TypeError", kTime);
    EXPECT_EQ(readFile(dir.file("crash20240105.txt")),
              "\xFF\xFE" + utf16le(u"TypeError\r\ndatetime:2024/01/05 09:03:07.045\r\n"));
}

TEST(Logging, EntriesAfterMidnightGoToTheNextDaysFile) {
    TempDir dir;
    appendLogEntry(dir.path(), LogKind::Software, u"late", {2023, 12, 31, 23, 59, 59, 999});
    appendLogEntry(dir.path(), LogKind::Software, u"early", {2024, 1, 1, 0, 0, 0, 0});
    const std::string late = readFile(dir.file("软件日志20231231.txt"));
    const std::string early = readFile(dir.file("软件日志20240101.txt"));
    EXPECT_EQ(late.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(early.substr(0, 2), "\xFF\xFE");
    EXPECT_NE(fromUtf16le(late).find(u"late"), std::u16string::npos);
    EXPECT_EQ(fromUtf16le(early).find(u"late"), std::u16string::npos);
}

TEST(Logging, MissingLogFolderWritesNothingAndFailsNothing) {
    TempDir dir;
    appendLogEntry(dir.file("log/"), LogKind::Software, u"dropped", kTime);
    setExecutableFolder(dir.path());
    writeSoftwareLog(u"dropped too");
    writePageLog(u"and this");
    writeCrashLog(u"and this");
    setExecutableFolder("");
    DIR* d = opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (dirent* e = readdir(d))
        entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    closedir(d);
    EXPECT_EQ(entries, 0);
}

TEST(Logging, WritesIntoTheExecutableFoldersLogFolder) {
    TempDir dir;
    mkdir(dir.file("log").c_str(), 0755);
    setExecutableFolder(dir.path());
    writeSoftwareLog(u"  模板错误");
    setExecutableFolder("");
    const std::string path = dir.file("log/软件日志" + toUtf8(logDateStamp()) + ".txt");
    const std::u16string text = fromUtf16le(readFile(path));
    EXPECT_EQ(text.substr(0, 1), u"\uFEFF");
    EXPECT_EQ(text.substr(1, 8), u"  模板错误\r\n");
    EXPECT_EQ(logDateStamp().size(), 8u);
}

// Every entry "w<writer>-<n>" followed by its time line must be found whole.
void expectWholeEntries(const std::string& path, int writers, int perWriter) {
    const std::string bytes = readFile(path);
    ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    const std::u16string text = fromUtf16le(bytes.substr(2));
    std::vector<std::vector<int>> seen(writers, std::vector<int>(perWriter, 0));
    size_t pos = 0;
    int total = 0;
    while (pos < text.size()) {
        const size_t end = text.find(u"\r\n", pos);
        ASSERT_NE(end, std::u16string::npos);
        const std::string line = toUtf8(text.substr(pos, end - pos));
        const size_t timeEnd = text.find(u"\r\n", end + 2);
        ASSERT_NE(timeEnd, std::u16string::npos);
        ASSERT_EQ(toUtf8(text.substr(end + 2, 9)), "datetime:") << "torn entry after " << line;
        int w = -1, n = -1;
        ASSERT_EQ(sscanf(line.c_str(), "w%d-%d", &w, &n), 2) << line;
        ASSERT_TRUE(w >= 0 && w < writers && n >= 0 && n < perWriter) << line;
        ++seen[w][n];
        ++total;
        pos = timeEnd + 2;
    }
    EXPECT_EQ(total, writers * perWriter);
    for (int w = 0; w < writers; ++w)
        for (int n = 0; n < perWriter; ++n)
            EXPECT_EQ(seen[w][n], 1) << w << "-" << n;
}

TEST(Logging, TwoThreadsLeaveEveryEntryWhole) {
    TempDir dir;
    auto writer = [&](int w) {
        for (int n = 0; n < 1000; ++n)
            appendLogEntry(dir.path(), LogKind::Software,
                           toUtf16("w" + std::to_string(w) + "-" + std::to_string(n) +
                                   " 打印机 padding text to make the entry longer"),
                           kTime);
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    expectWholeEntries(dir.file("软件日志20240105.txt"), 2, 1000);
}

TEST(Logging, ProcessesRacingToCreateTheDaysFileLoseNothing) {
    // Several processes start at once on a missing file: exactly one creates
    // it, every entry lands, and the mark stays at the front.
    for (int round = 0; round < 5; ++round) {
        TempDir dir;
        std::vector<pid_t> children;
        for (int w = 0; w < 4; ++w) {
            const pid_t pid = fork();
            if (pid == 0) {
                for (int n = 0; n < 50; ++n)
                    appendLogEntry(dir.path(), LogKind::Software,
                                   toUtf16("w" + std::to_string(w) + "-" + std::to_string(n)),
                                   kTime);
                _exit(0);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children)
            waitpid(pid, nullptr, 0);
        expectWholeEntries(dir.file("软件日志20240105.txt"), 4, 50);
    }
}

// A client folder with its log folder and a service.ini whose [Logging]
// section holds `settings` (empty: no service.ini), for the life of the
// object. Counts the software log still holds are written before it goes.
class ClientLogs {
public:
    explicit ClientLogs(const std::string& settings = {}) {
        mkdir(m_dir.file("log").c_str(), 0700);
        if (!settings.empty())
            test::writeFile(m_dir.file("service.ini"), "[Logging]\n" + settings + "\n");
        setExecutableFolder(m_dir.path());
    }
    ~ClientLogs() {
        flushSoftwareLogRepeats();
        setExecutableFolder("");
    }
    void write(LogKind kind, std::u16string_view message, const LogTime& time = kTime) {
        appendLogEntry(logFolder(), kind, message, time);
    }
    std::string file(LogKind kind, const LogTime& time = kTime) const {
        return readFile(logFilePath(logFolder(), kind, time));
    }
    // Today's software log, as text without its mark.
    std::u16string softwareToday() const {
        return fromUtf16le(file(LogKind::Software, LogTime::now()).substr(2));
    }

private:
    TempDir m_dir;
};

const std::u16string kFullLine =
    u"page log full ([Logging] pageLogMaxBytes): the rest of the day is dropped\r\n";
const std::u16string kSoftwareFullLine =
    u"software log full ([Logging] softwareLogMaxBytes): the rest of the day is dropped\r\n";
const std::u16string kTimeLine = u"datetime:2024/01/05 09:03:07.045\r\n";

// What closes a full day of each bounded log, and what an entry adds to
// its message.
struct BoundedLog {
    LogKind kind;
    const char* key;
    std::u16string full;
    std::u16string afterMessage;
};
const BoundedLog kBoundedLogs[] = {
    {LogKind::Page, "pageLogMaxBytes", kFullLine, u"\r\n"},
    {LogKind::Software, "softwareLogMaxBytes", kSoftwareFullLine + kTimeLine, u"\r\n" + kTimeLine},
};

// Entries are kept while the day's file stays within the bound; the first
// that would pass it gives way to one line, and nothing more is kept that
// day, not even an entry small enough for the room left.
TEST(BoundedLogs, ADayKeepsItsBoundThenOneLineSaysTheRestIsDropped) {
    for (const BoundedLog& log : kBoundedLogs) {
        const size_t entryBytes = 200;
        const std::u16string entry(entryBytes / 2 - log.afterMessage.size(), u'a');
        ClientLogs logs(std::string(log.key) + "=" + std::to_string(2 + 4 * entryBytes + 198));
        for (int i = 0; i < 4; ++i)
            logs.write(log.kind, entry);
        logs.write(log.kind, std::u16string(150, u'b')); // past the bound
        logs.write(log.kind, u"c");                      // would still fit
        logs.write(log.kind, entry);
        std::u16string expected;
        for (int i = 0; i < 4; ++i)
            expected += entry + log.afterMessage;
        expected += log.full;
        EXPECT_EQ(hex(logs.file(log.kind)), hex("\xFF\xFE" + utf16le(expected))) << log.key;

        // The next day starts afresh; the crash log is never bounded.
        const LogTime tomorrow{2024, 1, 6, 0, 0, 0, 0};
        logs.write(log.kind, u"new day", tomorrow);
        EXPECT_EQ(fromUtf16le(logs.file(log.kind, tomorrow)).substr(1, 9), u"new day\r\n")
            << log.key;
        for (int i = 0; i < 10; ++i)
            logs.write(LogKind::Crash, entry);
        EXPECT_EQ(count(fromUtf16le(logs.file(LogKind::Crash)), entry), 10) << log.key;
    }
}

// Each log has its own bound: one full log leaves the other writing.
TEST(BoundedLogs, EachLogKeepsToItsOwnSetting) {
    ClientLogs logs("pageLogMaxBytes=100\nsoftwareLogMaxBytes=100000");
    for (int i = 0; i < 20; ++i) {
        logs.write(LogKind::Page, u"console line");
        logs.write(LogKind::Software, u"software line");
    }
    EXPECT_EQ(count(fromUtf16le(logs.file(LogKind::Page)), u"page log full"), 1);
    EXPECT_EQ(count(fromUtf16le(logs.file(LogKind::Software)), u"software line"), 20);
}

TEST(BoundedLogs, TheBoundIsExactAndSixteenMebibytesByDefault) {
    struct Case {
        std::string setting;
        int64_t bound;
    } cases[] = {
        {"200", 200}, {"", 16 * 1024 * 1024}, {"0", 16 * 1024 * 1024}, {"lots", 16 * 1024 * 1024}};
    for (const BoundedLog& log : kBoundedLogs) {
        for (const Case& c : cases) {
            ClientLogs logs(c.setting.empty() ? "" : std::string(log.key) + "=" + c.setting);
            // One entry that fills the file to the byte, then one of a character.
            const size_t units = size_t(c.bound - 2) / 2 - log.afterMessage.size();
            logs.write(log.kind, std::u16string(units, u'x'));
            EXPECT_EQ(int64_t(logs.file(log.kind).size()), c.bound) << log.key << c.setting;
            logs.write(log.kind, u"y");
            const std::string bytes = logs.file(log.kind);
            EXPECT_EQ(int64_t(bytes.size()), c.bound + int64_t(log.full.size() * 2))
                << log.key << c.setting;
            EXPECT_EQ(bytes.substr(size_t(c.bound)), utf16le(log.full)) << log.key << c.setting;
        }
    }
}

// Every process writes the logs (the page log: every web process; the
// software log: the host, the web processes, the tools) at the same time:
// together they keep to the bound, every entry kept is whole, and the day
// ends with one line. The software log is written through its entry point,
// repeat counting and all.
TEST(BoundedLogs, WritersOfSeveralProcessesKeepTheBoundTogether) {
    for (const BoundedLog& log : kBoundedLogs) {
        ClientLogs logs(std::string(log.key) + "=20000");
        std::vector<pid_t> children;
        for (int w = 0; w < 4; ++w) {
            const pid_t pid = fork();
            if (pid == 0) {
                for (int n = 0; n < 200; ++n) {
                    const std::string line =
                        "w" + std::to_string(w) + "-" + std::to_string(n) + " console padding";
                    if (log.kind == LogKind::Software)
                        writeSoftwareLogUtf8(line);
                    else
                        writePageLog(toUtf16(line));
                }
                _exit(0);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children)
            waitpid(pid, nullptr, 0);
        const LogTime today = LogTime::now();
        const std::string bytes = logs.file(log.kind, today);
        ASSERT_GT(bytes.size(), log.full.size() * 2) << log.key;
        const size_t kept = bytes.size() - log.full.size() * 2;
        EXPECT_LE(kept, 20000u) << log.key;
        EXPECT_GT(kept, 20000u - 128) << log.key << ": room was left unused";
        const std::u16string text = fromUtf16le(bytes.substr(2));
        EXPECT_EQ(count(text, u"log full ("), 1) << log.key;
        const std::u16string fullLine = log.full.substr(0, log.full.find(u"\r\n") + 2);
        EXPECT_EQ(text.substr(text.size() - log.full.size(), fullLine.size()), fullLine);
        const std::u16string entries = text.substr(0, text.size() - log.full.size());
        size_t pos = 0;
        while (pos < entries.size()) {
            size_t end = entries.find(u"\r\n", pos);
            ASSERT_NE(end, std::u16string::npos);
            int w = -1, n = -1;
            const std::string line = toUtf8(entries.substr(pos, end - pos));
            EXPECT_EQ(sscanf(line.c_str(), "w%d-%d console padding", &w, &n), 2) << line;
            if (log.kind == LogKind::Software) {
                ASSERT_EQ(entries.substr(end + 2, 9), u"datetime:") << "torn after " << line;
                end = entries.find(u"\r\n", end + 2);
                ASSERT_NE(end, std::u16string::npos);
            }
            pos = end + 2;
        }
    }
}

// Outside text keeps its first 200 characters (code points: a character of
// several bytes or units is never split) and says how long it was. Control
// characters cannot start a line of their own.
TEST(CutForLog, KeepsTwoHundredCharactersAndTheLength) {
    const std::string chinese300 = [] {
        std::string s;
        for (int i = 0; i < 300; ++i)
            s += "网";
        return s;
    }();
    std::string emojiAt200 = std::string(199, 'a') + "\xF0\x9F\x98\x80" + "b";
    const struct Case {
        const char* name;
        std::string outside;
        std::string expected;
    } cases[] = {
        {"empty", "", ""},
        {"short", "https://127.0.0.2/t/x?a=1", "https://127.0.0.2/t/x?a=1"},
        {"exactly 200", std::string(200, 'n'), std::string(200, 'n')},
        {"201", std::string(201, 'n'), std::string(200, 'n') + "\u2026 (201 characters)"},
        {"30000", std::string(30000, 'n'), std::string(200, 'n') + "\u2026 (30000 characters)"},
        {"three-byte characters", chinese300,
         chinese300.substr(0, 600) + "\u2026 (300 characters)"},
        {"a four-byte character is the 200th", emojiAt200,
         emojiAt200.substr(0, 203) + "\u2026 (201 characters)"},
        {"line ends and controls", "a\r\ndatetime:x\x7F\x01\tz",
         "a\\x0D\\x0Adatetime:x\\x7F\\x01\tz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cutForLog(std::string_view(c.outside)), c.expected) << c.name;
        EXPECT_EQ(toUtf8(cutForLog(std::u16string_view(toUtf16(c.outside)))), c.expected) << c.name;
    }
}

const LogTime kSecond{2024, 1, 5, 9, 3, 7, 0};
const LogTime kLaterInTheSecond{2024, 1, 5, 9, 3, 7, 999};
const LogTime kNextSecond{2024, 1, 5, 9, 3, 8, 0};

using Lines = std::vector<std::u16string>;

// N of a line "… N more like this: KIND" of `kind`; 0 for any other line.
long long countOf(const std::string& line, const std::string& kind) {
    long long n = 0;
    int end = 0;
    if (sscanf(line.c_str(), "\u2026 %lld more like this: %n", &n, &end) != 1 || end == 0)
        return 0;
    return line.compare(size_t(end), std::string::npos, kind) == 0 ? n : 0;
}

Lines passAll(RepeatCounter& counter, std::u16string_view kind, std::u16string_view line,
              const LogTime& time, int times) {
    Lines out;
    for (int i = 0; i < times; ++i)
        for (std::u16string& l : counter.pass(kind, line, time))
            out.push_back(std::move(l));
    return out;
}

// A burst: its first lines in full, the rest counted; the count is written
// before the first line of the next second.
TEST(RepeatCounter, ABurstIsWrittenInFullUpToAFewThenCounted) {
    RepeatCounter counter;
    const std::u16string kind = u"download refused: asked for without a click: ";
    const Lines burst = passAll(counter, kind, kind + u"x", kSecond, 150);
    const Lines rest = passAll(counter, kind, kind + u"y", kLaterInTheSecond, 150);
    EXPECT_EQ(burst, Lines(kRepeatsPerSecond, kind + u"x"));
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(counter.holding());
    EXPECT_EQ(counter.pass(kind, kind + u"z", kNextSecond),
              (Lines{u"\u2026 295 more like this: download refused: asked for without a click",
                     kind + u"z"}));
    EXPECT_FALSE(counter.holding());
}

// A count is never lost: a line of another kind in a later second writes
// it, and so does a flush; a flush does not renew the second's allowance.
TEST(RepeatCounter, HeldCountsAreWrittenByAnyLaterLineOrAFlush) {
    RepeatCounter counter;
    passAll(counter, u"popup: ", u"popup: a", kSecond, 8);
    passAll(counter, u"plug out", u"plug out", kSecond, 6);
    EXPECT_EQ(counter.pass(u"device error", u"device error", kNextSecond),
              (Lines{u"\u2026 1 more like this: plug out", u"\u2026 3 more like this: popup",
                     u"device error"}));

    passAll(counter, u"popup: ", u"popup: b", kNextSecond, 7);
    EXPECT_EQ(counter.flush(), Lines{u"\u2026 2 more like this: popup"});
    EXPECT_TRUE(counter.flush().empty());
    EXPECT_TRUE(passAll(counter, u"popup: ", u"popup: c", kNextSecond, 4).empty());
    EXPECT_EQ(counter.flush(), Lines{u"\u2026 4 more like this: popup"});
}

// Kinds have separate allowances; a clock set back starts a new second; a
// second with more kinds than are counted writes the others as they come.
TEST(RepeatCounter, KindsSecondsAndTheLimitOfKinds) {
    RepeatCounter counter;
    EXPECT_EQ(passAll(counter, u"a", u"a", kNextSecond, 5).size(), 5u);
    EXPECT_EQ(passAll(counter, u"b", u"b", kNextSecond, 5).size(), 5u);
    EXPECT_EQ(passAll(counter, u"a", u"a", kNextSecond, 1).size(), 0u);
    EXPECT_EQ(counter.pass(u"a", u"a", kSecond), (Lines{u"\u2026 1 more like this: a", u"a"}));

    RepeatCounter many;
    size_t written = 0;
    for (int k = 0; k < 1000; ++k)
        written += passAll(many, toUtf16("kind " + std::to_string(k)), u"line", kSecond, 6).size();
    EXPECT_GT(written, 1000u * 5);
    EXPECT_TRUE(many.holding());
    EXPECT_LT(many.flush().size(), 1000u);
}

// A line without outside text is written however often it comes, and it
// writes the counts of the seconds before it.
TEST(RepeatCounter, LinesWithoutOutsideTextAreNeverCountedButWriteCounts) {
    RepeatCounter counter;
    passAll(counter, u"popup: ", u"popup: a", kSecond, 7);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(counter.plain(u"无驱打印时，没有打印机连接电脑", kSecond),
                  Lines{u"无驱打印时，没有打印机连接电脑"});
    EXPECT_EQ(counter.plain(u"plug out", kNextSecond),
              (Lines{u"\u2026 2 more like this: popup", u"plug out"}));
}

TEST(SoftwareLog, LinesWithoutOutsideTextAreAllWritten) {
    ClientLogs logs;
    for (int i = 0; i < 20; ++i)
        writeSoftwareLogUtf8("server encode fail");
    EXPECT_EQ(count(logs.softwareToday(), u"server encode fail\r\n"), 20);
}

// The whole path of a flood: names of 30,000 characters, many more lines
// than a few a second. The log keeps a few short lines per second and the
// counts of the others; nothing is lost, every line stays short.
TEST(SoftwareLog, AFloodOfLongNamesBecomesAFewShortLinesAndCounts) {
    ClientLogs logs;
    const std::string fixed = "download refused: asked for without a click by a page that is "
                              "not the service's: ";
    for (int i = 0; i < 300; ++i)
        writeSoftwareLogWith(fixed, std::to_string(i) + std::string(30000, 'n'));
    flushSoftwareLogRepeats();
    const std::u16string text = logs.softwareToday();
    int64_t written = 0, counted = 0;
    std::set<std::u16string> seconds;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find(u"\r\n", pos);
        const size_t timeEnd = text.find(u"\r\n", end + 2);
        ASSERT_NE(timeEnd, std::u16string::npos);
        const std::string line = toUtf8(text.substr(pos, end - pos));
        EXPECT_LT(line.size(), 400u) << line;
        if (line.rfind(fixed, 0) == 0) {
            ++written;
            EXPECT_NE(line.find("\u2026 (3000"), std::string::npos) << line;
            seconds.insert(text.substr(end + 2, 28)); // "datetime:" to the second
        } else if (const long long n = countOf(line, fixed.substr(0, fixed.size() - 2))) {
            counted += n;
        } else {
            ADD_FAILURE() << "unexpected line " << line;
        }
        pos = timeEnd + 2;
    }
    EXPECT_EQ(written + counted, 300);
    EXPECT_LE(written, int64_t(seconds.size()) * kRepeatsPerSecond);
}

// A count still held when a process ends is written by its exit, once: a
// child made by fork() leaves its parent's counts to the parent.
TEST(SoftwareLog, CountsHeldAtExitAreWrittenOnceByTheirOwnProcess) {
    ClientLogs logs;
    for (int i = 0; i < 40; ++i)
        writeSoftwareLogWith("parent line: ", std::to_string(i));
    const pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 30; ++i)
            writeSoftwareLogWith("child line: ", std::to_string(i));
        std::exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    flushSoftwareLogRepeats();
    const std::u16string text = logs.softwareToday();
    int64_t parentCounted = 0, childCounted = 0;
    for (size_t at = text.find(u"\u2026 "); at != std::u16string::npos;
         at = text.find(u"\u2026 ", at + 1)) {
        const std::string line = toUtf8(text.substr(at, text.find(u"\r\n", at) - at));
        parentCounted += countOf(line, "parent line");
        childCounted += countOf(line, "child line");
    }
    EXPECT_EQ(count(text, u"parent line: ") + parentCounted, 40);
    EXPECT_EQ(count(text, u"child line: ") + childCounted, 30);
    EXPECT_GT(childCounted, 0);
}

TEST(Logging, PruningIsStrictAndTouchesOnlyTextFilesAtTheTop) {
    TempDir dir;
    const long long limit = 15LL * 86400;
    struct Entry {
        const char* name;
        long long age;
        bool kept;
    } entries[] = {
        {"软件日志20240101.txt", limit - 60, true},
        {"exactly.txt", limit, true},
        {"older.txt", limit + 1, false},
        {"errorLog.txt", limit + 1000, false},
        {"old.log", limit * 3, true},
        {"old.txt.bak", limit * 3, true},
    };
    // Whole-second times and a fixed "now", so the boundary is exact.
    const long long now = 1'700'000'000;
    auto age = [&](const std::string& path, long long seconds) {
        struct timespec times[2] = {{static_cast<time_t>(now - seconds), 0},
                                    {static_cast<time_t>(now - seconds), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    for (const auto& e : entries) {
        test::writeFile(dir.file(e.name), "x");
        age(dir.file(e.name), e.age);
    }
    mkdir(dir.file("archive.txt").c_str(), 0755);
    test::writeFile(dir.file("archive.txt/inner.txt"), "x");
    age(dir.file("archive.txt/inner.txt"), limit * 3);
    age(dir.file("archive.txt"), limit * 3);

    pruneLogsAt(15, dir.path(), now);

    struct stat st;
    for (const auto& e : entries)
        EXPECT_EQ(stat(dir.file(e.name).c_str(), &st) == 0, e.kept) << e.name;
    EXPECT_EQ(stat(dir.file("archive.txt/inner.txt").c_str(), &st), 0);
    pruneLogs(15, dir.file("missing/"));
}

} // namespace
} // namespace marvix
