// Session cookies kept across a restart. WebKit's cookie store keeps only
// cookies with an expiry; the shop's login lives in a session cookie. At
// shutdown the window code reads the session cookies from WebKit's cookie
// manager and saves them here; at the next start it adds them back before the
// start page loads. Clearing the cache removes the file.
//
// The file sits in the browser's data folder (cacheFolder(), beside WebKit's
// own cookie database) with owner-only permissions (0600), like WebKit's
// cookie database; the values are login tokens. It is a text file:
//
//   marvix-session-cookies 1
//   <domain> TAB <path> TAB <flags> TAB <same-site> TAB <name> TAB <value>
//   ...
//
// flags: "-" or letters "s" (secure) and "h" (HTTP only); same-site: "none",
// "lax", "strict" or "-" (not set). Each field is percent-encoded where it
// holds '%', a tab, a line end or another control character.
//
// Any thread, one caller at a time per file.
#pragma once

#include <string>
#include <vector>

namespace marvix {

enum class CookieSameSite { Unset, None, Lax, Strict };

struct StoredCookie {
    std::string name;
    std::string value;
    std::string domain; // as WebKit gives it, e.g. ".shop.example" or "shop.example"
    std::string path;   // "/" when WebKit gives none
    bool secure = false;
    bool httpOnly = false;
    CookieSameSite sameSite = CookieSameSite::Unset;

    bool operator==(const StoredCookie& other) const;
};

// cacheFolder() + "session-cookies"; empty when the data folder is unknown.
std::string sessionCookiesPath();

// The file's text for `cookies`.
std::string encodeSessionCookies(const std::vector<StoredCookie>& cookies);

// The cookies in `text`. Damage is tolerated: a missing or unknown first
// line gives no cookies; a line with the wrong number of fields, a bad
// escape, an empty name or an empty domain is skipped; the rest is read.
// At most kMaxStoredCookies cookies are read.
std::vector<StoredCookie> decodeSessionCookies(const std::string& text);

inline constexpr std::size_t kMaxStoredCookies = 3000;
inline constexpr std::size_t kMaxSessionCookiesFileBytes = 4 * 1024 * 1024;

// Writes the file atomically (a temporary file of mode 0600 beside it, then
// renamed over it). An empty list removes the file. False when the file
// cannot be written (the old file then stays as it was).
bool saveSessionCookies(const std::string& path, const std::vector<StoredCookie>& cookies);

// The cookies in the file; none when it is missing, unreadable, larger than
// kMaxSessionCookiesFileBytes or damaged beyond use.
std::vector<StoredCookie> loadSessionCookies(const std::string& path);

// Removes the file (clearing the cache). True when it is gone afterwards.
bool removeSessionCookies(const std::string& path);

} // namespace marvix
