// INI settings files, read and written with GLib's key files. Every call
// opens, reads (and writes) the file afresh, so several processes may use one
// file; none keeps it open. Thread-safe.
#pragma once

#include <string>

namespace marvix {

// Reads a number the way the counter has always read its INI files: optional
// blanks, an optional sign, then the leading decimal digits ("12abc" is 12).
// A missing file, section or key, or a value without leading digits, gives
// `fallback`.
int readIniInt(const std::string& path, const std::string& section, const std::string& key,
               int fallback);

// Reads a text value; `fallback` when the file, section or key is missing.
std::string readIniString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& fallback);

// Sets one value, keeping every other line (comments included), creating the
// file when missing. The file is replaced atomically. False on failure.
bool writeIniString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value);

// "clearCache" in section "Cache" of config.ini: only exactly 1 asks for the
// browser cache to be cleared at the next start.
int readClearCache(const std::string& configPath);
bool writeClearCache(const std::string& configPath, int value);

// "isAdd" in section "addFirewall" of ordex.ini beside the executable: 0
// (missing, not a number) means the firewall exception was not added yet.
std::string ordexIniPath();
int readFirewallAdded(const std::string& ordexPath);
bool writeFirewallAdded(const std::string& ordexPath, int value);

} // namespace marvix
