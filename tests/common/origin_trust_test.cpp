// Which origins are the service's: the rule every holder of the counter's
// powers asks, with origins as WebKit serializes them.
#include "common/origin_trust.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

TEST(OriginTrust, OriginsAreSchemeHostAndPort) {
    struct Case {
        const char* text;
        const char* origin; // nullptr: no origin
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"HTTPS://Shop.Example.CN/shop?x=1#top", "https://shop.example.cn:443"},
        {"http://user:secret@shop.example/a", "http://shop.example:80"},
        {"https://shop.example:443", "https://shop.example:443"},
        {"http://[::1]:9000/x", "http://[::1]:9000"},
        {"https://*.marvix.example", "https://*.marvix.example:443"},
        {"file:///srv/demo/index.html", "file://"},
        {"null", nullptr},
        {"data:text/html,<p>", nullptr},
        {"about:blank", nullptr},
        {"http://", nullptr},
        {"http://shop.example:99999", nullptr},
        {"http://shop.example:8a", nullptr},
        {"http://sh op.example", nullptr},
        {"http://[::1", nullptr},
        {"1http://shop.example", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<WebOrigin> origin = parseWebOrigin(c.text);
        if (!c.origin) {
            EXPECT_FALSE(origin);
            continue;
        }
        ASSERT_TRUE(origin);
        EXPECT_EQ(originText(*origin), c.origin);
    }
}

TEST(OriginTrust, TheDeploymentTrustsItsOwnOriginsOnly) {
    const OriginTrust trust = OriginTrust::forDeployment(
        "http://127.0.0.1:8080/shop", "https://www.marvix.example", {"api.marvix.example"},
        "https://pay.partner.example *.cdn.example https://*.maps.example:8443 not-an-origin");
    struct Case {
        const char* origin;
        bool trusted;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", true},
        {"http://127.0.0.2:8080", false},  // another loopback origin
        {"http://127.0.0.1:8081", false},  // another port
        {"https://127.0.0.1:8080", false}, // another scheme
        {"http://127.0.0.1", false},
        {"https://www.marvix.example", true},
        {"http://www.marvix.example", false},
        {"http://api.marvix.example:8080", true}, // the start page's scheme and port
        {"https://api.marvix.example", false},
        {"https://pay.partner.example", true},
        {"https://a.maps.example:8443", true},
        {"https://a.b.maps.example:8443", true},
        {"https://maps.example:8443", false}, // "*." covers subdomains only
        {"https://evilmaps.example:8443", false},
        {"https://a.maps.example", false},
        {"https://x.cdn.example", false}, // a pattern without a scheme is no origin
        {"null", false},
        {"", false},
        {"https://*.maps.example:8443", false}, // no document has a pattern's origin
    };
    for (const Case& c : cases)
        EXPECT_EQ(trust.trusts(std::string_view(c.origin)), c.trusted) << c.origin;

    // The list survives its trip to the web processes.
    EXPECT_EQ(OriginTrust::fromText(trust.toText()).toText(), trust.toText());
    EXPECT_TRUE(OriginTrust::fromText(trust.toText()).trusts("https://a.maps.example:8443"));
}

TEST(OriginTrust, AFrameNeedsItsOwnAndItsMainFramesOriginAndNoSandbox) {
    const OriginTrust trust = OriginTrust::forDeployment("http://127.0.0.1:8080/", "", {}, "");
    const char* ours = "http://127.0.0.1:8080";
    const char* theirs = "http://127.0.0.2:8080";
    EXPECT_TRUE(frameTrusted(trust, ours, ours, false));
    EXPECT_FALSE(frameTrusted(trust, ours, ours, true));
    EXPECT_FALSE(frameTrusted(trust, theirs, ours, false));
    EXPECT_FALSE(frameTrusted(trust, ours, theirs, false)); // our page framed by another site
    EXPECT_FALSE(frameTrusted(trust, "null", ours, false));
    EXPECT_FALSE(frameTrusted(OriginTrust(), ours, ours, false));
}

TEST(OriginTrust, AFileStartPageTrustsFilesOnly) {
    const OriginTrust trust =
        OriginTrust::forDeployment("file:///srv/demo/index.html", "", {"api.example"}, "");
    EXPECT_TRUE(trust.trusts("file://"));
    EXPECT_FALSE(trust.trusts("http://api.example"));
    EXPECT_FALSE(trust.trusts("file://host"));
}

} // namespace
} // namespace marvix
