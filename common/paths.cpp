/*
 * Works out where the client reads and writes, from the program's own location, a marker file and
 * the environment. The layout getters share one pattern: an override kept under g_lock wins,
 * otherwise they use the layout that chosenLayout() computes once. The data, cache, download and
 * desktop folders take another route: they ask the environment, GLib or the account at each call,
 * and no override touches them. Setters affect only later calls, because callers receive copies.
 */
#include "common/paths.h"

#include "common/private_files.h"
#include "common/settings.h"

#include <cerrno>
#include <glib.h>
#include <limits.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace marvix {

namespace {

constexpr char kDefaultInstalledServiceIni[] = "/etc/marvixshop/service.ini";
constexpr char kClientFolderName[] = "marvixshop/";

// Guards the two globals below. The layout in chosenLayout() needs no lock: C++ initialises a
// static local once even with several threads, and it is only read afterwards.
std::mutex g_lock;
std::optional<FolderLayout> g_override;
// True only while g_override came from setExecutableFolder; moduleFolder() needs it to tell that
// override from the one of setFolderLayout.
bool g_appDirOverride = false;

std::string homeFolder() {
    if (const char* home = getenv("HOME"); home && *home)
        return home;
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    // A missing account entry also returns 0, with result left null, so both are tested. pw_dir
    // points into buf, so the returned string must be a copy.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
        result->pw_dir && *result->pw_dir)
        return result->pw_dir;
    return {};
}

std::string specialFolder(GUserDirectory which, const char* fallbackName) {
    if (const gchar* dir = g_get_user_special_dir(which); dir && *dir)
        return withTrailingSlash(dir);
    const std::string home = homeFolder();
    if (home.empty())
        return {};
    return withTrailingSlash(home) + fallbackName + "/";
}

} // namespace

std::string withTrailingSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

std::string programFolder() {
    char path[PATH_MAX + 1];
    // readlink writes no terminating NUL, so the string is built from the length it returns.
    const ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0)
        return "./";
    std::string full(path, static_cast<size_t>(n));
    const size_t slash = full.rfind('/');
    // Keeps the slash: "/usr/bin/app" gives "/usr/bin/".
    return slash == std::string::npos ? "./" : full.substr(0, slash + 1);
}

// The first match wins: appDir, then a program without the marker, then stateHome, then home. For
// an installed program, stateHome "/s" gives "/s/marvixshop/"; a relative "s" with home "/h" gives
// "/h/.local/state/marvixshop/".
FolderLayout chooseFolderLayout(const std::string& programFolder, const std::string& appDir,
                                const std::optional<std::string>& installedServiceIni,
                                const std::string& stateHome, const std::string& home) {
    FolderLayout layout;
    if (!appDir.empty()) {
        layout.clientFolder = withTrailingSlash(appDir);
        layout.serviceIniPath = layout.clientFolder + "service.ini";
        return layout;
    }
    const std::string program = withTrailingSlash(programFolder);
    if (!installedServiceIni) {
        layout.clientFolder = program;
        layout.serviceIniPath = program + "service.ini";
        return layout;
    }
    layout.serviceIniPath =
        installedServiceIni->empty() ? kDefaultInstalledServiceIni : *installedServiceIni;
    std::string base;
    if (!stateHome.empty() && stateHome[0] == '/')
        base = withTrailingSlash(stateHome);
    else if (!home.empty())
        base = withTrailingSlash(home) + ".local/state/";
    // The service.ini path from the marker stays in force here, but installed stays false, so
    // prepareClientFolder() creates nothing.
    if (base.empty()) {
        layout.clientFolder = program;
        return layout;
    }
    layout.clientFolder = base + kClientFolderName;
    layout.installed = true;
    return layout;
}

std::optional<std::string> installedServiceIni(const std::string& programFolder) {
    const std::string marker = withTrailingSlash(programFolder) + kInstalledMarkerName;
    if (::access(marker.c_str(), F_OK) != 0)
        return std::nullopt;
    // An empty path still means installed; only nullopt selects the layout beside the executable.
    return readIniString(marker, "Layout", "serviceIni", "");
}

namespace {

// The layout chosen for the program's folder and the environment.
const FolderLayout& chosenLayout() {
    // Every print job and every setting asks for the layout. Its inputs (the
    // program's folder, installed.ini beside it, the environment) stay as
    // they are while the program runs, so it is worked out once.
    static const FolderLayout kLayout = [] {
        const std::string program = programFolder();
        // An unset variable gives a null pointer, which must not become a std::string, so it is
        // passed on as empty text.
        const char* stateHome = getenv("XDG_STATE_HOME");
        return chooseFolderLayout(program, {}, installedServiceIni(program),
                                  stateHome ? stateHome : "", homeFolder());
    }();
    return kLayout;
}

} // namespace

FolderLayout folderLayout() {
    {
        // The copy is made under the lock, so no setter can change the strings midway. The block
        // ends before chosenLayout(), whose first call reads files.
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_override)
            return *g_override;
    }
    return chosenLayout();
}

std::string layoutServiceIniPath() {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_override)
            return g_override->serviceIniPath;
    }
    return chosenLayout().serviceIniPath;
}

std::string executableFolder() {
    return folderLayout().clientFolder;
}

void setExecutableFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_appDirOverride = !folder.empty();
    if (folder.empty())
        g_override.reset();
    else
        g_override = chooseFolderLayout({}, folder, std::nullopt, {}, {});
}

void setFolderLayout(const std::string& clientFolder, const std::string& serviceIniPath) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_appDirOverride = false;
    // With installed false, prepareClientFolder() makes no folders for this layout.
    g_override = FolderLayout{withTrailingSlash(clientFolder), serviceIniPath, false};
}

std::string moduleFolder() {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_appDirOverride && g_override)
            return g_override->clientFolder;
    }
    return programFolder();
}

std::string logFolder() {
    return executableFolder() + "log/";
}

bool prepareClientFolder(const FolderLayout& layout) {
    if (!layout.installed)
        return true;
    // The first pass also makes missing parents, so the second has only "log/" left to add.
    for (const std::string& folder : {layout.clientFolder, layout.clientFolder + "log/"})
        if (!makePrivateFolders(folder))
            return false;
    return true;
}

std::string localDataFolder() {
    // A relative value counts as unset and falls through to the home folder.
    if (const char* xdg = getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/')
        return withTrailingSlash(xdg);
    const std::string home = homeFolder();
    if (home.empty())
        return {};
    return withTrailingSlash(home) + ".local/share/";
}

std::string configFilePath() {
    const std::string base = localDataFolder();
    if (base.empty())
        return "config.ini";
    const std::string folder = base + "quorvanemarvixshopconfig/";
    g_mkdir_with_parents(folder.c_str(), 0700);
    return folder + "config.ini";
}

std::string cacheFolder() {
    const std::string base = localDataFolder();
    // Without this test an unknown base would turn into a path relative to the working directory.
    return base.empty() ? std::string() : base + "quorvanemarvixshop/";
}

std::string downloadsFolder() {
    return specialFolder(G_USER_DIRECTORY_DOWNLOAD, "Downloads");
}

std::string desktopFolder() {
    return specialFolder(G_USER_DIRECTORY_DESKTOP, "Desktop");
}

} // namespace marvix
