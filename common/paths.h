// The folders the client uses. Every folder path ends with "/". Thread-safe;
// the override is meant to be set once, at start-up, before threads start.
#pragma once

#include <string>

namespace marvix {

// The folder of the running executable (/proc/self/exe), or the override.
std::string executableFolder();
// Replaces the executable folder for this process (the "--app-dir" switch,
// tests). An empty text removes the override.
void setExecutableFolder(const std::string& folder);

// executableFolder() + "log/": the logs. Never created by the logger.
std::string logFolder();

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
