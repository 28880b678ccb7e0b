#include "common/paths.h"

#include <glib.h>
#include <limits.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace marvix {

namespace {

std::mutex g_lock;
std::string g_executableOverride;

std::string homeFolder() {
    if (const char* home = getenv("HOME"); home && *home)
        return home;
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* result = nullptr;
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

std::string executableFolder() {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!g_executableOverride.empty())
            return g_executableOverride;
    }
    char path[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0)
        return "./";
    std::string full(path, static_cast<size_t>(n));
    const size_t slash = full.rfind('/');
    return slash == std::string::npos ? "./" : full.substr(0, slash + 1);
}

void setExecutableFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_executableOverride = withTrailingSlash(folder);
}

std::string logFolder() { return executableFolder() + "log/"; }

std::string localDataFolder() {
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
    return base.empty() ? std::string() : base + "quorvanemarvixshop/";
}

std::string downloadsFolder() { return specialFolder(G_USER_DIRECTORY_DOWNLOAD, "Downloads"); }

std::string desktopFolder() { return specialFolder(G_USER_DIRECTORY_DESKTOP, "Desktop"); }

} // namespace marvix
