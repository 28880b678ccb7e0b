#include "common/origin_trust.h"

#include <algorithm>

namespace marvix {

namespace {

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

bool validScheme(std::string_view scheme) {
    if (scheme.empty() || !((scheme[0] >= 'a' && scheme[0] <= 'z')))
        return false;
    return std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

// Letters, digits, '-', '.', '_' and, in brackets, an IPv6 address; a
// leading "*." only where patterns are allowed.
bool validHost(std::string_view host, bool pattern) {
    if (pattern && host.substr(0, 2) == "*.")
        host.remove_prefix(2);
    if (host.empty())
        return false;
    if (host.front() == '[')
        return host.size() > 2 && host.back() == ']' &&
               std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
               });
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
}

std::optional<WebOrigin> parse(std::string_view text, bool pattern) {
    const size_t separator = text.find("://");
    if (separator == std::string_view::npos)
        return std::nullopt;
    WebOrigin origin;
    origin.scheme = lowered(text.substr(0, separator));
    if (!validScheme(origin.scheme))
        return std::nullopt;
    std::string_view authority = text.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    origin.host = lowered(host);
    if (origin.scheme == "file") {
        // A file's origin has no host and no port.
        if (!origin.host.empty() || !port.empty())
            return std::nullopt;
        return origin;
    }
    if (!validHost(origin.host, pattern))
        return std::nullopt;
    if (port.empty()) {
        origin.port = defaultPort(origin.scheme);
    } else {
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        origin.port = std::stoi(std::string(port));
        if (origin.port > 65535)
            return std::nullopt;
    }
    return origin;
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
    for (std::string_view word : words(spaceSeparated))
        if (std::optional<WebOrigin> origin = parse(word, true))
            trust.add(*origin);
    return trust;
}

OriginTrust OriginTrust::forDeployment(const std::string& startUrl, const std::string& webSite,
                                       const std::vector<std::string>& channelDomains,
                                       const std::string& trustedOrigins) {
    OriginTrust trust = fromText(trustedOrigins);
    const std::optional<WebOrigin> start = parse(startUrl, false);
    if (start) {
        trust.add(*start);
        if (start->scheme != "file") {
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
    if (std::find(m_origins.begin(), m_origins.end(), origin) == m_origins.end())
        m_origins.push_back(origin);
}

bool OriginTrust::trusts(std::string_view origin) const {
    const std::optional<WebOrigin> parsed = parse(origin, false);
    return parsed && trusts(*parsed);
}

bool OriginTrust::trusts(const WebOrigin& origin) const {
    if (origin.host.find('*') != std::string::npos)
        return false;
    for (const WebOrigin& entry : m_origins) {
        if (entry.scheme != origin.scheme || entry.port != origin.port)
            continue;
        if (entry.host == origin.host)
            return true;
        if (entry.host.compare(0, 2, "*.") == 0) {
            const std::string_view suffix = std::string_view(entry.host).substr(1); // ".x.y"
            if (origin.host.size() > suffix.size() &&
                origin.host.compare(origin.host.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        }
    }
    return false;
}

std::string OriginTrust::toText() const {
    std::string text;
    for (const WebOrigin& origin : m_origins) {
        if (!text.empty())
            text += ' ';
        text += originText(origin);
    }
    return text;
}

bool frameTrusted(const OriginTrust& trust, std::string_view frameOrigin,
                  std::string_view mainFrameOrigin, bool sandboxed) {
    return !sandboxed && trust.trusts(frameOrigin) && trust.trusts(mainFrameOrigin);
}

} // namespace marvix
