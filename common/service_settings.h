// Deployment settings: where the service lives and who supports the shop.
// They are kept in "service.ini", section "Service": beside the executable,
// or, for an installed program, the one file the package owns (paths.h).
// The addresses and contacts have built-in defaults. The channel-list key
// has none (it is a secret shared with the service), and neither has the
// publisher upgrade packages must be signed by: a client that was never told
// whom to trust runs no upgrade at all.
//
// The same file carries the settings of other subsystems in sections of
// their own ("Devices", "Printing", ...); `serviceSetting` reads those.
//
// Thread-safe. Every call sees the file as it is now; the text is read
// again only when the file changed (settings.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace marvix {

struct ServiceSettings {
    std::string startUrl;       // the merchant web application, path "/shop"
    std::string webSite;        // the service's web site, shown to the user
    std::string channelService; // base address of the channel-list service
    std::string supportAccount; // public account name on the error page
    std::string supportPhone;   // support contact number on the error page
    // The signer an upgrade package must name; none when unset.
    std::optional<std::string> upgradePublisher;
    std::optional<std::string> channelKey; // 32 hexadecimal digits; none when unset
};

// The deployment settings file: folderLayout().serviceIniPath.
std::string serviceIniPath();

// The settings from `path` (default: serviceIniPath()), defaults filled in.
ServiceSettings loadServiceSettings(const std::string& path = serviceIniPath());

// One value from any section of service.ini; `fallback` when missing.
std::string serviceSetting(const std::string& section, const std::string& key,
                           const std::string& fallback = {});

// Several values of one section of service.ini with one look at the file:
// values[i] for keys[i], nullopt when missing (readIniValues).
void serviceSettings(const std::string& section, const char* const* keys, size_t count,
                     std::optional<std::string>* values);

// A setting that must be a whole number (blanks around it allowed): its
// value, or nullopt when it is missing or anything else ("8MB" too, which
// would otherwise read as 8).
std::optional<long long> wholeNumberSetting(const std::string& section, const std::string& key);
// The same test on a value already read.
std::optional<long long> wholeNumber(const std::string& text);

// The built-in defaults (reserved ".example" addresses).
inline constexpr char kDefaultStartUrl[] = "https://shop.marvix.example/shop";
inline constexpr char kDefaultWebSite[] = "https://www.marvix.example";
inline constexpr char kDefaultChannelService[] = "https://channel.marvix.example";
inline constexpr char kDefaultSupportAccount[] = "Marvix";
inline constexpr char kDefaultSupportPhone[] = "400-000-0000";

} // namespace marvix
