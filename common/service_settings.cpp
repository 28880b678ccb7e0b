#include "common/service_settings.h"

#include "common/paths.h"
#include "common/settings.h"

namespace marvix {

namespace {
constexpr char kSection[] = "Service";
}

std::string serviceIniPath() {
    return executableFolder() + "service.ini";
}

ServiceSettings loadServiceSettings(const std::string& path) {
    ServiceSettings s;
    auto read = [&](const char* key, const char* fallback) {
        std::string v = readIniString(path, kSection, key, fallback);
        return v.empty() ? std::string(fallback) : v;
    };
    s.startUrl = read("startUrl", kDefaultStartUrl);
    s.webSite = read("webSite", kDefaultWebSite);
    s.channelService = read("channelService", kDefaultChannelService);
    s.supportAccount = read("supportAccount", kDefaultSupportAccount);
    s.supportPhone = read("supportPhone", kDefaultSupportPhone);
    if (std::string publisher = readIniString(path, kSection, "upgradePublisher", "");
        !publisher.empty())
        s.upgradePublisher = publisher;
    if (std::string key = readIniString(path, kSection, "channelKey", ""); !key.empty())
        s.channelKey = key;
    return s;
}

std::string serviceSetting(const std::string& section, const std::string& key,
                           const std::string& fallback) {
    return readIniString(serviceIniPath(), section, key, fallback);
}

} // namespace marvix
