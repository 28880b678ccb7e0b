// Pieces of the host's start-up that need no window: the command-line
// switches, the cache request and the firewall exception. Called on the main thread before the loop
// runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace marvix {

// The switches of the host executable. Every one is optional.
struct HostOptions {
    std::string startUrl;   // --start-url=URL: replaces the start page setting
    std::string appDir;     // --app-dir=DIR: replaces the executable folder
    std::string printer;    // --printer=PATH: a fixed printer device, no discovery
    std::string landline;   // --landline=sim:SOCKET (simulated box) or module:PATH
    std::string messageLog; // --message-log=FILE: one line per handled message
    bool help = false;      // --help
    bool version = false;   // --version
};

// Reads the switches (program name excluded). An unknown switch, a switch
// without its value or a --landline value other than "sim:..." or "module:..." gives
// nullopt and a text for the user in `error`.
std::optional<HostOptions> parseHostSwitches(const std::vector<std::string>& args,
                                             std::string& error);

// What --help prints.
std::string hostUsage();

// The cache request of config.ini: when "clearCache" is exactly 1, writes 0
// back and empties `cacheFolder`. True when the cache was cleared.
bool applyCacheRequest(const std::string& configPath, const std::string& cacheFolder);

} // namespace marvix
