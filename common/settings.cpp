#include "common/settings.h"

#include "common/paths.h"

#include <cctype>
#include <climits>
#include <glib.h>
#include <memory>

namespace marvix {

namespace {

struct KeyFileDeleter {
    void operator()(GKeyFile* f) const { g_key_file_free(f); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};

KeyFilePtr loadKeyFile(const std::string& path, bool keepComments) {
    KeyFilePtr file(g_key_file_new());
    const auto flags = keepComments
                           ? static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS |
                                                        G_KEY_FILE_KEEP_TRANSLATIONS)
                           : G_KEY_FILE_NONE;
    if (!g_key_file_load_from_file(file.get(), path.c_str(), flags, nullptr))
        return nullptr;
    return file;
}

bool parseLeadingInt(const char* text, int& value) {
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    long long v = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + (*p++ - '0');
        if (v > INT_MAX)
            v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        v = -v;
    value = static_cast<int>(v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : v));
    return true;
}

} // namespace

std::string readIniString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& fallback) {
    KeyFilePtr file = loadKeyFile(path, false);
    if (!file)
        return fallback;
    std::unique_ptr<char, GFreeDeleter> raw(
        g_key_file_get_value(file.get(), section.c_str(), key.c_str(), nullptr));
    if (!raw)
        return fallback;
    return raw.get();
}

int readIniInt(const std::string& path, const std::string& section, const std::string& key,
               int fallback) {
    KeyFilePtr file = loadKeyFile(path, false);
    if (!file)
        return fallback;
    std::unique_ptr<char, GFreeDeleter> raw(
        g_key_file_get_value(file.get(), section.c_str(), key.c_str(), nullptr));
    int value = fallback;
    if (!raw || !parseLeadingInt(raw.get(), value))
        return fallback;
    return value;
}

bool writeIniString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value) {
    KeyFilePtr file = loadKeyFile(path, true);
    if (!file)
        file.reset(g_key_file_new());
    g_key_file_set_value(file.get(), section.c_str(), key.c_str(), value.c_str());
    return g_key_file_save_to_file(file.get(), path.c_str(), nullptr);
}

int readClearCache(const std::string& configPath) {
    return readIniInt(configPath, "Cache", "clearCache", 0);
}

bool writeClearCache(const std::string& configPath, int value) {
    return writeIniString(configPath, "Cache", "clearCache", std::to_string(value));
}

std::string ordexIniPath() { return executableFolder() + "ordex.ini"; }

int readFirewallAdded(const std::string& ordexPath) {
    return readIniInt(ordexPath, "addFirewall", "isAdd", 0);
}

bool writeFirewallAdded(const std::string& ordexPath, int value) {
    return writeIniString(ordexPath, "addFirewall", "isAdd", std::to_string(value));
}

} // namespace marvix
