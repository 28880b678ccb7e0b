#include "common/origin_trust.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <glib.h>
#include <memory>

namespace marvix {

namespace {

struct UriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriHolder = std::unique_ptr<GUri, UriUnref>;

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; });
    return out;
}

int defaultPort(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    return 0;
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// GUri refuses a whole address for a "%" that starts no escape anywhere in
// it, where a browser keeps the "%" as it is. The address a download or a
// document has may carry one in its path or query, which says nothing about
// its origin; such a "%" is written as the escape it stands for.
std::string escapeStrayPercents(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '%' && !(i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])))
            out += "25";
    }
    return out;
}

// The address as GLib's URL parser reads it: components left encoded (the
// host is always decoded), "." and ".." segments of the path resolved.
// Null when it is no absolute URL.
UriHolder parseUri(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return nullptr;
    const std::string address = escapeStrayPercents(text);
    return UriHolder(g_uri_parse(address.c_str(), G_URI_FLAGS_ENCODED, nullptr));
}

// A host name: labels of letters, digits, '-' and '_' joined by '.', none of
// them empty but for the one after a final '.' ("shop.example."). The host
// of an address "p://." or "p://..example" is none.
bool validHostName(std::string_view host) {
    if (host.empty())
        return false;
    if (host.back() == '.')
        host.remove_suffix(1);
    if (host.empty() || host.front() == '.' || host.back() == '.' ||
        host.find("..") != std::string_view::npos)
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
}

// A host as an origin keeps it: a host name, or an IPv6 address in brackets.
// A leading "*." (before a host name) only where patterns are allowed.
bool validHost(std::string_view host, bool pattern) {
    if (pattern && host.substr(0, 2) == "*.")
        return validHostName(host.substr(2));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string address(host.substr(1, host.size() - 2));
        in6_addr parsed;
        return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
    }
    return validHostName(host);
}

std::optional<WebOrigin> parse(std::string_view text, bool pattern) {
    // "*." is no part of a host a URL parser takes: the pattern's prefix is
    // taken off here and put back on the host it gives.
    std::string address(text);
    bool wildcard = false;
    if (const size_t separator = text.find("://");
        pattern && separator != std::string_view::npos && text.substr(separator + 3, 2) == "*.") {
        address.erase(separator + 3, 2);
        wildcard = true;
    }
    const UriHolder uri = parseUri(address);
    // No authority ("data:", "about:blank", "file:/x"): no origin of ours.
    if (!uri || !g_uri_get_host(uri.get()))
        return std::nullopt;
    // A browser ends the authority at a backslash as at "/" (in
    // "https://evil.example\@pay.shop.example/" its host is evil.example),
    // where GUri reads a user name up to the "@". Where the two disagree on
    // the host, there is no origin.
    if (const char* user = g_uri_get_userinfo(uri.get()); user && std::strchr(user, '\\'))
        return std::nullopt;
    WebOrigin origin;
    origin.scheme = lowered(g_uri_get_scheme(uri.get()));
    origin.host = lowered(g_uri_get_host(uri.get()));
    const int port = g_uri_get_port(uri.get());
    if (origin.scheme == "file") {
        // A file's origin has no host and no port.
        if (!origin.host.empty() || port != -1 || wildcard)
            return std::nullopt;
        return origin;
    }
    // GUri gives an IPv6 address without its brackets; no host name has ':'.
    if (origin.host.find(':') != std::string::npos)
        origin.host = "[" + origin.host + "]";
    if (wildcard)
        origin.host = "*." + origin.host;
    if (!validHost(origin.host, pattern))
        return std::nullopt;
    origin.port = port == -1 ? defaultPort(origin.scheme) : port;
    return origin;
}

// The local file a `file:` address names: its path, decoded, with "." and
// ".." resolved. nullopt for another scheme, an address without "//", a
// host other than "localhost" (another machine's file), a path that is no
// absolute file path, an encoded
// "/" or NUL (no file name has one), and a backslash, which a browser takes
// for "/" and GUri keeps in the name.
std::optional<std::string> localFilePath(std::string_view address) {
    const UriHolder uri = parseUri(address);
    if (!uri || lowered(g_uri_get_scheme(uri.get())) != "file" || g_uri_get_userinfo(uri.get()) ||
        g_uri_get_port(uri.get()) != -1)
        return std::nullopt;
    const char* host = g_uri_get_host(uri.get());
    if (!host || (*host && lowered(host) != "localhost"))
        return std::nullopt;
    const char* path = g_uri_get_path(uri.get());
    if (!path || path[0] != '/' || std::strchr(path, '\\'))
        return std::nullopt;
    char* decoded = g_uri_unescape_string(path, "/");
    if (!decoded)
        return std::nullopt;
    std::string result(decoded);
    g_free(decoded);
    return result;
}

// The address toText writes for a trusted file or folder: every byte that
// could change how it reads back escaped (blanks separate the list's words).
std::string fileAddress(const std::string& path) {
    char* escaped = g_uri_escape_string(path.c_str(), "/!$&'()*+,;=:@", FALSE);
    std::string address = std::string("file://") + (escaped ? escaped : "");
    g_free(escaped);
    return address;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(" \t\r\n", at);
        if (start == std::string_view::npos)
            break;
        const size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
        out.push_back(text.substr(start, end - start));
        at = end;
    }
    return out;
}

// The origins of a list, `file:` entries left out.
void addOrigins(OriginTrust& trust, std::string_view spaceSeparated) {
    for (std::string_view word : words(spaceSeparated))
        if (std::optional<WebOrigin> origin = parse(word, true))
            trust.add(*origin);
}

} // namespace

std::optional<WebOrigin> parseWebOrigin(std::string_view text) {
    return parse(text, true);
}

std::string originText(const WebOrigin& origin) {
    if (origin.scheme == "file")
        return "file://";
    return origin.scheme + "://" + origin.host + ":" + std::to_string(origin.port);
}

OriginTrust OriginTrust::fromText(std::string_view spaceSeparated) {
    OriginTrust trust;
    addOrigins(trust, spaceSeparated);
    for (std::string_view word : words(spaceSeparated)) {
        std::optional<std::string> path = localFilePath(word);
        if (path &&
            std::find(trust.m_files.begin(), trust.m_files.end(), *path) == trust.m_files.end())
            trust.m_files.push_back(std::move(*path));
    }
    return trust;
}

OriginTrust OriginTrust::forDeployment(const std::string& startUrl, const std::string& webSite,
                                       const std::vector<std::string>& channelDomains,
                                       const std::string& trustedOrigins, FileTrust files) {
    OriginTrust trust;
    addOrigins(trust, trustedOrigins);
    if (const std::optional<WebOrigin> start = parse(startUrl, false); start) {
        if (start->scheme == "file") {
            // A start address that names a folder, not a file, trusts no
            // file; and the whole disk is no start file's folder.
            std::optional<std::string> path = localFilePath(startUrl);
            if (path && path->back() != '/') {
                const size_t slash = path->rfind('/');
                if (files == FileTrust::StartFileFolder && slash > 0)
                    path->erase(slash + 1);
                trust.m_files.push_back(std::move(*path));
            }
        } else {
            trust.add(*start);
            for (const std::string& domain : channelDomains) {
                WebOrigin origin{start->scheme, lowered(domain), start->port};
                if (validHost(origin.host, false))
                    trust.add(origin);
            }
        }
    }
    if (std::optional<WebOrigin> site = parse(webSite, false))
        trust.add(*site);
    return trust;
}

void OriginTrust::add(const WebOrigin& origin) {
    if (origin.scheme == "file")
        return;
    if (std::find(m_origins.begin(), m_origins.end(), origin) == m_origins.end())
        m_origins.push_back(origin);
}

bool OriginTrust::trusts(std::string_view origin) const {
    const std::optional<WebOrigin> parsed = parse(origin, false);
    if (!parsed)
        return false;
    if (parsed->scheme == "file")
        return trustsFileAddress(origin);
    return trusts(*parsed);
}

bool OriginTrust::trusts(const WebOrigin& origin) const {
    if (origin.scheme == "file" || !validHost(origin.host, false))
        return false;
    for (const WebOrigin& entry : m_origins) {
        if (entry.scheme != origin.scheme || entry.port != origin.port)
            continue;
        if (entry.host == origin.host)
            return true;
        if (entry.host.compare(0, 2, "*.") == 0) {
            const std::string_view suffix = std::string_view(entry.host).substr(1); // ".x.y"
            // The host is a valid name, so what comes before the suffix is a
            // whole label or more, never an empty one.
            if (origin.host.size() > suffix.size() &&
                origin.host.compare(origin.host.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        }
    }
    return false;
}

bool OriginTrust::trusts(const DocumentIdentity& document) const {
    // The one place where an address decides: every local file shares the
    // origin "file://", and WebKit serializes a file document's origin as
    // "null", so only the address tells the start file from any other file.
    // WebKit lets a file document change the query and fragment of its
    // address, never its path.
    if (document.origin == "null" || document.origin == "file://")
        return trustsFileAddress(document.address);
    const std::optional<WebOrigin> parsed = parse(document.origin, false);
    return parsed && trusts(*parsed);
}

bool OriginTrust::trustsFileAddress(std::string_view address) const {
    // An address that ends with "/" names a folder, which is no document.
    const std::optional<std::string> path = localFilePath(address);
    if (!path || path->back() == '/')
        return false;
    return std::any_of(m_files.begin(), m_files.end(), [&](const std::string& trusted) {
        if (trusted.back() == '/')
            return path->size() > trusted.size() && path->compare(0, trusted.size(), trusted) == 0;
        return *path == trusted;
    });
}

std::string OriginTrust::toText() const {
    std::string text;
    for (const WebOrigin& origin : m_origins) {
        if (!text.empty())
            text += ' ';
        text += originText(origin);
    }
    for (const std::string& path : m_files) {
        if (!text.empty())
            text += ' ';
        text += fileAddress(path);
    }
    return text;
}

bool frameTrusted(const OriginTrust& trust, const DocumentIdentity& frame,
                  const DocumentIdentity& mainFrame, bool sandboxed) {
    return !sandboxed && trust.trusts(frame) && trust.trusts(mainFrame);
}

} // namespace marvix
