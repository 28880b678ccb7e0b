// The folders the client uses. Every folder path ends with "/". Thread-safe;
// the overrides are meant to be set once, at start-up, before threads start.
//
// Two layouts. In a build tree, or wherever the program was simply copied,
// the client keeps its files beside the executable, as the counter always
// has. An installed package puts the file "installed.ini" beside the
// executable: that folder is read-only for the user at the counter, so what
// the client writes (logs, ordex.ini, receipt images) goes to a folder of the
// user's own, $XDG_STATE_HOME/marvixshop/, and the deployment settings are
// the one file the package owns, named in installed.ini. "--app-dir=DIR" puts
// everything in DIR in both layouts.
#pragma once

#include <optional>
#include <string>

namespace marvix {

// The name of the file that marks an installed program, beside the executable.
inline constexpr char kInstalledMarkerName[] = "installed.ini";

struct FolderLayout {
    std::string clientFolder;   // logs ("log/"), ordex.ini, receipt images ("images/")
    std::string serviceIniPath; // the deployment settings (service.ini)
    bool installed = false;     // the per-user folder of an installed program
};

// The layout, from its inputs: `programFolder` holds the executable; `appDir`
// is the --app-dir switch (empty: none); `installedServiceIni` is the
// service.ini path named by installed.ini, nullopt when the program is not
// installed (an empty path names the default, /etc/marvixshop/service.ini);
// `stateHome` and `home` are $XDG_STATE_HOME and the home folder (a relative
// $XDG_STATE_HOME is ignored, as the XDG rules ask). An installed program
// whose user has no home at all keeps its files beside the executable, where
// writing simply fails.
FolderLayout chooseFolderLayout(const std::string& programFolder, const std::string& appDir,
                                const std::optional<std::string>& installedServiceIni,
                                const std::string& stateHome, const std::string& home);

// The service.ini path installed.ini in `programFolder` names; nullopt
// without installed.ini.
std::optional<std::string> installedServiceIni(const std::string& programFolder);

// This process's layout: an override when one is set, else the one chosen
// for programFolder() and the environment at the first call.
FolderLayout folderLayout();
// folderLayout().serviceIniPath without a copy of the rest: every setting
// read asks for it, several times a print job.
std::string layoutServiceIniPath();

// The folder of the running executable (/proc/self/exe): the program's own
// files (the web-process extension, the icons of a build tree). Never
// overridden.
std::string programFolder();

// The client folder: the folder the counter calls "the executable folder"
// (logs, ordex.ini, receipt images). folderLayout().clientFolder.
std::string executableFolder();

// --app-dir, tests: `folder` becomes the client folder and holds service.ini
// too. An empty text removes any override.
void setExecutableFolder(const std::string& folder);

// The web-process extension: the folders its host chose (the extension's
// own process is WebKit's program, whose folder says nothing).
void setFolderLayout(const std::string& clientFolder, const std::string& serviceIniPath);

// Where a relative module path (the caller-ID box maker's module) is taken
// from: the --app-dir folder when one is given, else the program folder.
std::string moduleFolder();

// executableFolder() + "log/": the logs. Never created by the logger.
std::string logFolder();

// The installation's part that only the user's own session can do: for an
// installed program, creates the per-user client folder and its "log"
// folder (mode 0700) when missing. Does nothing in a build tree or with an
// override. False when a folder could not be made.
bool prepareClientFolder(const FolderLayout& layout);
inline bool prepareClientFolder() {
    return prepareClientFolder(folderLayout());
}

// The user's local application data: $XDG_DATA_HOME, else $HOME/.local/share,
// else the home folder of the account; empty when none can be found.
std::string localDataFolder();

// local data + "/quorvanemarvixshopconfig/" + "config.ini"; the folder is
// created on the way (failures ignored). The bare "config.ini" when the
// local data folder cannot be found.
std::string configFilePath();

// local data + "/quorvanemarvixshop/": the browser's disk cache. Empty when
// the local data folder cannot be found.
std::string cacheFolder();

// The XDG download folder, else $HOME/Downloads/; empty when neither is known.
std::string downloadsFolder();

// The XDG desktop folder, else $HOME/Desktop/; empty when neither is known.
std::string desktopFolder();

// Ensures a trailing "/" (an empty text stays empty).
std::string withTrailingSlash(std::string folder);

} // namespace marvix
