// INI settings files, in the dialect described in ini_text.h. No file is
// kept open, so several processes may use one file. A reader keeps the text
// it read and uses it again while one stat shows the file unchanged (same
// device, inode, size, modification and change times); a file modified in
// the last two seconds is read afresh every time, since a coarse timestamp
// could hide a second write within the same tick. Writers wait for each
// other, in this process and in others. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace marvix {

// Reads that belong together, such as those of one print job: while a batch
// lives, each file is checked once on this thread, at its first read, and
// every later read of it in the batch sees that same text. A change made
// meanwhile is seen by the next batch. A batch opened inside another one
// changes nothing. For the thread that makes it only.
class SettingsReadBatch {
public:
    SettingsReadBatch();
    ~SettingsReadBatch();
    SettingsReadBatch(const SettingsReadBatch&) = delete;
    SettingsReadBatch& operator=(const SettingsReadBatch&) = delete;

private:
    bool m_outer = false; // the batch that opened this thread's batch
};

// Reads a number the way the counter has always read its INI files: optional
// blanks, an optional sign, then the leading decimal digits ("12abc" is 12).
// A missing file, section or key, or a value without leading digits, gives
// `fallback`.
int readIniInt(const std::string& path, const std::string& section, const std::string& key,
               int fallback);

// Reads a text value; `fallback` when the file, section or key is missing or
// the file cannot be read.
std::string readIniString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& fallback);

// Several keys of one section with one look at the file: values[i] is the
// value of keys[i] as readIniString would find it, or nullopt when the file,
// the section or the key is missing. `values` has room for `count`.
void readIniValues(const std::string& path, const std::string& section, const char* const* keys,
                   size_t count, std::optional<std::string>* values);

// Sets one value by changing its line only: every other byte (comments, a
// byte-order mark, line ends, unknown keys) stays. A missing key or section
// is added, a missing file created (mode 0600, whatever the umask: the
// files hold the shop's own state). The file is replaced atomically (a
// temporary file in the same folder, then a rename) and keeps its mode; a
// symbolic link stays a link. False, with the file unchanged, when it exists
// but cannot be read or is read-only, when the folder cannot be written, or
// when the names or the value cannot be written as one line (see
// setIniValue).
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
