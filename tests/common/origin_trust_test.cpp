// Which origins are the service's: the rule every holder of the counter's
// powers asks, with origins as WebKit serializes them.
#include "common/origin_trust.h"

#include <glib.h>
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
        {"http://shop.example./", "http://shop.example.:80"},
        {"http://\xe5\xba\x97.example/", "http://xn--hxt.example:80"}, // as a browser sends it
        // A "%" that starts no escape says nothing about the origin.
        {"https://shop.example/pay?rate=100%", "https://shop.example:443"},
        // Hosts a browser reads differently, or as none at all. The first
        // three once passed as origins.
        {"https://evil.example\\@pay.shop.example/", nullptr}, // a browser: evil.example
        {"p://[:]", nullptr},
        {"p://.", nullptr},
        {"https://..example", nullptr},
        {"https://a..example", nullptr},
        {"https://.example", nullptr},
        {"p://r0..", nullptr}, // an empty label before the root's dot
        {"https://*..example", nullptr},
        {"https://*.[::1]", nullptr},
        {"http://a@b@shop.example/", nullptr},
        {"http://[fe80::1%25eth0]/", nullptr},
        {"http://[1:2:3]/", nullptr},
        {"http://sh%20op.example/", nullptr},
        {"file://host/srv/x", nullptr},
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
        // An empty label is no subdomain.
        {"https://..maps.example:8443", false},
        {"https://.maps.example:8443", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trust.trusts(std::string_view(c.origin)), c.trusted) << c.origin;

    // The list survives its trip to the web processes.
    EXPECT_EQ(OriginTrust::fromText(trust.toText()).toText(), trust.toText());
    EXPECT_TRUE(OriginTrust::fromText(trust.toText()).trusts("https://a.maps.example:8443"));
}

// An address whose text names a trusted host where a browser reads another:
// a download from it is not the service's.
TEST(OriginTrust, AnAddressCountsWithTheHostABrowserReads) {
    const OriginTrust trust =
        OriginTrust::forDeployment("https://shop.example/", "", {}, "https://*.shop.example");
    EXPECT_TRUE(trust.trusts("https://pay.shop.example/setup.exe"));
    EXPECT_FALSE(trust.trusts("https://evil.example\\@pay.shop.example/setup.exe"));
    EXPECT_FALSE(trust.trusts("https://..shop.example/setup.exe"));
    EXPECT_TRUE(trust.trusts("https://pay.shop.example/a\\b@c/setup.exe")); // a path, both agree
}

TEST(OriginTrust, AFrameNeedsItsOwnAndItsMainFramesOriginAndNoSandbox) {
    const OriginTrust trust = OriginTrust::forDeployment("http://127.0.0.1:8080/", "", {}, "");
    const DocumentIdentity ours{"http://127.0.0.1:8080", "http://127.0.0.1:8080/shop"};
    const DocumentIdentity theirs{"http://127.0.0.2:8080", "http://127.0.0.2:8080/"};
    EXPECT_TRUE(frameTrusted(trust, ours, ours, false));
    EXPECT_FALSE(frameTrusted(trust, ours, ours, true));
    EXPECT_FALSE(frameTrusted(trust, theirs, ours, false));
    EXPECT_FALSE(frameTrusted(trust, ours, theirs, false)); // our page framed by another site
    EXPECT_FALSE(frameTrusted(trust, {"null", "about:srcdoc"}, ours, false));
    EXPECT_FALSE(frameTrusted(OriginTrust(), ours, ours, false));
    // The origin decides, whatever the address says.
    EXPECT_FALSE(
        frameTrusted(trust, {"http://127.0.0.2:8080", "http://127.0.0.1:8080/"}, ours, false));
    EXPECT_TRUE(frameTrusted(trust, {"http://127.0.0.1:8080", "about:blank"}, ours, false));
}

// A file: start page trusts its own file, by address, and its folder only
// when the setting says so. WebKit serializes every file document's origin
// as "null"; "file://" is the origin of every file in a URL.
TEST(OriginTrust, AFileStartPageTrustsItsFileOnly) {
    struct Case {
        const char* origin;
        const char* address;
        bool file, folder; // trusted with FileTrust::StartFile, StartFileFolder
    };
    const Case cases[] = {
        {"null", "file:///srv/demo/index.html", true, true},
        {"file://", "file:///srv/demo/index.html", true, true},
        {"null", "file:///srv/demo/index.html?table=3#top", true, true},
        {"null", "file://localhost/srv/demo/index.html", true, true},
        {"null", "file:///srv/demo/sub/../index.html", true, true},
        {"null", "file:///srv/demo/%69ndex.html", true, true},
        {"null", "file:///srv/demo/other.html", false, true},
        {"null", "file:///srv/demo/sub/page.html", false, true},
        {"null", "file:///srv/demo/", false, false}, // the folder itself is no file
        {"null", "file:///srv/demo/../x.html", false, false},
        {"null", "file:///srv/demo2/index.html", false, false},
        {"null", "file:///srv/demo/index.html/", false, false},
        {"null", "file:///srv/demo%2Findex.html", false, false},
        {"null", "file:///srv/demo\\index.html", false, false}, // a browser: /srv/demo/index.html
        {"null", "file://otherhost/srv/demo/index.html", false, false},
        {"null", "file:/srv/demo/index.html", false, false},
        {"null", "file:///etc/passwd", false, false},
        {"null", "", false, false},
        {"null", "data:text/html,<p>", false, false},
        {"null", "about:srcdoc", false, false},
        {"null", "http://127.0.0.1:8080/", false, false},
        {"file://", "about:blank", false, false},
        // An origin that is not a file's decides by itself.
        {"http://127.0.0.1:8080", "file:///srv/demo/index.html", false, false},
    };
    const OriginTrust file = OriginTrust::forDeployment("file:///srv/demo/index.html?from=client",
                                                        "", {"api.example"}, "");
    const OriginTrust folder = OriginTrust::forDeployment(
        "file:///srv/demo/index.html", "", {"api.example"}, "", FileTrust::StartFileFolder);
    for (const Case& c : cases) {
        const DocumentIdentity document{c.origin, c.address};
        EXPECT_EQ(file.trusts(document), c.file) << c.origin << " " << c.address;
        EXPECT_EQ(folder.trusts(document), c.folder) << c.origin << " " << c.address;
        // The same rule for the host, and after the trip to the web processes.
        EXPECT_EQ(OriginTrust::fromText(file.toText()).trusts(document), c.file) << c.address;
        EXPECT_EQ(OriginTrust::fromText(folder.toText()).trusts(document), c.folder) << c.address;
    }
    EXPECT_EQ(file.toText(), "file:///srv/demo/index.html");
    EXPECT_EQ(folder.toText(), "file:///srv/demo/");

    // A download's address counts the same way; the origin every file shares
    // never does, nor the channel's domains.
    EXPECT_TRUE(folder.trusts("file:///srv/demo/setup.exe"));
    EXPECT_FALSE(file.trusts("file:///srv/demo/setup.exe"));
    for (const OriginTrust* trust : {&file, &folder}) {
        EXPECT_FALSE(trust->trusts("file://"));
        EXPECT_FALSE(trust->trusts(DocumentIdentity{"null", "file://"}));
        EXPECT_FALSE(trust->trusts("http://api.example"));
    }
}

TEST(OriginTrust, NoOtherWayTrustsAFile) {
    struct Case {
        const char* name;
        OriginTrust trust;
    };
    const Case cases[] = {
        {"a start address that names a folder",
         OriginTrust::forDeployment("file:///srv/", "", {}, "", FileTrust::StartFileFolder)},
        {"the folder of a start file at the root",
         OriginTrust::forDeployment("file:///index.html", "", {}, "", FileTrust::StartFileFolder)},
        {"a file: webSite",
         OriginTrust::forDeployment("http://127.0.0.1/", "file:///srv/x.html", {}, "")},
        {"file: entries of trustedOrigins",
         OriginTrust::forDeployment("http://127.0.0.1/", "", {}, "file:// file:/// file:///srv/")},
        {"the origin every file shares, in a list", OriginTrust::fromText("file://")},
    };
    for (const Case& c : cases) {
        for (const char* address : {"file:///srv/x.html", "file:///etc/passwd"})
            EXPECT_FALSE(c.trust.trusts(DocumentIdentity{"null", address})) << c.name << address;
    }
    EXPECT_TRUE(cases[1].trust.trusts(DocumentIdentity{"null", "file:///index.html"}));
}

// Whatever a file's path holds, it reaches the web processes as one word of
// the list and is read back as the same path.
TEST(OriginTrust, AFilesPathSurvivesTheList) {
    const std::string path = "/srv/\xe5\xba\x97 demo/100%#?;a b.html";
    gchar* start = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    ASSERT_TRUE(start);
    const OriginTrust trust = OriginTrust::forDeployment(start, "", {}, "");
    g_free(start);
    const std::string text = trust.toText();
    EXPECT_EQ(text.find_first_of(" \t"), std::string::npos) << text;
    // As WebKit writes the address of that file.
    const DocumentIdentity document{"null", "file:///srv/%E5%BA%97%20demo/100%25%23%3F;a%20b.html"};
    EXPECT_TRUE(trust.trusts(document)) << text;
    EXPECT_TRUE(OriginTrust::fromText(text).trusts(document)) << text;
    EXPECT_FALSE(OriginTrust::fromText(text).trusts(
        DocumentIdentity{"null", "file:///srv/%E5%BA%97%20demo/100%25"}));
}

} // namespace
} // namespace marvix
