// Which web origins are the service's own. The counter's powers (the `app`
// object, the page callbacks, popups placed by name, upgrade packages)
// belong to the service's pages alone; every place that hands one of them to
// a page asks this one rule, with the origin WebKit computed for the
// document, never with the text of an address. Local files are the one
// exception (below).
//
// An origin is scheme + host + port. Trusted are: the origins of the start
// page (the effective one: `--start-url` wins over service.ini) and of
// `webSite`; the service's domains from the channel list, with the scheme
// and port of the start page; and the origins of `[Service] trustedOrigins`,
// a space-separated list in which a host may start with "*." to cover its
// subdomains. An opaque origin ("null": data: documents, sandboxed frames)
// is never trusted.
//
// Local files: WebKit makes every file an origin of its own and serializes
// it as "null" like an opaque one, and read from an address every file has
// the origin "file://", so no origin tells the start file from any other
// file on the disk. A `file:`
// start page therefore trusts exactly its own file, by address (path,
// without query or fragment), and with FileTrust::StartFileFolder every file
// in that file's folder and below it. Nothing else of `file:` is trusted:
// not `webSite`, not `trustedOrigins`.
//
// Addresses and origins are read with GLib's URL parser (GUri); a "*." of a
// pattern is taken off before and put back after. Pure values; any thread.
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
// for text without "scheme://", for a scheme with an authority but no
// host (except "file", whose origin has none), for a host that is no host
// name (an empty label, a character no host name has) or no IPv6 address,
// and where a browser would read another host than GUri, which follows the
// URL standard of RFC 3986 (a backslash in the user name: a browser ends
// the host there). User names and passwords before "@" are not part of the
// origin.
std::optional<WebOrigin> parseWebOrigin(std::string_view text);

// "scheme://host:port", the port always written, the form kept in lists.
// A file's origin is "file://".
std::string originText(const WebOrigin& origin);

// How much of the disk a `file:` start page brings into trust
// (`[Service] trustFileFolder`).
enum class FileTrust {
    StartFile,       // the start file alone
    StartFileFolder, // every file in the start file's folder and below it
};

// A document as the rule sees it: its origin as WebKit serialized it, and
// its address (document.URL; an about:blank or srcdoc document gives its
// parent's), which counts for local files only.
struct DocumentIdentity {
    std::string_view origin;
    std::string_view address;
};

class OriginTrust {
public:
    OriginTrust() = default;
    // From a list made by toText(): entries that do not parse are skipped.
    static OriginTrust fromText(std::string_view spaceSeparated);

    // The deployment's trusted origins: `startUrl` (the effective start page),
    // `webSite`, every domain of `channelDomains` with the start page's
    // scheme and port, and the setting `trustedOrigins` (its text, `file:`
    // entries skipped). A `file:` start page brings its file, or with
    // `files` its folder, instead of an origin and the channel domains.
    static OriginTrust forDeployment(const std::string& startUrl, const std::string& webSite,
                                     const std::vector<std::string>& channelDomains,
                                     const std::string& trustedOrigins,
                                     FileTrust files = FileTrust::StartFile);

    // Adds an origin or a "*." pattern; a file's origin adds nothing.
    void add(const WebOrigin& origin);
    // True when `origin` (WebKit's serialization of a document's origin, or
    // an address whose origin counts, such as a download's) is one of the
    // trusted origins or inside a "*." pattern's subdomains. A `file:`
    // address counts when it is a trusted file; the bare "file://" never.
    bool trusts(std::string_view origin) const;
    bool trusts(const WebOrigin& origin) const;
    // The same for a document: by its origin, or for a local file (origin
    // "null" or "file://" with a `file:` address) by its address.
    bool trusts(const DocumentIdentity& document) const;

    // The list, space-separated, in the form fromText reads: the origins,
    // then the trusted files as `file:` addresses, a folder ending with "/".
    std::string toText() const;
    const std::vector<WebOrigin>& origins() const { return m_origins; }

private:
    bool trustsFileAddress(std::string_view address) const;

    std::vector<WebOrigin> m_origins;
    // Decoded absolute paths; one ending with "/" is a folder.
    std::vector<std::string> m_files;
};

// A frame may use the counter when its own document and its main frame's
// document are trusted and it is not sandboxed (a sandboxed frame is never
// trusted, even one allowed its parent's origin).
bool frameTrusted(const OriginTrust& trust, const DocumentIdentity& frame,
                  const DocumentIdentity& mainFrame, bool sandboxed);

} // namespace marvix
