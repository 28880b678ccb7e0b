#include "common/logging.h"
#include "common/paths.h"
#include "common/text.h"
#include "tests/support/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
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

// A client folder with its log folder and a service.ini bounding the page log
// (empty `bound`: no setting), for the life of the object.
class BoundedPageLog {
public:
    explicit BoundedPageLog(const std::string& bound) {
        mkdir(m_dir.file("log").c_str(), 0700);
        if (!bound.empty())
            test::writeFile(m_dir.file("service.ini"),
                            "[Logging]\npageLogMaxBytes=" + bound + "\n");
        setExecutableFolder(m_dir.path());
    }
    ~BoundedPageLog() { setExecutableFolder(""); }
    void write(std::u16string_view message, const LogTime& time = kTime) {
        appendLogEntry(logFolder(), LogKind::Page, message, time);
    }
    std::string file(const LogTime& time = kTime) const {
        return readFile(logFilePath(logFolder(), LogKind::Page, time));
    }

private:
    TempDir m_dir;
};

const std::u16string kFullLine =
    u"page log full ([Logging] pageLogMaxBytes): the rest of the day is dropped\r\n";

// Entries are kept while the day's file stays within the bound; the first
// that would pass it gives way to one line, and nothing more is kept that
// day, not even an entry small enough for the room left.
TEST(PageLog, ADayKeepsItsBoundThenOneLineSaysTheRestIsDropped) {
    BoundedPageLog log("1000");
    const std::u16string entry(98, u'a'); // 200 bytes with its line end
    for (int i = 0; i < 4; ++i)
        log.write(entry);                 // 2 + 4 x 200 = 802 bytes
    log.write(std::u16string(150, u'b')); // 304 bytes: past the bound
    log.write(u"c");                      // 6 bytes would still fit
    log.write(entry);
    std::u16string expected;
    for (int i = 0; i < 4; ++i)
        expected += entry + u"\r\n";
    expected += kFullLine;
    EXPECT_EQ(hex(log.file()), hex("\xFF\xFE" + utf16le(expected)));

    // The next day starts afresh; the other logs were never bounded.
    const LogTime tomorrow{2024, 1, 6, 0, 0, 0, 0};
    log.write(u"new day", tomorrow);
    EXPECT_EQ(log.file(tomorrow), "\xFF\xFE" + utf16le(u"new day\r\n"));
    for (int i = 0; i < 10; ++i)
        appendLogEntry(logFolder(), LogKind::Software, entry, kTime);
    EXPECT_EQ(
        count(fromUtf16le(readFile(logFilePath(logFolder(), LogKind::Software, kTime))), entry),
        10);
}

TEST(PageLog, TheBoundIsExactAndSixteenMebibytesByDefault) {
    struct Case {
        std::string setting;
        int64_t bound;
    } cases[] = {
        {"64", 64}, {"", 16 * 1024 * 1024}, {"0", 16 * 1024 * 1024}, {"lots", 16 * 1024 * 1024}};
    for (const Case& c : cases) {
        BoundedPageLog log(c.setting);
        // One entry that fills the file to the byte, then one of a character.
        const size_t units = size_t(c.bound - 2) / 2 - 2;
        log.write(std::u16string(units, u'x'));
        EXPECT_EQ(int64_t(log.file().size()), c.bound) << c.setting;
        log.write(u"y");
        const std::string bytes = log.file();
        EXPECT_EQ(int64_t(bytes.size()), c.bound + int64_t(kFullLine.size() * 2)) << c.setting;
        EXPECT_EQ(bytes.substr(size_t(c.bound)), utf16le(kFullLine)) << c.setting;
    }
}

// Web processes write the page log at the same time: together they keep to
// the bound, every entry kept is whole, and the day ends with one line.
TEST(PageLog, WritersOfSeveralProcessesKeepTheBoundTogether) {
    BoundedPageLog log("20000");
    std::vector<pid_t> children;
    for (int w = 0; w < 4; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (int n = 0; n < 200; ++n)
                log.write(toUtf16("w" + std::to_string(w) + "-" + std::to_string(n) +
                                  " console padding"));
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
    const std::string bytes = log.file();
    ASSERT_GT(bytes.size(), kFullLine.size() * 2);
    const size_t kept = bytes.size() - kFullLine.size() * 2;
    EXPECT_LE(kept, 20000u);
    EXPECT_GT(kept, 20000u - 64) << "room was left unused";
    const std::u16string text = fromUtf16le(bytes.substr(2));
    EXPECT_EQ(count(text, u"page log full"), 1);
    EXPECT_EQ(text.substr(text.size() - kFullLine.size()), kFullLine);
    size_t pos = 0;
    const std::u16string entries = text.substr(0, text.size() - kFullLine.size());
    while (pos < entries.size()) {
        const size_t end = entries.find(u"\r\n", pos);
        ASSERT_NE(end, std::u16string::npos);
        int w = -1, n = -1;
        const std::string line = toUtf8(entries.substr(pos, end - pos));
        EXPECT_EQ(sscanf(line.c_str(), "w%d-%d console padding", &w, &n), 2) << line;
        pos = end + 2;
    }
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
