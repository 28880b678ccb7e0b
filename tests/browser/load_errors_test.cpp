/*
 * Feeds fixed inputs to the load-error functions and compares the results with tables. An engine
 * error, given as a domain string and a code, becomes a client error number. That number then
 * selects a name, a log line and, together with the frame and the two addresses, what the user
 * gets to see. The tests share no state and can run in any order, so a changed mapping shows up as
 * the failing table row.
 */
#include "browser/load_errors.h"

#include "common/text.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

// The domain and the code form the key together. Code 302 gives -3 under WebKitNetworkError, but
// -2 under an empty domain and under WebKitNetworkErrorX, so the domain has to match in full and
// not just by its beginning. A pair without an entry falls back to -2.
TEST(LoadErrors, EngineErrorsMapOntoTheClientsNumbers) {
    struct MapCase {
        const char* domain;
        int code;
        int expected;
    };
    // The first rows are what this engine was seen to report (see the table
    // in load_errors.cpp); the rest follow the public enums.
    const MapCase cases[] = {
        {"g-io-error-quark", 39, -102},      // connection refused
        {"g-resolver-error-quark", 0, -105}, // name not resolved
        {"WebKitPolicyError", 101, -302},    // a scheme WebKit cannot show
        {"g-io-error-quark", 34, -100},      // the server hung up
        {"g-tls-error-quark", 1, -107},      // handshake failed
        {"g-tls-error-quark", 2, -207},      // certificate refused
        {"g-io-error-quark", 1, -6},         // no such file
        {"WebKitNetworkError", 302, -3},     // cancelled
        {"WebKitNetworkError", 301, -302},   // unknown protocol
        {"WebKitNetworkError", 303, -6},
        {"WebKitNetworkError", 399, -2},
        {"WebKitNetworkError", -1001, -7},
        {"g-io-error-quark", 24, -7}, // timed out
        {"g-io-error-quark", 19, -3}, // cancelled
        {"g-io-error-quark", 28, -105},
        {"g-io-error-quark", 37, -109},
        {"g-io-error-quark", 38, -106},
        {"g-io-error-quark", 44, -101},
        {"g-io-error-quark", 40, -111},
        {"WebKitPolicyError", 102, -3}, // turned into a download
        {"WebKitPolicyError", 103, -312},
        {"WebKitPluginError", 204, -3}, // a media document: no failure
        {"WebKitDownloadError", 400, -3},
        {"soup-session-error-quark", 2, -310},
        {"soup-session-error-quark", 0, -320},
        {"g-tls-error-quark", 5, -110},
        // Unknown pairs, and a known code in another domain, are plain failures.
        {"g-io-error-quark", 9999, -2},
        {"some-other-quark", 39, -2},
        {"", 302, -2},
        {"WebKitNetworkErrorX", 302, -2},
    };
    // The rows share one expectation line, so the domain and code are streamed into the message;
    // without them a failure would not tell which row broke.
    for (const MapCase& c : cases)
        EXPECT_EQ(netErrorFromEngine(c.domain, c.code), c.expected) << c.domain << " " << c.code;
}

// Pins the number-to-name table, including its edges: -208 still has a name while its neighbour
// -209 gives UNKNOWN, and so do -1 and the positive 1. A number without a name therefore yields a
// printable string rather than a null pointer.
TEST(LoadErrors, Names) {
    const std::pair<int, const char*> cases[] = {
        {0, "ERR_NONE"},
        {-2, "ERR_FAILED"},
        {-3, "ERR_ABORTED"},
        {-7, "ERR_TIMED_OUT"},
        {-11, "ERR_NOT_IMPLEMENTED"},
        {-102, "ERR_CONNECTION_REFUSED"},
        {-105, "ERR_NAME_NOT_RESOLVED"},
        {-114, "ERR_SSL_RENEGOTIATION_REQUESTED"},
        {-200, "ERR_CERT_COMMON_NAME_INVALID"},
        {-201, "ERR_CERT_DATE_INVALID"},
        {-202, "ERR_CERT_AUTHORITY_INVALID"},
        {-206, "ERR_CERT_REVOKED"},
        {-207, "ERR_CERT_INVALID"},
        {-208, "ERR_CERT_END"},
        {-300, "ERR_INVALID_URL"},
        {-302, "ERR_UNKNOWN_URL_SCHEME"},
        {-310, "ERR_TOO_MANY_REDIRECTS"},
        {-325, "ERR_RESPONSE_HEADERS_TOO_BIG"},
        {-400, "ERR_CACHE_MISS"},
        {-501, "ERR_INSECURE_RESPONSE"},
        {-1, "UNKNOWN"},
        {-209, "UNKNOWN"},
        {1, "UNKNOWN"},
    };
    // EXPECT_STREQ compares the characters; a plain EXPECT_EQ on two C strings would compare their
    // addresses.
    for (const auto& [code, name] : cases)
        EXPECT_STREQ(netErrorName(code), name) << code;
}

// The code is looked at first. -3 is ignored in both kinds of frame. -302 is ignored when the
// frame's address begins with "spotify:" or the failed address begins with "tencent:". What
// remains gets an error page, full or short depending on the frame.
TEST(LoadErrors, Rule) {
    struct RuleCase {
        int code;
        // Picks the size of the page once the failure is not ignored: -102 gives the full page
        // when this is true and the short one when it is false.
        bool mainFrame;
        // The spotify exception looks at this address: the row with frame "spotify:" and failed
        // address "foo:x" is ignored. The match is case-sensitive, as the SPOTIFY row shows.
        const char* frameUrl;
        // The tencent exception looks at this address and needs the match at its very start, so
        // "x:tencent:" still gets a page.
        const char* failedUrl;
        LoadErrorAction expected;
    };
    using A = LoadErrorAction;
    const RuleCase cases[] = {
        {-3, true, "https://shop.example/", "https://shop.example/a", A::Ignore},
        {-3, false, "https://shop.example/", "https://shop.example/a", A::Ignore},
        {-302, true, "spotify:track:1", "spotify:track:1", A::Ignore},
        {-302, false, "spotify:", "foo:x", A::Ignore},
        {-302, true, "https://shop.example/", "tencent://message/?uin=1", A::Ignore},
        {-302, true, "https://shop.example/", "weixin://x", A::ShowFullPage},
        {-302, false, "https://shop.example/", "mailto:a@b", A::ShowShortPage},
        // The exceptions hold for -302 only.
        {-105, true, "spotify:track:1", "tencent://x", A::ShowFullPage},
        // Prefixes are compared as they stand.
        {-302, true, "https://shop.example/spotify:", "x:tencent:", A::ShowFullPage},
        {-302, true, "SPOTIFY:track", "x:", A::ShowFullPage},
        {-102, true, "", "http://127.0.0.1:9/", A::ShowFullPage},
        {-102, false, "", "http://127.0.0.1:9/", A::ShowShortPage},
        {-2, true, "", "", A::ShowFullPage},
    };
    for (const RuleCase& c : cases) {
        EXPECT_EQ(decideLoadError(c.code, c.mainFrame, c.frameUrl, c.failedUrl), c.expected)
            << c.code << " " << c.mainFrame << " " << c.frameUrl << " " << c.failedUrl;
    }
}

// The text has no space after the colon and keeps the minus sign. Zero is written like other
// codes, not left out.
TEST(LoadErrors, LogLine) {
    EXPECT_EQ(toUtf8(loadErrorLogLine(-105)), "load error code:-105");
    EXPECT_EQ(toUtf8(loadErrorLogLine(0)), "load error code:0");
}

} // namespace
} // namespace marvix
