/*
 * Turns the text of service.ini into settings, using the INI readers of settings.h. Loading fills
 * addresses and contacts from built-in defaults, but leaves the publisher and the channel key
 * unset when nothing is found; the key is looked for in the INI text first, then in a separate
 * file. The other readers serve any section, and numbers pass through one strict parser.
 */
#include "common/service_settings.h"

#include <cstdlib>

#include "common/paths.h"
#include "common/settings.h"

#include <fstream>

namespace marvix {

namespace {

constexpr char kSection[] = "Service";

// The first line of `path`, blanks around it dropped; empty when the file
// cannot be read. A relative path is taken from the settings file's folder.
std::string readKeyFile(std::string path, const std::string& settingsPath) {
    // An empty path skips this and fails to open below, so an unset "channelKeyFile" yields no
    // key.
    if (!path.empty() && path[0] != '/') {
        const size_t slash = settingsPath.rfind('/');
        // The slash is kept: "key" beside "/a/service.ini" becomes "/a/key".
        path =
            (slash == std::string::npos ? std::string() : settingsPath.substr(0, slash + 1)) + path;
    }
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

} // namespace

std::string serviceIniPath() {
    return layoutServiceIniPath();
}

ServiceSettings loadServiceSettings(const std::string& path) {
    ServiceSettings s;
    auto read = [&](const char* key, const char* fallback) {
        std::string v = readIniString(path, kSection, key, fallback);
        // The reader's own fallback covers a missing key; this covers one present but empty.
        return v.empty() ? std::string(fallback) : v;
    };
    s.startUrl = read("startUrl", kDefaultStartUrl);
    s.webSite = read("webSite", kDefaultWebSite);
    s.channelService = read("channelService", kDefaultChannelService);
    s.supportAccount = read("supportAccount", kDefaultSupportAccount);
    s.supportPhone = read("supportPhone", kDefaultSupportPhone);
    // An empty value counts as unset, so the optional never holds an empty string.
    if (std::string publisher = readIniString(path, kSection, "upgradePublisher", "");
        !publisher.empty())
        s.upgradePublisher = publisher;
    std::string key = readIniString(path, kSection, "channelKey", "");
    // An installed client reads settings every user may read; the key can
    // then sit in a file only the hosts service (root) reads.
    if (key.empty())
        key = readKeyFile(readIniString(path, kSection, "channelKeyFile", ""), path);
    if (!key.empty())
        s.channelKey = key;
    return s;
}

std::string serviceSetting(const std::string& section, const std::string& key,
                           const std::string& fallback) {
    return readIniString(serviceIniPath(), section, key, fallback);
}

void serviceSettings(const std::string& section, const char* const* keys, size_t count,
                     std::optional<std::string>* values) {
    readIniValues(serviceIniPath(), section, keys, count, values);
}

std::optional<long long> wholeNumberSetting(const std::string& section, const std::string& key) {
    // A missing key arrives as empty text, which has no digits and so gives nullopt.
    return wholeNumber(serviceSetting(section, key));
}

std::optional<long long> wholeNumber(const std::string& text) {
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // For "12 " parsing stops at index 2 and only a blank follows, giving 12; "12x" stops there
    // too, but the "x" rejects it.
    const bool whole =
        end != text.c_str() &&
        text.find_first_not_of(" \t\r", size_t(end - text.c_str())) == std::string::npos;
    return whole ? std::optional<long long>(value) : std::nullopt;
}

} // namespace marvix
