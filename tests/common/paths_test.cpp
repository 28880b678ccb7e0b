#include "common/paths.h"
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace marvix {
namespace {

using test::TempDir;

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : m_name(name) {
        if (const char* old = getenv(name))
            m_old = old, m_had = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar() {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

TEST(Paths, ExecutableFolderEndsWithSlashAndCanBeReplaced) {
    const std::string real = executableFolder();
    ASSERT_FALSE(real.empty());
    EXPECT_EQ(real.back(), '/');
    EXPECT_EQ(real.front(), '/');
    setExecutableFolder("/opt/marvix");
    EXPECT_EQ(executableFolder(), "/opt/marvix/");
    EXPECT_EQ(logFolder(), "/opt/marvix/log/");
    setExecutableFolder("");
    EXPECT_EQ(executableFolder(), real);
}

TEST(Paths, ConfigAndCacheFollowLocalData) {
    TempDir dir;
    EnvVar data("XDG_DATA_HOME", dir.path().c_str());
    EXPECT_EQ(cacheFolder(), dir.path() + "quorvanemarvixshop/");
    const std::string config = configFilePath();
    EXPECT_EQ(config, dir.path() + "quorvanemarvixshopconfig/config.ini");
    struct stat st;
    EXPECT_EQ(stat((dir.path() + "quorvanemarvixshopconfig").c_str(), &st), 0)
        << "building the path creates the folder";
}

TEST(Paths, FallBackToHomeThenToBareNames) {
    TempDir dir;
    EnvVar data("XDG_DATA_HOME", nullptr);
    {
        EnvVar home("HOME", dir.path().c_str());
        EXPECT_EQ(cacheFolder(), dir.path() + ".local/share/quorvanemarvixshop/");
    }
    // A relative XDG_DATA_HOME is invalid by the XDG rules and is ignored.
    EnvVar relative("XDG_DATA_HOME", "relative/path");
    EnvVar home("HOME", dir.path().c_str());
    EXPECT_EQ(cacheFolder(), dir.path() + ".local/share/quorvanemarvixshop/");
    EXPECT_EQ(withTrailingSlash(""), "");
    EXPECT_EQ(withTrailingSlash("/a"), "/a/");
    EXPECT_EQ(withTrailingSlash("/a/"), "/a/");
}

TEST(Paths, DownloadsAndDesktopAreFolders) {
    const std::string downloads = downloadsFolder();
    const std::string desktop = desktopFolder();
    ASSERT_FALSE(downloads.empty());
    ASSERT_FALSE(desktop.empty());
    EXPECT_EQ(downloads.back(), '/');
    EXPECT_EQ(desktop.back(), '/');
}

} // namespace
} // namespace marvix
