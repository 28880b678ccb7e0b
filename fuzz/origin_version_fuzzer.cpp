// The two readers of addresses and versions that decide what the counter
// trusts: the origin of a document or download (and the patterns of
// [Service] trustedOrigins), and the Debian version of an upgrade package.
//
// Input: a first line, read as an address or origin; the rest, cut at its
// first line feed into two texts, read as two Debian versions.
//
// What must hold, whatever the text:
// - an origin that is read back from its own text is the same origin, it
//   names no host a browser would read otherwise (no backslash, no empty
//   label), and a trust list made of it trusts it (a pattern trusts no text
//   with "*" in its host);
// - a version with a NUL byte is none; two versions compare in opposite
//   ways each way round, and a version equals itself.
#include "common/origin_trust.h"
#include "upgrade/debian_version.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace marvix;

namespace {

void check(bool holds) {
    if (!holds)
        std::abort();
}

int sign(int value) {
    return (value > 0) - (value < 0);
}

void checkOrigin(std::string_view text) {
    const std::optional<WebOrigin> origin = parseWebOrigin(text);
    if (!origin)
        return;
    check(origin->host.find('\\') == std::string::npos);
    check(origin->host.find("..") == std::string::npos);
    const std::string serialized = originText(*origin);
    const std::optional<WebOrigin> again = parseWebOrigin(serialized);
    check(again && *again == *origin);
    const OriginTrust trust = OriginTrust::fromText(serialized);
    const bool pattern = origin->host.compare(0, 2, "*.") == 0;
    if (origin->scheme != "file")
        check(trust.trusts(*origin) != pattern);
}

void checkVersions(std::string_view a, std::string_view b) {
    for (std::string_view v : {a, b})
        if (v.find('\0') != std::string_view::npos)
            check(!isDebianVersion(v));
    if (!isDebianVersion(a) || !isDebianVersion(b))
        return;
    check(compareDebianVersions(a, a) == 0);
    check(sign(compareDebianVersions(a, b)) == -sign(compareDebianVersions(b, a)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t firstEnd = input.find('\n');
    checkOrigin(input.substr(0, firstEnd));
    if (firstEnd == std::string_view::npos)
        return 0;
    const std::string_view versions = input.substr(firstEnd + 1);
    const size_t split = versions.find('\n');
    checkVersions(versions.substr(0, split), split == std::string_view::npos
                                                 ? std::string_view()
                                                 : versions.substr(split + 1));
    return 0;
}
