// Which web origins are the service's own. The counter's powers (the `app`
// object, the page callbacks, popups placed by name, upgrade packages)
// belong to the service's pages alone; every place that hands one of them to
// a page asks this one rule, with the origin WebKit computed for the
// document, never with the text of an address.
//
// An origin is scheme + host + port. Trusted are: the origins of the start
// page (the effective one: `--start-url` wins over service.ini) and of
// `webSite`; the service's domains from the channel list, with the scheme
// and port of the start page; and the origins of `[Service] trustedOrigins`,
// a space-separated list in which a host may start with "*." to cover its
// subdomains. An opaque origin ("null": data: documents, sandboxed frames)
// is never trusted.
//
// Pure values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marvix {

struct WebOrigin {
    std::string scheme; // lower case
    std::string host;   // lower case; IPv6 in brackets; "*.x" in a pattern
    int port = 0;       // the scheme's default when the text names none

    bool operator==(const WebOrigin& other) const {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
};

// The origin of an address or of a serialized origin ("http://127.0.0.1:8080",
// "HTTPS://Shop.Example/shop?x", "https://*.example.cn"). nullopt for "null",
// for text without "scheme://", and for a scheme with an authority but no
// host (except "file", whose origin has none). User names and passwords
// before "@" are not part of the origin.
std::optional<WebOrigin> parseWebOrigin(std::string_view text);

// "scheme://host:port", the port always written, the form kept in lists.
std::string originText(const WebOrigin& origin);

class OriginTrust {
public:
    OriginTrust() = default;
    // From a list made by toText() (or the setting's text): entries that do
    // not parse are skipped.
    static OriginTrust fromText(std::string_view spaceSeparated);

    // The deployment's trusted origins: `startUrl` (the effective start page),
    // `webSite`, every domain of `channelDomains` with the start page's
    // scheme and port, and the setting `trustedOrigins` (its text).
    static OriginTrust forDeployment(const std::string& startUrl, const std::string& webSite,
                                     const std::vector<std::string>& channelDomains,
                                     const std::string& trustedOrigins);

    void add(const WebOrigin& origin);
    // True when `origin` (WebKit's serialization of a document's origin, or
    // an address whose origin counts, such as a download's) is one of the
    // trusted origins or inside a "*." pattern's subdomains.
    bool trusts(std::string_view origin) const;
    bool trusts(const WebOrigin& origin) const;

    // The list, space-separated, in the form fromText reads.
    std::string toText() const;
    const std::vector<WebOrigin>& origins() const { return m_origins; }

private:
    std::vector<WebOrigin> m_origins;
};

// A frame may use the counter when its own origin and its main frame's
// origin are trusted and it is not sandboxed (a sandboxed frame is never
// trusted, even one allowed its parent's origin).
bool frameTrusted(const OriginTrust& trust, std::string_view frameOrigin,
                  std::string_view mainFrameOrigin, bool sandboxed);

} // namespace marvix
