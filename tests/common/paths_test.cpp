#include "common/paths.h"
#include "common/service_settings.h"
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace marvix {
namespace {

using test::TempDir;
using test::writeFile;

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

// Where the client's files go: beside the executable in a build tree, per
// user when installed, and all in --app-dir when it is given.
TEST(Paths, FolderLayoutChoice) {
    const std::optional<std::string> none;
    const std::optional<std::string> etc = std::string("/etc/marvixshop/service.ini");
    struct Case {
        const char* name;
        std::string appDir;
        std::optional<std::string> installed;
        std::string stateHome, home;
        FolderLayout expected;
    };
    const Case cases[] = {
        {"build tree", "", none, "/s", "/home/u", {"/opt/b/", "/opt/b/service.ini", false}},
        {"build tree, --app-dir",
         "/srv/app",
         none,
         "/s",
         "/home/u",
         {"/srv/app/", "/srv/app/service.ini", false}},
        {"installed",
         "",
         etc,
         "/home/u/state",
         "/home/u",
         {"/home/u/state/marvixshop/", "/etc/marvixshop/service.ini", true}},
        {"installed, no XDG_STATE_HOME",
         "",
         etc,
         "",
         "/home/u",
         {"/home/u/.local/state/marvixshop/", "/etc/marvixshop/service.ini", true}},
        {"installed, relative XDG_STATE_HOME is ignored",
         "",
         etc,
         "state",
         "/home/u/",
         {"/home/u/.local/state/marvixshop/", "/etc/marvixshop/service.ini", true}},
        {"installed, marker names no file",
         "",
         std::string(),
         "/st/",
         "/home/u",
         {"/st/marvixshop/", "/etc/marvixshop/service.ini", true}},
        {"installed, settings elsewhere",
         "",
         std::string("/etc/opt/m/service.ini"),
         "/st",
         "",
         {"/st/marvixshop/", "/etc/opt/m/service.ini", true}},
        {"installed, no home at all",
         "",
         etc,
         "",
         "",
         {"/opt/b/", "/etc/marvixshop/service.ini", false}},
        {"installed, --app-dir wins",
         "/srv/app/",
         etc,
         "/st",
         "/home/u",
         {"/srv/app/", "/srv/app/service.ini", false}},
    };
    for (const Case& c : cases) {
        const FolderLayout got =
            chooseFolderLayout("/opt/b", c.appDir, c.installed, c.stateHome, c.home);
        EXPECT_EQ(got.clientFolder, c.expected.clientFolder) << c.name;
        EXPECT_EQ(got.serviceIniPath, c.expected.serviceIniPath) << c.name;
        EXPECT_EQ(got.installed, c.expected.installed) << c.name;
    }
}

TEST(Paths, InstalledMarkerNamesTheSettingsFile) {
    TempDir dir;
    EXPECT_EQ(installedServiceIni(dir.path()), std::nullopt) << "no marker: not installed";
    writeFile(dir.file(kInstalledMarkerName),
              "; written by the package\n[Layout]\nserviceIni=/etc/opt/marvix/service.ini\n");
    EXPECT_EQ(installedServiceIni(dir.path()),
              std::optional<std::string>("/etc/opt/marvix/service.ini"));
    writeFile(dir.file(kInstalledMarkerName), "");
    EXPECT_EQ(installedServiceIni(dir.path()), std::optional<std::string>(""))
        << "an empty marker still marks an installed program (default settings path)";
}

// The web-process extension takes the host's folders as they are; the
// --app-dir override holds service.ini and relative module paths too.
TEST(Paths, OverridesOfTheHostAndTheExtension) {
    const std::string program = programFolder();
    setFolderLayout("/home/u/.local/state/marvixshop", "/etc/marvixshop/service.ini");
    EXPECT_EQ(executableFolder(), "/home/u/.local/state/marvixshop/");
    EXPECT_EQ(logFolder(), "/home/u/.local/state/marvixshop/log/");
    EXPECT_EQ(serviceIniPath(), "/etc/marvixshop/service.ini");
    EXPECT_EQ(moduleFolder(), program) << "modules belong to the program, not the user";
    setExecutableFolder("/srv/app");
    EXPECT_EQ(serviceIniPath(), "/srv/app/service.ini");
    EXPECT_EQ(moduleFolder(), "/srv/app/");
    setExecutableFolder("");
    EXPECT_EQ(executableFolder(), program) << "the test program has no installed.ini";
    EXPECT_EQ(serviceIniPath(), program + "service.ini");
    EXPECT_EQ(moduleFolder(), program);
}

TEST(Paths, PrepareClientFolderMakesThePrivateFoldersOfAnInstalledClient) {
    TempDir dir;
    const FolderLayout installed{dir.file("state/marvixshop/"), "/etc/marvixshop/service.ini",
                                 true};
    ASSERT_TRUE(prepareClientFolder(installed));
    struct stat st;
    ASSERT_EQ(stat(dir.file("state/marvixshop/log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(dir.file("state/marvixshop").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(prepareClientFolder(installed)) << "a second start finds them";

    // A build tree keeps its rule: the log folder is made by setting it up,
    // never by the client.
    const FolderLayout buildTree{dir.file("build/"), dir.file("build/service.ini"), false};
    EXPECT_TRUE(prepareClientFolder(buildTree));
    EXPECT_NE(stat(dir.file("build").c_str(), &st), 0);

    writeFile(dir.file("file"), "");
    EXPECT_FALSE(prepareClientFolder({dir.file("file/marvixshop/"), "", true}));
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
