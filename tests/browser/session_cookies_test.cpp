/*
 * Exercises the file that keeps session cookies between runs: saving, loading, removing, and
 * reading damaged or oversized content. Cookies are encoded as a header line followed by one
 * tab-separated line per cookie, and decoding drops bad lines without giving up the good ones.
 * Tests that touch the disk work in a temporary folder of their own. One test redirects
 * XDG_DATA_HOME for a moment to learn the real path, and has to put it back because the
 * environment belongs to the whole process.
 */
#include "browser/session_cookies.h"

#include "common/cache.h"
#include "common/paths.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace marvix {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// The three cookies differ on purpose: both flags set, a value full of awkward bytes, and an empty
// value with no flags. Their same-site settings are Lax, Strict and None. Tests below rely on
// there being exactly three.
std::vector<StoredCookie> sampleCookies() {
    StoredCookie login;
    login.name = "SESSIONID";
    login.value = "a1b2c3";
    login.domain = "shop.example";
    login.path = "/";
    login.secure = true;
    login.httpOnly = true;
    login.sameSite = CookieSameSite::Lax;

    // Whatever bytes a value holds come back unchanged.
    StoredCookie odd;
    odd.name = "cart";
    // The explicit length covers the whole literal: 19 bytes up to and including the first quote,
    // 6 for the two Chinese characters in UTF-8, then the closing quote and 0x7f, which makes 27.
    // It must be adjusted whenever the text changes.
    odd.value = std::string("100%\ttab\nline\r\x01 ;=\"商品\"\x7f", 27);
    odd.domain = ".shop.example";
    odd.path = "/orders";
    odd.sameSite = CookieSameSite::Strict;

    StoredCookie plain;
    plain.name = "n";
    plain.domain = "127.0.0.1";
    plain.path = "/";
    plain.sameSite = CookieSameSite::None;
    return {login, odd, plain};
}

TEST(SessionCookies, RoundTripThroughTheFileWithOwnerOnlyMode) {
    TempDir dir;
    // Nothing in the test creates the data subfolder, so saving has to make it.
    const std::string path = dir.file("data/session-cookies");
    const std::vector<StoredCookie> cookies = sampleCookies();
    ASSERT_TRUE(saveSessionCookies(path, cookies));

    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask removes the file-type bits that st_mode also holds, leaving the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(loadSessionCookies(path), cookies);

    // One line per cookie after the header; no raw tab or line end inside.
    const std::string text = readFile(path);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("marvix-session-cookies 1\n", 0), 0u);
    // One header and three cookies make 4 line ends. The odd cookie's value holds a line feed, so
    // writing it raw would give 5.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST(SessionCookies, SavingReplacesTheWholeFileAndNothingRemovesIt) {
    TempDir dir;
    const std::string path = dir.file("session-cookies");
    ASSERT_TRUE(saveSessionCookies(path, sampleCookies()));
    const std::vector<StoredCookie> one = {sampleCookies().front()};
    ASSERT_TRUE(saveSessionCookies(path, one));
    EXPECT_EQ(loadSessionCookies(path), one);

    // Saving an empty list leaves no file at all, not a file with just a header; the failing stat
    // below shows it.
    ASSERT_TRUE(saveSessionCookies(path, {}));
    struct stat info {};
    EXPECT_NE(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(removeSessionCookies(path)); // already gone is fine
}

TEST(SessionCookies, ClearingTheCacheRemovesTheFile) {
    TempDir dir;
    const std::string path = dir.file("session-cookies");
    ASSERT_TRUE(saveSessionCookies(path, sampleCookies()));
    EXPECT_TRUE(removeSessionCookies(path));
    EXPECT_TRUE(loadSessionCookies(path).empty());
}

// Damaged cookie lines are followed by one good line, so a count of 1 proves that the bad line was
// dropped and reading went on. A missing or different header makes the whole text count as
// nothing.
TEST(SessionCookies, DamageIsTolerated) {
    const std::string header = "marvix-session-cookies 1\n";
    // The fields are domain, path, flags, same-site, name and value. "sh" sets both the secure and
    // the HTTP-only flag, as the checks at the end of this test show; "-" stands for an unset
    // field.
    const std::string good = "shop.example\t/\tsh\tlax\tSESSIONID\ta1b2c3\n";
    struct DamageCase {
        const char* what;
        std::string text;
        size_t cookies;
    };
    const DamageCase cases[] = {
        {"intact", header + good, 1},
        {"no header", good, 0},
        {"another version", "marvix-session-cookies 2\n" + good, 0},
        {"empty", "", 0},
        {"CR LF line ends", "marvix-session-cookies 1\r\nshop.example\t/\t-\t-\tn\tv\r\n", 1},
        {"no final line end", header + "shop.example\t/\t-\t-\tn\tv", 1},
        {"too few fields", header + "shop.example\t/\t-\tlax\tn\n" + good, 1},
        {"too many fields", header + "shop.example\t/\t-\tlax\tn\tv\tx\n" + good, 1},
        {"bad escape", header + "shop.example\t/\t-\tlax\tn\tv%4\n" + good, 1},
        {"bad hex", header + "shop.example\t/\t-\tlax\tn\t%zz\n" + good, 1},
        {"unknown flag", header + "shop.example\t/\tsx\tlax\tn\tv\n" + good, 1},
        {"unknown same-site", header + "shop.example\t/\t-\tloose\tn\tv\n" + good, 1},
        {"empty name", header + "shop.example\t/\t-\t-\t\tv\n" + good, 1},
        {"empty domain", header + "\t/\t-\t-\tn\tv\n" + good, 1},
        {"raw control byte", header + "shop.example\t/\t-\t-\tn\tv\x01\n" + good, 1},
        {"blank lines", header + "\n\n" + good + "\n", 1},
        {"binary junk", header + std::string("\0\xff\xfe\t\t\t", 7) + "\n" + good, 1},
    };
    for (const DamageCase& c : cases)
        EXPECT_EQ(decodeSessionCookies(c.text).size(), c.cookies) << c.what;

    const std::vector<StoredCookie> read = decodeSessionCookies(header + good);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(read[0].secure);
    EXPECT_TRUE(read[0].httpOnly);
    EXPECT_EQ(read[0].sameSite, CookieSameSite::Lax);
}

TEST(SessionCookies, OversizedOrMissingFilesGiveNoCookies) {
    TempDir dir;
    EXPECT_TRUE(loadSessionCookies(dir.file("missing")).empty());
    EXPECT_TRUE(loadSessionCookies("").empty());
    EXPECT_TRUE(loadSessionCookies(dir.path()).empty()); // a folder

    std::string big = "marvix-session-cookies 1\n";
    const std::string line = "shop.example\t/\t-\t-\tn\t" + std::string(1000, 'v') + "\n";
    // A line is 21 + 1000 + 1 = 1022 bytes, and the loop stops at the first size above the limit.
    // The file is thus too big by 1022 bytes at most, and it yields no cookies rather than the
    // ones that would fit.
    while (big.size() <= kMaxSessionCookiesFileBytes)
        big += line;
    writeFile(dir.file("big"), big);
    EXPECT_TRUE(loadSessionCookies(dir.file("big")).empty());

    // Many small cookies: the first kMaxStoredCookies are read.
    std::string many = "marvix-session-cookies 1\n";
    // Goes ten past the limit. The names n0, n1 and so on differ, so the count cannot be lowered
    // by merging equal cookies.
    for (size_t i = 0; i < kMaxStoredCookies + 10; ++i)
        many += "shop.example\t/\t-\t-\tn" + std::to_string(i) + "\tv\n";
    EXPECT_EQ(decodeSessionCookies(many).size(), kMaxStoredCookies);
}

// The file sits in the browser's data folder, so clearing the cache (at
// start-up after clearCache=1, or at once after Ctrl+Shift+Delete) takes the
// kept logins with it.
TEST(SessionCookies, ClearingTheCacheFolderTakesTheFileWithIt) {
    TempDir dir;
    const char* old = getenv("XDG_DATA_HOME");
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    const std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    const std::string path = sessionCookiesPath();
    const std::string folder = cacheFolder();
    // The environment is restored before the first assertion, since a failing ASSERT leaves the
    // function at once and would pass the temporary folder on to later tests. The path and folder
    // were already taken above.
    if (old)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");

    EXPECT_EQ(path, folder + "session-cookies");
    ASSERT_TRUE(saveSessionCookies(path, sampleCookies()));
    EXPECT_EQ(loadSessionCookies(path).size(), 3u);
    clearCacheFolder(folder);
    EXPECT_TRUE(loadSessionCookies(path).empty());
}

// A plain file stands where a folder is needed. Unlike removed write permission, this also makes
// the save fail when the tests run as root.
TEST(SessionCookies, AFileThatCannotBeWrittenIsReported) {
    TempDir dir;
    writeFile(dir.file("not-a-folder"), "x");
    EXPECT_FALSE(saveSessionCookies(dir.file("not-a-folder/session-cookies"), sampleCookies()));
    EXPECT_FALSE(saveSessionCookies("", sampleCookies()));
}

} // namespace
} // namespace marvix
