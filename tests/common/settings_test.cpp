/*
 * Checks how INI settings are read, written and cached, by putting real files in temporary folders
 * and comparing the values or file texts that result. The reading tests pin down which hand-edited
 * files still yield a value and when the fallback applies. The writing tests mostly compare whole
 * texts, since a writer that damaged a comment or a neighbouring key could still read its own
 * value back. Further tests cover text kept between reads: it must give way when the file changes,
 * except inside a SettingsReadBatch. The last ones check the typed settings built on top of these
 * readers.
 */
#include "common/paths.h"
#include "common/service_settings.h"
#include "common/settings.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace marvix {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// The default, 7, is stored in none of the files, so a result of 7 can only mean that the fallback
// was used. Parsing takes the leading number and drops the rest: " 12abc" gives 12, while "x" has
// no leading digits and gives 7.
TEST(IniNumbers, ReadTheWayTheCounterAlwaysHas) {
    TempDir dir;
    const std::string ini = dir.file("config.ini");
    struct Case {
        const char* content;
        int expected;
    } cases[] = {
        {"[Cache]\nclearCache=1\n", 1},       {"[Cache]\nclearCache=2\n", 2},
        {"[Cache]\nclearCache=x\n", 7},       // not a number: the default
        {"[Cache]\nclearCache=\n", 7},        // empty: the default
        {"[Cache]\nclearCache= 12abc\n", 12}, // leading digits count
        {"[Cache]\nclearCache=-3\n", -3},     {"[Cache]\nother=1\n", 7}, // missing key
        {"[Other]\nclearCache=1\n", 7},                                  // missing section
        {"not an ini file at all", 7},
    };
    for (const auto& c : cases) {
        writeFile(ini, c.content);
        EXPECT_EQ(readIniInt(ini, "Cache", "clearCache", 7), c.expected) << c.content;
    }
    // A file that does not exist behaves like a missing key: the default comes back and no error
    // is raised.
    EXPECT_EQ(readIniInt(dir.file("missing.ini"), "Cache", "clearCache", 7), 7);
}

TEST(IniWrite, KeepsOtherLinesAndCreatesMissingFiles) {
    TempDir dir;
    const std::string ini = dir.file("ordex.ini");
    // Reading comes before any write here, so the 0 is the answer for a file that does not exist
    // yet; the write after it has to create that file.
    EXPECT_EQ(readFirewallAdded(ini), 0);
    ASSERT_TRUE(writeFirewallAdded(ini, 1));
    EXPECT_EQ(readFirewallAdded(ini), 1);

    writeFile(ini, "# shop notes\n[addFirewall]\nisAdd=0\n\n[Mine]\nkeep=yes\n");
    ASSERT_TRUE(writeFirewallAdded(ini, 1));
    const std::string after = readFile(ini);
    EXPECT_NE(after.find("# shop notes"), std::string::npos);
    EXPECT_NE(after.find("keep=yes"), std::string::npos);
    EXPECT_EQ(readFirewallAdded(ini), 1);

    // The writer creates a missing file but not missing folders, and it reports that with false
    // instead of throwing.
    EXPECT_FALSE(writeClearCache(dir.file("no/such/folder/config.ini"), 0));
}

// Files as the counter's settings have always been written by hand and by
// installers: every one of them must still give its values.
TEST(IniRead, ToleratesTheFilesShopsHave) {
    TempDir dir;
    const std::string ini = dir.file("service.ini");
    // Each content is read for the key channelKey in section Service. A key counts only after its
    // section header, so "channelKey=abc" above "[Service]" yields nothing. The value starts after
    // the first "=", so "channelKey=a=b" gives "a=b", and a semicolon starts a comment only at the
    // front of a line: "abc ; note" stays whole.
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> channelKey; // nullopt: the fallback
    } cases[] = {
        {"semicolon comment", "; written by the installer\n[Service]\nchannelKey=abc\n", "abc"},
        {"hash comment", "# notes\n[Service]\nchannelKey=abc\n", "abc"},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF[Service]\nchannelKey=abc\n", "abc"},
        {"key before the first section", "orphan=1\n[Service]\nchannelKey=abc\n", "abc"},
        {"only a key before the first section", "channelKey=abc\n[Service]\nother=1\n",
         std::nullopt},
        {"line without =", "[Service]\nthis line has no value\nchannelKey=abc\n", "abc"},
        {"names in another case", "[service]\nCHANNELKEY=abc\n", "abc"},
        {"blanks around names and value", "[ Service ]\n  channelKey \t=  abc \t\n", "abc"},
        {"first occurrence wins", "[Service]\nchannelKey=first\nchannelKey=second\n", "first"},
        {"section given twice", "[Service]\nstartUrl=x\n[Other]\nb=2\n[Service]\nchannelKey=abc\n",
         "abc"},
        {"CRLF line ends", "[Service]\r\nstartUrl=x\r\nchannelKey=abc\r\n", "abc"},
        {"quoted value", "[Service]\nchannelKey=\"abc def\"\n", "abc def"},
        {"= inside the value", "[Service]\nchannelKey=a=b\n", "a=b"},
        {"semicolon inside the value", "[Service]\nchannelKey=abc ; note\n", "abc ; note"},
        {"key of another section", "[Other]\nchannelKey=abc\n", std::nullopt},
        {"no final line end", "[Service]\nchannelKey=abc", "abc"},
        {"everything at once",
         "\xEF\xBB\xBF; shop settings\r\nstray\r\n[SERVICE]\r\nnotes without value\r\n"
         " ChannelKey = abc \r\n",
         "abc"},
    };
    for (const auto& c : cases) {
        writeFile(ini, c.content);
        // "<fallback>" occurs in none of the files, so getting it back proves that the key was not
        // found. The same expectation is then put to loadServiceSettings, which must report that
        // case as an empty optional; the two ways of reading may not drift apart.
        EXPECT_EQ(readIniString(ini, "Service", "channelKey", "<fallback>"),
                  c.channelKey.value_or("<fallback>"))
            << c.name;
        EXPECT_EQ(loadServiceSettings(ini).channelKey, c.channelKey) << c.name;
    }
}

TEST(IniRead, NumbersInTolerantFiles) {
    TempDir dir;
    const std::string ini = dir.file("config.ini");
    // Byte-order mark, CRLF, another letter case and blanks around the value come together here,
    // so the number parser has to cope with " 1 " once the line end is gone.
    writeFile(ini, "\xEF\xBB\xBF; cache\r\n[cache]\r\nCLEARCACHE = 1 \r\n");
    EXPECT_EQ(readClearCache(ini), 1);
    writeFile(ini, "; firewall\n[addFirewall]\nisAdd=1\n");
    EXPECT_EQ(readFirewallAdded(ini), 1);
}

// Writing one value changes that value's line and nothing else.
TEST(IniWrite, ChangesOnlyTheLineOfTheKey) {
    TempDir dir;
    const std::string ini = dir.file("ordex.ini");
    // The expected texts fix where new lines go and how they end. A missing key is placed after
    // the last line of its section that has content, before the blank line: "other=x", blank,
    // "[Mine]" becomes "other=x", "isAdd=1", blank, "[Mine]". A missing section is appended after
    // one blank line, or without one when the file is empty. Added lines take the file's own line
    // ending, so a CRLF file gets CRLF. Replacing a quoted value drops its quotes.
    struct Case {
        const char* name;
        std::optional<std::string> before; // nullopt: no file
        std::string after;
    } cases[] = {
        {"no file", std::nullopt, "[addFirewall]\nisAdd=1\n"},
        {"empty file", "", "[addFirewall]\nisAdd=1\n"},
        {"comments, BOM, CRLF and other keys stay",
         "\xEF\xBB\xBF; shop notes\r\n[addFirewall]\r\nisAdd=0\r\n\r\n[Mine]\r\nkeep=yes\r\n",
         "\xEF\xBB\xBF; shop notes\r\n[addFirewall]\r\nisAdd=1\r\n\r\n[Mine]\r\nkeep=yes\r\n"},
        {"spelling and spacing of the key stay", "[ADDFIREWALL]\n  IsAdd = 0\t\nzz=1\n",
         "[ADDFIREWALL]\n  IsAdd = 1\t\nzz=1\n"},
        {"empty value", "[addFirewall]\nisAdd=\n", "[addFirewall]\nisAdd=1\n"},
        {"quoted value", "[addFirewall]\nisAdd=\"0\"\n", "[addFirewall]\nisAdd=1\n"},
        {"first of two lines", "[addFirewall]\nisAdd=0\nisAdd=5\n",
         "[addFirewall]\nisAdd=1\nisAdd=5\n"},
        {"missing key goes to the end of its section",
         "[addFirewall]\nother=x\n\n; the shop's own\n[Mine]\nkeep=yes\n",
         "[addFirewall]\nother=x\nisAdd=1\n\n; the shop's own\n[Mine]\nkeep=yes\n"},
        {"missing key in a section without keys, CRLF", "[Mine]\r\nk=v\r\n[addFirewall]\r\n",
         "[Mine]\r\nk=v\r\n[addFirewall]\r\nisAdd=1\r\n"},
        {"missing key, no final line end", "[addFirewall]\nother=x",
         "[addFirewall]\nother=x\nisAdd=1\n"},
        {"missing section goes to the end", "; notes\n[Mine]\nkeep=yes\n",
         "; notes\n[Mine]\nkeep=yes\n\n[addFirewall]\nisAdd=1\n"},
        {"missing section, CRLF, no final line end", "[Mine]\r\nkeep=yes",
         "[Mine]\r\nkeep=yes\r\n\r\n[addFirewall]\r\nisAdd=1\r\n"},
        // A last line cut after its carriage return: the line feed completes
        // it; a second CR LF would put the CR into that line's value.
        {"missing key, last line ends in a carriage return only", "[addFirewall]\r\nother=x\r",
         "[addFirewall]\r\nother=x\r\nisAdd=1\r\n"},
        {"missing section, last line ends in a carriage return only", "[Mine]\r\nkeep=yes\r",
         "[Mine]\r\nkeep=yes\r\n\r\n[addFirewall]\r\nisAdd=1\r\n"},
        {"a key before the first section is not the key", "isAdd=7\nstray\n[addFirewall]\n",
         "isAdd=7\nstray\n[addFirewall]\nisAdd=1\n"},
        {"stray lines and comments stay", "[addFirewall]\nstray line\n; why\nisAdd=0\n",
         "[addFirewall]\nstray line\n; why\nisAdd=1\n"},
    };
    for (const auto& c : cases) {
        // All cases share one path, so the file left by the previous case has to go first;
        // otherwise the "no file" case would find the old text. On the first pass there is nothing
        // to remove, and the result is ignored.
        unlink(ini.c_str());
        if (c.before)
            writeFile(ini, *c.before);
        ASSERT_TRUE(writeFirewallAdded(ini, 1)) << c.name;
        // The text is compared byte for byte, then read back: the first check catches damage to
        // other lines, the second a line that looks right but that the reader does not find.
        EXPECT_EQ(readFile(ini), c.after) << c.name;
        EXPECT_EQ(readFirewallAdded(ini), 1) << c.name;
    }
}

// Lists the names in a folder without their path, leaving out only "." and "..", so that a
// leftover temporary file shows up even if its name starts with a dot. A folder that cannot be
// opened gives an empty list. The order is whatever readdir returns, which is enough for callers
// that expect a single entry.
std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

TEST(IniWrite, KeepsModeAndSymbolicLinks) {
    TempDir dir;
    const std::string ini = dir.file("service.ini");
    writeFile(ini, "[Service]\nchannelKey=secret\n");
    // The mode is set after the file is written and before the library touches it, so what is
    // checked below is the mode after the library's own write. A writer that replaces the file
    // with a new one has to carry 0600 over, or the umask would decide who can read it.
    chmod(ini.c_str(), 0600);
    ASSERT_TRUE(writeIniString(ini, "Shell", "remoteDebuggingPort", "8083"));
    struct stat st {};
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    // The mask 07777 keeps the permission, set-id and sticky bits and removes the file type, which
    // stat stores in the same field.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a file holding a secret stays private";
    // This has to run before the "etc" folder is made below, because it expects service.ini to be
    // the only entry.
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"service.ini"});

    // A settings file linked from elsewhere stays a link; its target changes.
    mkdir(dir.file("etc").c_str(), 0755);
    writeFile(dir.file("etc/config.ini"), "[Cache]\nclearCache=1\n");
    // The link target is relative, and the system resolves it from the folder that holds the link,
    // not from the working directory. A writer that follows the link itself has to do the same to
    // reach etc/config.ini.
    ASSERT_EQ(symlink("etc/config.ini", dir.file("config.ini").c_str()), 0);
    ASSERT_TRUE(writeClearCache(dir.file("config.ini"), 0));
    // lstat describes the link itself where stat would follow it, so this is the check that
    // notices a link replaced by a regular file.
    ASSERT_EQ(lstat(dir.file("config.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(dir.file("etc/config.ini")), "[Cache]\nclearCache=0\n");
}

TEST(IniWrite, RefusesWhatWouldChangeOtherLines) {
    TempDir dir;
    const std::string ini = dir.file("ordex.ini");
    const std::string before = "[addFirewall]\nisAdd=0\n";
    // Each case holds a character that would change how the file is parsed afterwards. The value
    // "1\n[Evil]\nx=y" would add a section, the key "is=Add" would read back as key "is" with
    // value "Add=1", "]" would end the section name early, and a key starting with ";" or "["
    // would turn into a comment or a header. Such a call must return false and leave the file
    // unchanged.
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"addFirewall", "isAdd", "1\n[Evil]\nx=y"},
        {"addFirewall", "isAdd", "1\rx"},
        {"addFirewall", "is=Add", "1"},
        {"addFirewall", "", "1"},
        {"addFirewall", "isAdd\nx", "1"},
        {"add]Firewall", "isAdd", "1"},
        {"addFirewall\n[x", "isAdd", "1"},
        {"", "isAdd", "1"},
        {"addFirewall", "; isAdd", "1"},
        {"addFirewall", "[isAdd", "1"},
    };
    // The file is written anew for each case, so one wrongly accepted write cannot make the
    // following cases fail too.
    for (const auto& c : cases) {
        writeFile(ini, before);
        EXPECT_FALSE(writeIniString(ini, c.section, c.key, c.value)) << c.section << "/" << c.key;
        EXPECT_EQ(readFile(ini), before) << c.section << "/" << c.key;
    }

    // A file in UTF-16, which these files are not read in, is left alone.
    const std::string utf16("\xFF\xFE[\0a\0d\0d\0]\0\r\0\n\0", 16);
    // The string above is built with an explicit length because it contains zero bytes, at which a
    // plain literal would end. The 16 bytes are a two-byte mark and seven characters of two bytes
    // each: "[add]", CR and LF.
    writeFile(ini, utf16);
    EXPECT_FALSE(writeFirewallAdded(ini, 1));
    EXPECT_EQ(readFile(ini), utf16);
}

// A write that cannot finish (here the file size limit is hit half-way)
// leaves the old file whole and no temporary file behind.
TEST(IniWrite, AFailedWriteLeavesTheFileWhole) {
    TempDir dir;
    const std::string ini = dir.file("service.ini");
    // The old text is 3026 bytes, below the limit of 4096 set further down, and the new value
    // alone is 8000. The write therefore starts normally and fails on the way, which is the moment
    // when a file written in place would already be damaged.
    const std::string before = "[Service]\nchannelKey=abc\n" + std::string(3000, ';') + "\n";
    writeFile(ini, before);
    // The limit is set in a child process because it applies to a whole process and, once its hard
    // value is lowered, an unprivileged process cannot raise it again. The test process keeps its
    // own limits.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exceeding the size limit raises SIGXFSZ, which ends the process by default. With the
        // signal ignored, write returns an error instead, and the library's error handling gets to
        // run.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        // _exit leaves the child at once, without running exit handlers or flushing output buffers
        // copied from the parent. The exit code carries the result: 1 means that the write
        // returned false, which is what the parent expects.
        _exit(writeIniString(ini, "Service", "startUrl", std::string(8000, 'x')) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this has to hold before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the failed write is reported";
    EXPECT_EQ(readFile(ini), before);
    // A single entry shows that a temporary file used for the new text was removed after the
    // failure.
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"service.ini"});
}

// Four threads each write their own section 50 times in the same file. Each write has to read the
// whole file, change one line and store it again, so without locking, one thread could put back a
// text from before another's update. That would leave a section missing or with a round below 50.
TEST(IniWrite, WritersAtTheSameTimeLoseNothing) {
    TempDir dir;
    const std::string ini = dir.file("config.ini");
    writeFile(ini, "; shared\n[Cache]\nclearCache=0\n");
    constexpr int kWriters = 4;
    constexpr int kRounds = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int r = 1; r <= kRounds; ++r) {
                // Round 1 adds the writer's section and later rounds replace its value, so both
                // kinds of change run against each other.
                if (!writeIniString(ini, "Writer" + std::to_string(w), "round", std::to_string(r)))
                    ++failures;
            }
        });
    }
    for (auto& t : writers)
        t.join();
    // The threads are joined before this point, so the counter and the file no longer change while
    // they are checked.
    EXPECT_EQ(failures, 0);
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(readIniInt(ini, "Writer" + std::to_string(w), "round", 0), kRounds) << w;
    // rfind with position 0 can match only at the very start, so this asks whether the file still
    // begins with its original text.
    EXPECT_EQ(readFile(ini).rfind("; shared\n[Cache]\nclearCache=0\n", 0), 0u);
}

// Returns the full timespec, nanoseconds included, so that a time put back later matches exactly.
// The struct starts zeroed, so a failed stat gives time zero.
timespec modifiedTime(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mtim;
}

// Sets access and modification time alike. The change time cannot be chosen this way: the system
// sets it to the current time, so it still moves when the modification time is put back.
void setModifiedTime(const std::string& path, const timespec& when) {
    const timespec times[2] = {when, when};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A reader keeps the text it read while the file stays as it was; every way
// of changing the file between two reads must show in the second. The file is
// old at the first read (so its text is kept), except where said.
TEST(IniRead, SeesEveryChangeBetweenTwoReads) {
    const std::string before = "[Printing]\nmaxReceiptBytes=1111\n";
    const std::string after = "[Printing]\nmaxReceiptBytes=2222\n";
    // Each change has to turn the value 1111 into 2222. The lambdas return void because ASSERT_
    // macros need that, and a failed one leaves only the lambda, after which the loop goes on with
    // its checks.
    struct Case {
        const char* name;
        bool old;
        std::function<void(const std::string& path)> change;
    } cases[] = {
        {"rewritten in place, same size", true,
         [&](const std::string& path) { writeFile(path, after); }},
        // Only the inode tells: same size, the old file's modification time.
        {"replaced by a rename, same size and time", true,
         [&](const std::string& path) {
             // The time is taken before anything is changed and given to the new file before the
             // rename, which keeps modification times. As both files exist side by side, they
             // cannot share an inode number.
             const timespec old = modifiedTime(path);
             writeFile(path + ".new", after);
             setModifiedTime(path + ".new", old);
             ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
         }},
        // The size tells (and the change time): the old modification time kept.
        {"rewritten in place, other size, same time", true,
         [&](const std::string& path) {
             const timespec old = modifiedTime(path);
             // The blank after 2222 makes the file one byte longer, while the reader trims it, so
             // the value is the same as in the other cases.
             writeFile(path, "[Printing]\nmaxReceiptBytes=2222 \n");
             setModifiedTime(path, old);
         }},
        {"the client's own writer", true,
         [&](const std::string& path) {
             ASSERT_TRUE(writeIniString(path, "Printing", "maxReceiptBytes", "2222"));
         }},
        // Written and rewritten within the same second, in place, with the
        // same size: device, inode, size and (on a coarse clock) times all
        // stay. A text read within seconds of its file's last change is not
        // kept, so the second read reads again.
        {"fresh file rewritten in place at once, same size", false,
         [&](const std::string& path) { writeFile(path, after); }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string ini = dir.file("service.ini");
        writeFile(ini, before);
        // The age is set after the write, because writing would move the modification time back to
        // now.
        if (c.old)
            test::setAge(ini, 60);
        // These two reads give the reader its chance to keep the text; without them the reads
        // after the change would prove nothing. Text and number are both checked, before and
        // after, so that neither way of reading can return an old value.
        ASSERT_EQ(readIniString(ini, "Printing", "maxReceiptBytes", ""), "1111") << c.name;
        ASSERT_EQ(readIniInt(ini, "Printing", "maxReceiptBytes", 0), 1111) << c.name;
        c.change(ini);
        EXPECT_EQ(readIniString(ini, "Printing", "maxReceiptBytes", ""), "2222") << c.name;
        EXPECT_EQ(readIniInt(ini, "Printing", "maxReceiptBytes", 0), 2222) << c.name;
        ASSERT_EQ(unlink(ini.c_str()), 0);
        // Removing the file counts as a change as well: the fallback must come back, not the text
        // read last.
        EXPECT_EQ(readIniString(ini, "Printing", "maxReceiptBytes", "gone"), "gone") << c.name;
    }
}

// One print job reads its settings in one batch: a change made during the
// job is seen by the next job, not halfway through this one.
TEST(IniRead, ABatchSeesOneVersionOfEachFile) {
    TempDir dir;
    const std::string ini = dir.file("service.ini");
    writeFile(ini, "[Printing]\ndevice=/dev/usb/lp0\n");
    {
        // The batch lasts as long as this object, and a file's version is fixed by its first read
        // inside it. The rewrite to lp1 below therefore stays hidden until the closing brace.
        SettingsReadBatch job;
        EXPECT_EQ(readIniString(ini, "Printing", "device", ""), "/dev/usb/lp0");
        writeFile(ini, "[Printing]\ndevice=/dev/usb/lp1\n");
        {
            // A nested batch joins the one around it: it sees lp0 although lp1 is already on disk.
            // Its end must not end the outer batch either, which the read after the inner block
            // checks.
            SettingsReadBatch inner;
            EXPECT_EQ(readIniString(ini, "Printing", "device", ""), "/dev/usb/lp0");
        }
        EXPECT_EQ(readIniString(ini, "Printing", "device", ""), "/dev/usb/lp0");
        // Another thread is not in the batch.
        std::string seen;
        // The thread is joined within the same statement, so seen is complete before it is
        // compared.
        std::thread([&] { seen = readIniString(ini, "Printing", "device", ""); }).join();
        EXPECT_EQ(seen, "/dev/usb/lp1");
    }
    EXPECT_EQ(readIniString(ini, "Printing", "device", ""), "/dev/usb/lp1");
    // A file missing at the batch's first read stays missing for the batch.
    const std::string later = dir.file("later.ini");
    {
        SettingsReadBatch job;
        EXPECT_EQ(readIniString(later, "Printing", "device", "none"), "none");
        writeFile(later, "[Printing]\ndevice=/dev/usb/lp2\n");
        EXPECT_EQ(readIniString(later, "Printing", "device", "none"), "none");
    }
    EXPECT_EQ(readIniString(later, "Printing", "device", "none"), "/dev/usb/lp2");
}

// Several keys read together give what one read of each would give, and see
// the file as it is at the time of the call.
TEST(IniRead, SeveralKeysAtOnceAsOneByOne) {
    TempDir dir;
    const std::string ini = dir.file("service.ini");
    // The four keys cover a value, a key that some texts lack, a key that exists only in another
    // section, and a key with an empty value. values[i] receives the answer for keys[i], so both
    // arrays must have the same length.
    const char* const keys[] = {"maxCopies", "cut", "missing", "empty"};
    std::optional<std::string> values[std::size(keys)];
    const std::string texts[] = {
        "[Printing]\nmaxCopies=3\ncut=gs-v\nempty=\n[Other]\nmissing=x\n",
        "[Printing]\nmaxCopies=4\n",
        "[Other]\nmaxCopies=3\n",
    };
    // The values array is reused without clearing, so each call has to overwrite what the text
    // before it left there. maxCopies goes from 3 to 4 and then to nothing, because the last text
    // has no Printing section.
    for (const std::string& text : texts) {
        writeFile(ini, text);
        readIniValues(ini, "Printing", keys, std::size(keys), values);
        for (size_t i = 0; i < std::size(keys); ++i) {
            const std::string one = readIniString(ini, "Printing", keys[i], "<none>");
            EXPECT_EQ(values[i].value_or("<none>"), one) << text << keys[i];
        }
    }
    EXPECT_EQ(values[0], std::nullopt);
    ASSERT_EQ(unlink(ini.c_str()), 0);
    // Puts in a value on purpose: if the file is missing, the call must still reset each entry
    // instead of returning early and leaving old results.
    values[1] = "left over";
    readIniValues(ini, "Printing", keys, std::size(keys), values);
    for (const std::optional<std::string>& value : values)
        EXPECT_EQ(value, std::nullopt);
}

// Goes through the states in order: no file, 1 written, 0 written, then text that is not a number.
// The first write also has to create the file.
TEST(ClearCacheSetting, OnlyExactlyOneCounts) {
    TempDir dir;
    const std::string ini = dir.file("config.ini");
    EXPECT_EQ(readClearCache(ini), 0) << "missing file";
    ASSERT_TRUE(writeClearCache(ini, 1));
    EXPECT_EQ(readClearCache(ini), 1);
    ASSERT_TRUE(writeClearCache(ini, 0));
    EXPECT_EQ(readClearCache(ini), 0);
    writeFile(ini, "[Cache]\nclearCache=x\n");
    EXPECT_EQ(readClearCache(ini), 0);
}

TEST(ServiceSettings, DefaultsAndOverrides) {
    TempDir dir;
    const std::string ini = dir.file("service.ini");
    // No file has been written yet, so this shows the built-in values; the two optional settings
    // stay empty instead of taking a default.
    ServiceSettings s = loadServiceSettings(ini);
    EXPECT_EQ(s.startUrl, kDefaultStartUrl);
    EXPECT_NE(s.startUrl.find(".example/shop"), std::string::npos);
    EXPECT_FALSE(s.channelKey.has_value()) << "the key has no built-in value";
    EXPECT_FALSE(s.upgradePublisher.has_value()) << "no publisher is trusted unless configured";

    writeFile(ini, "[Service]\nstartUrl=http://127.0.0.1:8080/shop\n"
                   "channelKey=0123456789abcdef0123456789abcdef\nupgradePublisher=Marvix Ltd\n"
                   "[Devices]\nscalePort=COM3\n");
    s = loadServiceSettings(ini);
    EXPECT_EQ(s.startUrl, "http://127.0.0.1:8080/shop");
    // The file does not mention the web site, so its default stays: settings are overridden one by
    // one, not as a block.
    EXPECT_EQ(s.webSite, kDefaultWebSite);
    ASSERT_TRUE(s.channelKey.has_value());
    EXPECT_EQ(*s.channelKey, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(s.upgradePublisher, "Marvix Ltd");

    // serviceSetting takes no path and finds service.ini through the executable folder. That
    // folder is shared by the whole process, so it is reset at the end to keep later tests from
    // looking in this test's folder.
    setExecutableFolder(dir.path());
    EXPECT_EQ(serviceSetting("Devices", "scalePort"), "COM3");
    EXPECT_EQ(serviceSetting("Devices", "missing", "x"), "x");
    setExecutableFolder("");
}

// The key may live in a file of its own, readable by root alone, so that the
// settings every user reads need not carry it.
TEST(ServiceSettings, ChannelKeyFromAFileOfItsOwn) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    // keyFile tells no file (nullopt) from an empty one (an empty string); both must give no key.
    // Only the first line of the file counts and its blanks are trimmed, so the case with "second
    // line" still gives the bare key. A key in the settings themselves wins over the file.
    struct Case {
        const char* name;
        std::string ini;
        std::optional<std::string> keyFile; // written as "channel.key" when set
        std::optional<std::string> expected;
    } cases[] = {
        {"relative to the settings", "[Service]\nchannelKeyFile=channel.key\n", key + "\n", key},
        {"blanks and CRLF trimmed", "[Service]\nchannelKeyFile=channel.key\n",
         "  " + key + " \r\nsecond line\n", key},
        {"the key in the settings wins",
         "[Service]\nchannelKey=ffffffffffffffffffffffffffffffff\nchannelKeyFile=channel.key\n",
         key, std::string("ffffffffffffffffffffffffffffffff")},
        {"missing file: no key", "[Service]\nchannelKeyFile=channel.key\n", std::nullopt,
         std::nullopt},
        {"empty file: no key", "[Service]\nchannelKeyFile=channel.key\n", std::string(),
         std::nullopt},
    };
    // Each case gets its own folder; a channel.key left by an earlier case would otherwise be
    // found by the "missing file" case. The relative name has to be looked up beside service.ini,
    // as the file exists nowhere else.
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("service.ini"), c.ini);
        if (c.keyFile)
            writeFile(dir.file("channel.key"), *c.keyFile);
        EXPECT_EQ(loadServiceSettings(dir.file("service.ini")).channelKey, c.expected) << c.name;
    }

    TempDir dir;
    writeFile(dir.file("key"), key);
    writeFile(dir.file("service.ini"), "[Service]\nchannelKeyFile=" + dir.file("key") + "\n");
    EXPECT_EQ(loadServiceSettings(dir.file("service.ini")).channelKey, key) << "absolute path";
}

} // namespace
} // namespace marvix
