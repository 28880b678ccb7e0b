/*
 * Tests the functions that pin domains by adding marked lines to a hosts file and later take those
 * lines out again. The first tests fix, byte by byte, which lines count as the client's own. The
 * next ones rewrite files in temporary folders and compare both the returned HostsResult and the
 * bytes on disk. The last ones cover how the file gets replaced: by rename, through a symbolic
 * link, in place over a bind mount, and on a full disk. The two that need mounts do the rewrite in
 * a forked child and judge it by exit code and log.
 */
#include "net/hosts_file.h"
#include "tests/net/net_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace marvix {
namespace {

using test::readFile;
using test::SoftwareLog;
using test::TempDir;
using test::writeFile;

// other.marvix.test is absent from this list, so keptHostsLines keeps a marked line for it.
// removeAllPinnedLines takes no such list and drops marked lines for other domains too.
const std::vector<std::string> kManaged = {"shop.marvix.test", "api.marvix.test"};

// Only lines in the exact form this client writes, for a managed domain,
// are dropped; everything else is kept with its own ending.
TEST(HostsLines, OnlyOurOwnLinesAreDropped) {
    const std::string ours = pinnedHostsLine("10.0.0.2", "shop.marvix.test");
    // The cases below rest on this exact form: address, one space, domain, one space, the mark,
    // line feed. A tab, a second space or a word after the mark makes it a line of the shop's.
    EXPECT_EQ(ours, "10.0.0.2 shop.marvix.test # marvixshop\n");
    struct Case {
        const char* name;
        std::string contents;
        std::vector<std::string> kept;
    };
    // When our line comes last without a line feed, the line feed before it goes too: "a\n" plus
    // our line leaves "a", and "a\r\n" plus our line leaves "a\r". That undoes a pin added to a
    // file that had no final line feed. The NUL case passes its length, 41, because a string built
    // from the bare literal would end at the NUL, after 8 characters.
    const Case cases[] = {
        {"ours among the shop's lines",
         "127.0.0.1 localhost\n" + ours + "# shop.marvix.test\n",
         {"127.0.0.1 localhost\n", "# shop.marvix.test\n"}},
        {"the shop's lines that name the domain",
         "10.0.0.2 shop.marvix.test\n"
         "10.0.0.2\tshop.marvix.test # marvixshop\n"
         "10.0.0.2  shop.marvix.test # marvixshop\n"
         "10.0.0.2 x.shop.marvix.test # marvixshop\n"
         "10.0.0.2 shop.marvix.test.cn # marvixshop\n"
         "10.0.0.2 shop.marvix.test # marvixshop too\n"
         "10.0.0.2 shop.marvix.test www # marvixshop\n"
         "# 10.0.0.2 shop.marvix.test # marvixshop\n"
         "::1 shop.marvix.test # marvixshop\n"
         "10.0.0.2 other.marvix.test # marvixshop\n",
         {"10.0.0.2 shop.marvix.test\n", "10.0.0.2\tshop.marvix.test # marvixshop\n",
          "10.0.0.2  shop.marvix.test # marvixshop\n", "10.0.0.2 x.shop.marvix.test # marvixshop\n",
          "10.0.0.2 shop.marvix.test.cn # marvixshop\n",
          "10.0.0.2 shop.marvix.test # marvixshop too\n",
          "10.0.0.2 shop.marvix.test www # marvixshop\n",
          "# 10.0.0.2 shop.marvix.test # marvixshop\n", "::1 shop.marvix.test # marvixshop\n",
          "10.0.0.2 other.marvix.test # marvixshop\n"}},
        {"ours with a carriage return",
         "a\r\n10.0.0.2 api.marvix.test # marvixshop\r\n",
         {"a\r\n"}},
        {"ours last without a line feed", "a\n10.0.0.2 shop.marvix.test # marvixshop", {"a"}},
        {"ours last without a line feed after a carriage return",
         "a\r\n10.0.0.2 shop.marvix.test # marvixshop",
         {"a\r"}},
        {"ours last without a line feed after an empty line",
         "a\n\n10.0.0.2 shop.marvix.test # marvixshop",
         {"a\n"}},
        {"an address with a NUL byte in it is not one we write",
         std::string("10.0.0.2\0x shop.marvix.test # marvixshop\n", 41),
         {std::string("10.0.0.2\0x shop.marvix.test # marvixshop\n", 41)}},
        {"only ours", ours + ours, {}},
        {"empty lines at the end stay", "a\n\n\n", {"a\n", "\n", "\n"}},
        {"no final line feed stays", "a\nb", {"a\n", "b"}},
        {"empty file", "", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keptHostsLines(c.contents, kManaged), c.kept) << c.name;
}

// The hosts service's clean sweep takes every line of ours, whatever domain it
// pins, and nothing of the shop's, even lines that look almost like ours.
TEST(HostsFile, RemovingAllPinnedLinesKeepsEveryOtherLine) {
    TempDir dir;
    const std::string path = dir.file("hosts");
    // In the last line \000 is a complete octal escape, which takes at most three digits, so the 7
    // after it is an ordinary character. The length 31 carries the string past the NUL.
    const std::string shop = "127.0.0.1 localhost\n"
                             "10.0.0.2 shop.marvix.test\n"
                             "# 10.0.0.2 shop.marvix.test # marvixshop\n"
                             "::1 shop.marvix.test # marvixshop\n"
                             "10.0.0.2 shop.marvix.test www # marvixshop\n"
                             "10.0.0.2 shop.marvix.test # marvixshop too\n"
                             "10.0.0.2  # marvixshop\n" +
                             std::string("10.0.0.3\0007 x.test # marvixshop\n", 31);
    writeFile(path, shop + pinnedHostsLine("10.0.0.3", "gone.marvix.test") +
                        pinnedHostsLine("10.0.0.4", "api.marvix.test"));
    EXPECT_EQ(removeAllPinnedLines(path), HostsResult::Written);
    EXPECT_EQ(readFile(path), shop);
    // A second sweep finds no line of ours and reports Unchanged, which is how a caller can tell
    // that nothing was rewritten.
    EXPECT_EQ(removeAllPinnedLines(path), HostsResult::Unchanged);

    // Here our lines stand between and after the shop's. The last one ends in a line feed, so
    // "b\r\n" before it keeps its whole ending.
    writeFile(path, "a\n" + pinnedHostsLine("10.0.0.3", "x.test") + "b\r\n" +
                        pinnedHostsLine("10.0.0.5", "y.test"));
    EXPECT_EQ(removeAllPinnedLines(path), HostsResult::Written);
    EXPECT_EQ(readFile(path), "a\nb\r\n");
    EXPECT_EQ(removeAllPinnedLines(dir.file("missing")), HostsResult::OpenFailed);
}

// The hosts service's end of a run: all pinned lines out and the new ones in,
// in one rewrite; only the pins of domains the run left undecided stay.
TEST(HostsFile, ReplacingThePinsOfTheLastRun) {
    const std::string shop = "127.0.0.1 localhost\n10.0.0.2 shop.marvix.test\n";
    // gone.marvix.test appears in no case's new lines or keep list: its pin has to go although the
    // call does not mention the domain.
    const std::string oldShop = pinnedHostsLine("10.0.0.2", "shop.marvix.test"),
                      oldApi = pinnedHostsLine("10.0.0.4", "api.marvix.test"),
                      gone = pinnedHostsLine("10.0.0.3", "gone.marvix.test"),
                      newShop = pinnedHostsLine("10.0.0.7", "shop.marvix.test");
    struct Case {
        const char* name;
        std::string before;
        // newLines holds complete lines, line feed included, while keep holds bare domain names.
        std::vector<std::string> newLines, keep;
        std::string after;
        HostsResult result;
    };
    // A kept pin stays where it was and new lines go to the end, so oldApi comes before newShop.
    // In the last case the old pin has no line feed: taking it out leaves "a\nb", and adding the
    // new one puts a line feed before it and none after it.
    const Case cases[] = {
        {"every pin replaced",
         shop + oldShop + gone + oldApi,
         {newShop},
         {},
         shop + newShop,
         HostsResult::Written},
        {"an undecided domain keeps its pin in its place",
         shop + oldApi + oldShop + gone,
         {newShop},
         {"api.marvix.test"},
         shop + oldApi + newShop,
         HostsResult::Written},
        {"nothing new: the old pins go", shop + oldShop + gone, {}, {}, shop, HostsResult::Written},
        {"nothing to replace", shop, {}, {"api.marvix.test"}, shop, HostsResult::Unchanged},
        {"no final line feed stays so",
         "a\nb" + std::string("\n") + oldShop.substr(0, oldShop.size() - 1),
         {newShop},
         {},
         "a\nb\n" + newShop.substr(0, newShop.size() - 1),
         HostsResult::Written},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("hosts");
        writeFile(path, c.before);
        EXPECT_EQ(replacePinnedLines(path, c.newLines, c.keep), c.result) << c.name;
        EXPECT_EQ(readFile(path), c.after) << c.name;
    }
}

TEST(HostsFile, PinnedAddressesAreReadFromOurLinesOnly) {
    TempDir dir;
    const std::string path = dir.file("hosts");
    writeFile(path, "127.0.0.1 localhost\n10.0.0.9 shop.marvix.test\n" +
                        pinnedHostsLine("10.0.0.2", "shop.marvix.test") +
                        "10.0.0.5 x.marvix.test www # marvixshop\n" +
                        pinnedHostsLine("10.0.0.4", "api.marvix.test"));
    EXPECT_EQ(pinnedAddresses(path),
              (std::map<std::string, std::string>{{"api.marvix.test", "10.0.0.4"},
                                                  {"shop.marvix.test", "10.0.0.2"}}));
    // A missing file gives an empty map, the same answer as a file without pins.
    EXPECT_TRUE(pinnedAddresses(dir.file("missing")).empty());
}

// The shop's hosts file goes through a run and the exit clean-up: every line
// of the shop's stays as it was, byte for byte, whatever mentions the domain.
TEST(HostsFile, PinAndCleanUpKeepTheShopsLinesByteForByte) {
    const std::vector<std::string> managed = {"shop.example.com"};
    const std::string ours = pinnedHostsLine("10.0.0.2", "shop.example.com");
    struct Case {
        const char* name;
        std::string shop;
    };
    // The shop's own pin of the domain carries no mark, so it stays in the file beside ours during
    // the run and after the clean-up.
    const Case cases[] = {
        {"localhost, comments, a longer name containing the domain, tabs",
         "127.0.0.1\tlocalhost\n::1     localhost ip6-localhost\n"
         "# shop.example.com is pinned below while the client runs\n"
         "10.0.0.5 api.shop.example.com\n10.0.0.6\tshop.example.com.cn\n"
         "192.168.1.5 printer.local # near shop.example.com\n"},
        {"no final line feed", "127.0.0.1 localhost\n10.0.0.5 api.shop.example.com"},
        {"the shop's own pin of the domain", "127.0.0.1 localhost\n10.9.9.9\tshop.example.com\n"},
        {"empty lines at the end", "127.0.0.1 localhost\n\n\n"},
        {"carriage returns", "127.0.0.1 localhost\r\n# shop.example.com\r\n"},
        {"a carriage return and no line feed at the end", "127.0.0.1 localhost\r"},
        {"empty file", ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("hosts");
        writeFile(path, c.shop);
        ASSERT_EQ(rewriteHostsFile(path, managed, {ours}), HostsResult::Written) << c.name;
        const std::string pinned = readFile(path);
        // rfind with position 0 looks at the start of the text alone, so this checks that the
        // shop's bytes are a prefix. What follows them can be a line feed as well as our line,
        // when the shop's text ends without one.
        EXPECT_EQ(pinned.rfind(c.shop, 0), 0u) << c.name << ":\n" << pinned;
        EXPECT_NE(pinned.find("10.0.0.2 shop.example.com"), std::string::npos) << c.name;
        // An empty list of new lines is the exit clean-up. It also has to take back a line feed
        // added before our line, or the file without a final line feed would come back one byte
        // longer.
        EXPECT_EQ(rewriteHostsFile(path, managed, {}), HostsResult::Written) << c.name;
        EXPECT_EQ(readFile(path), c.shop) << c.name;
        // Nothing of ours is left: the file is not touched again.
        EXPECT_EQ(rewriteHostsFile(path, managed, {}), HostsResult::Unchanged) << c.name;
        EXPECT_EQ(readFile(path), c.shop) << c.name;
    }
}

TEST(HostsFile, ReplacesTheFileKeepingModeAndOwner) {
    SoftwareLog log;
    TempDir dir;
    const std::string path = dir.file("hosts");
    // A line of ours left by a run that never reached its clean-up.
    writeFile(path, "127.0.0.1 localhost\n1.1.1.1 shop.marvix.test # marvixshop\n# keep me\n\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    // Changing a file's owner to another user needs root, so the owner checks are made just for
    // root; the mode is checked for any user.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path.c_str(), 1234, 2345), 0);
    }
    struct stat before {};
    stat(path.c_str(), &before);

    EXPECT_EQ(rewriteHostsFile(path, kManaged, {pinnedHostsLine("10.0.0.2", "shop.marvix.test")}),
              HostsResult::Written);
    EXPECT_EQ(readFile(path),
              "127.0.0.1 localhost\n# keep me\n\n10.0.0.2 shop.marvix.test # marvixshop\n");
    struct stat after {};
    stat(path.c_str(), &after);
    // The inode tells the two ways of writing apart: a rename brings in a new file with a new
    // number, while a rewrite in place would keep the old one. Because the file is new, its mode
    // and owner have to be copied over from the old one.
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file was renamed into place";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(after.st_uid, 1234u);
        EXPECT_EQ(after.st_gid, 2345u);
    }
    // Nothing else is left in the folder.
    EXPECT_EQ(system(("test $(ls -A " + dir.path() + " | wc -l) -eq 1").c_str()), 0);
    // Replacing by rename logs nothing, unlike the rewrite in place tested further down.
    EXPECT_TRUE(log.messages().empty());

    // Removal: the same without new lines.
    EXPECT_EQ(rewriteHostsFile(path, kManaged, {}), HostsResult::Written);
    EXPECT_EQ(readFile(path), "127.0.0.1 localhost\n# keep me\n\n");
}

TEST(HostsFile, WritesThroughASymbolicLink) {
    TempDir dir;
    writeFile(dir.file("real-hosts"), "127.0.0.1 localhost\n");
    ASSERT_EQ(symlink(dir.file("real-hosts").c_str(), dir.file("hosts").c_str()), 0);
    // New lines are written as given: this one has no mark, and none is added.
    EXPECT_EQ(rewriteHostsFile(dir.file("hosts"), kManaged, {"10.0.0.2 api.marvix.test\n"}),
              HostsResult::Written);
    struct stat link {};
    // lstat describes the link itself, where stat would follow it. Renaming onto the link's own
    // path would have put a plain file there and left real-hosts with its old text.
    ASSERT_EQ(lstat(dir.file("hosts").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(readFile(dir.file("real-hosts")), "127.0.0.1 localhost\n10.0.0.2 api.marvix.test\n");
}

TEST(HostsFile, ReadFailuresWriteNothing) {
    SoftwareLog log;
    TempDir dir;
    EXPECT_EQ(rewriteHostsFile(dir.file("missing"), kManaged, {"10.0.0.2 api.marvix.test\n"}),
              HostsResult::OpenFailed);
    // A failed open must not leave a new file behind, so the path still does not exist.
    EXPECT_EQ(access(dir.file("missing").c_str(), F_OK), -1);
    // A folder opens but cannot be read.
    EXPECT_EQ(rewriteHostsFile(dir.path(), kManaged, {}), HostsResult::ReadFailed);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"open file fail 1", "read file error 1"}));
}

// Runs `body` in a child process with a mount namespace of its own, so it may
// bind-mount and mount small file systems; its exit code comes back, or -1
// when the system does not allow such a namespace.
int inOwnMountNamespace(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Making the mounts private comes before the body runs: where the root mount is shared, a
        // new namespace alone would still pass the child's mounts on to the rest of the system.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(100);
        // _exit leaves without running destructors or exit handlers, so the child's copies of the
        // parent's objects, such as its TempDir, are not cleaned up under the parent.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Exit code 100 is reserved for "cannot be done here". The bodies below return it as well when
    // their own mount fails, and the caller then skips the test, so a body must not use it for a
    // failed check.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 100)
        return -1;
    return WEXITSTATUS(status);
}

// A bind-mounted hosts file (as containers have it) cannot be renamed over:
// it is rewritten in place, and the log says so.
TEST(HostsFile, BindMountedFileIsRewrittenInPlace) {
    SoftwareLog log;
    TempDir dir;
    const std::string source = dir.file("outer-hosts"), path = dir.file("hosts");
    // The new text has to be shorter than the old. The dropped line is 37 bytes and the added one
    // 26, so without cutting the file to its new length 11 old bytes would remain at the end.
    writeFile(source,
              "127.0.0.1 localhost\n1.1.1.1 api.marvix.test # marvixshop\n127.0.0.1 a-long-line-"
              "that-makes-the-old-file-longer-than-the-new-one\n");
    // A bind mount of a file needs an existing file to cover.
    writeFile(path, "");
    const int code = inOwnMountNamespace([&] {
        if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 100;
        return rewriteHostsFile(path, kManaged, {"10.0.0.2 shop.marvix.test\n"}) ==
                       HostsResult::Written
                   ? 0
                   : 1;
    });
    if (code < 0)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(code, 0);
    // The mount existed in the child's namespace alone, so here `path` is still the empty file.
    // The rewrite shows in the source, whose contents the child changed through the mount.
    EXPECT_EQ(readFile(source), "127.0.0.1 localhost\n127.0.0.1 a-long-line-that-makes-the-old-"
                                "file-longer-than-the-new-one\n10.0.0.2 shop.marvix.test\n");
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    // Only the start is compared, because the reason for the failed rename follows it.
    EXPECT_EQ(messages[0].rfind("hosts file rewritten in place (rename: ", 0), 0u) << messages[0];
}

// The fault this mends: truncating in place and then running out of room
// lost the whole file. Now a full disk leaves the old file as it was.
TEST(HostsFile, FullDiskLeavesTheOldFile) {
    SoftwareLog log;
    TempDir dir;
    const std::string folder = dir.file("etc");
    mkdir(folder.c_str(), 0755);
    const std::string original = "127.0.0.1 localhost\n192.168.1.5 printer.local\n";
    const int code = inOwnMountNamespace([&] {
        // The file system is mounted before the hosts file is written; a file written earlier
        // would be hidden under the mount.
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=8k") != 0)
            return 100;
        const std::string path = folder + "/hosts";
        writeFile(path, original);
        // Fill the rest of the file system.
        const int fill = open((folder + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(512, 'x');
        // With 4 KiB pages, size=8k is two pages. The 46-byte hosts file takes one and this file
        // the other, so eight blocks of 512 bytes fit and the ninth write fails, which ends the
        // loop.
        while (write(fill, block.data(), block.size()) > 0) {
        }
        close(fill);
        std::vector<std::string> lines;
        // These lines make 1718 bytes, 1764 with the old text, and a new file for them needs a
        // page that is no longer there.
        for (int i = 0; i < 64; ++i)
            lines.push_back("10.0.0." + std::to_string(i) + " shop.marvix.test\n");
        const HostsResult result = rewriteHostsFile(path, kManaged, lines);
        // The file is read here in the child, since the small file system is not visible to the
        // parent. This check comes first, so a changed file gives 2 whatever the call returned.
        if (readFile(path) != original)
            return 2;
        return result == HostsResult::WriteFailed ? 0 : 1;
    });
    if (code < 0)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(code, 0) << "1: reported as written, 2: the old file was changed";
    const auto messages = log.messages();
    ASSERT_FALSE(messages.empty());
    // The failed write is logged first and the outcome last. Looking at the two ends leaves room
    // for other messages between them.
    EXPECT_EQ(messages.back(), "hosts file left unchanged");
    EXPECT_EQ(messages.front(), "part data write fail 1");
}

} // namespace
} // namespace marvix
