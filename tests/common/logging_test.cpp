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
