/*
 * Exercises clearCacheFolder on real temporary trees: nested and hidden entries, symbolic links,
 * empty or missing paths, and a file that cannot be deleted. The tests build a tree, make the call
 * and then check with lstat what is left. The undeletable case needs ordinary permissions, so a
 * root run moves it into a forked child that gives up its privileges and hands the verdict back as
 * its exit status.
 */
#include "common/cache.h"
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace marvix {
namespace {

using test::TempDir;
using test::writeFile;

// lstat looks at the link itself, so a dangling link still counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(CacheClearing, EmptiesANestedTreeAndKeepsTheFolder) {
    TempDir dir;
    const std::string cache = dir.file("cache/");
    mkdir(cache.c_str(), 0700);
    mkdir((cache + "a").c_str(), 0700);
    mkdir((cache + "a/b").c_str(), 0700);
    mkdir((cache + "empty").c_str(), 0700);
    writeFile(cache + "top.bin", "x");
    writeFile(cache + "a/one", "1");
    writeFile(cache + "a/b/two", "2");
    writeFile(cache + ".hidden", "h");

    clearCacheFolder(cache);

    EXPECT_TRUE(exists(cache));
    for (const char* gone : {"top.bin", "a", "a/b/two", "empty", ".hidden"})
        EXPECT_FALSE(exists(cache + gone)) << gone;
}

TEST(CacheClearing, FollowsNoLinksAndAcceptsAPathWithoutSlash) {
    TempDir dir;
    const std::string outside = dir.file("outside/");
    mkdir(outside.c_str(), 0700);
    writeFile(outside + "precious", "keep me");
    const std::string cache = dir.file("cache");
    mkdir(cache.c_str(), 0700);
    ASSERT_EQ(symlink(outside.c_str(), (cache + "/link").c_str()), 0);

    clearCacheFolder(cache);

    EXPECT_FALSE(exists(cache + "/link"));
    EXPECT_TRUE(exists(outside + "precious"));
}

TEST(CacheClearing, EmptyPathOrMissingFolderDeletesNothing) {
    TempDir dir;
    writeFile(dir.file("keep"), "k");
    char* here = get_current_dir_name();
    const std::string cwd = here ? here : "/";
    free(here);
    // Were an empty path taken as the current directory, the file keep would be deleted.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    clearCacheFolder("");
    EXPECT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_TRUE(exists(dir.file("keep")));
    clearCacheFolder(dir.file("missing/"));
}

// Runs `body` as an unprivileged user: root may delete from a read-only
// folder, so the test drops to "nobody" in a child process when it runs as root.
bool runUnprivileged(const std::string& folder, bool (*body)(const std::string&)) {
    if (geteuid() != 0)
        return body(folder);
    // Lets the unprivileged user pass through the outer folder to reach work.
    chmod(folder.c_str(), 0755);
    const std::string work = folder + "work/";
    mkdir(work.c_str(), 0700);
    if (chown(work.c_str(), 65534, 65534) != 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0) {
        // The group must go first: after setuid the process no longer has the right to change it.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        _exit(body(work) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool lockedFileIsEmptiedAndOthersGo(const std::string& base) {
    const std::string cache = base + "cache/";
    mkdir(cache.c_str(), 0700);
    mkdir((cache + "locked").c_str(), 0700);
    writeFile(cache + "locked/data", "0123456789");
    writeFile(cache + "other", "o");
    mkdir((cache + "sub").c_str(), 0700);
    writeFile(cache + "sub/inner", "i");
    // Without write permission on the folder its file cannot be unlinked, but the file's own mode
    // still allows it to be truncated.
    chmod((cache + "locked").c_str(), 0500);

    clearCacheFolder(cache);

    const bool ok = !exists(cache + "other") && !exists(cache + "sub") &&
                    exists(cache + "locked/data") && test::readFile(cache + "locked/data").empty();
    // Gives the write permission back so that the tree can be removed afterwards.
    chmod((cache + "locked").c_str(), 0700);
    return ok;
}

TEST(CacheClearing, AFileThatCannotBeDeletedIsEmptiedAndTheRestGoes) {
    TempDir dir;
    EXPECT_TRUE(runUnprivileged(dir.path(), lockedFileIsEmptiedAndOthersGo));
}

} // namespace
} // namespace marvix
