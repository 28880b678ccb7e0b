#include "common/cache.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix {
namespace {

using test::TempDir;
using test::writeFile;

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
    const std::string cwd = get_current_dir_name();
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    clearCacheFolder("");
    EXPECT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_TRUE(exists(dir.file("keep")));
    clearCacheFolder(dir.file("missing/"));
}

TEST(CacheClearing, AFileThatCannotBeDeletedIsEmptiedAndTheRestGoes) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root may delete from a read-only folder";
    TempDir dir;
    const std::string cache = dir.file("cache/");
    mkdir(cache.c_str(), 0700);
    mkdir((cache + "locked").c_str(), 0700);
    writeFile(cache + "locked/data", "0123456789");
    writeFile(cache + "other", "o");
    chmod((cache + "locked").c_str(), 0500);

    clearCacheFolder(cache);

    EXPECT_FALSE(exists(cache + "other"));
    EXPECT_TRUE(exists(cache + "locked/data"));
    EXPECT_EQ(test::readFile(cache + "locked/data"), "");
}

} // namespace
} // namespace marvix
