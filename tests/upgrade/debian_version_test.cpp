// Debian versions ordered as dpkg orders them: each pair is also put to
// `dpkg --compare-versions`, so the table cannot drift from dpkg itself.
#include "tests/support/tool_run.h"
#include "upgrade/debian_version.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

using namespace marvix;
using namespace marvix::test;

namespace {

int sign(int value) {
    return (value > 0) - (value < 0);
}

TEST(DebianVersion, OrderedAsDpkgOrdersThem) {
    struct Case {
        const char* a;
        const char* b;
        int order; // -1 a older, 0 the same, 1 a newer
    };
    const Case cases[] = {
        {"2.6.0", "2.6.0", 0},
        {"2.6.1", "2.6.0", 1},
        {"2.10.0", "2.9.0", 1},     // numbers, not characters
        {"02.6.0", "2.6.0", 0},     // leading zeros
        {"2.6.0~rc1", "2.6.0", -1}, // "~" before the end
        {"2.6.0~rc1", "2.6.0~rc2", -1},
        {"2.6.0~~", "2.6.0~", -1},
        {"2.6.0-1", "2.6.0", 1}, // a revision after none
        {"2.6.0-0", "2.6.0", 0}, // "0" is no revision
        {"2.6.0-2", "2.6.0-10", -1},
        {"2.6.0a", "2.6.0", 1},
        {"2.6.0a", "2.6.0+", -1}, // letters before other characters
        {"2.6.0+b1", "2.6.0.1", -1},
        {"1:1.0", "2.6.0", 1}, // the epoch first
        {"0:2.6.0", "2.6.0", 0},
        {"1:2.6.0", "2:0.1", -1},
        {"1.0-2-3", "1.0-2-10", -1}, // the revision is after the last "-"
        {"10", "9", 1},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(isDebianVersion(c.a)) << c.a;
        ASSERT_TRUE(isDebianVersion(c.b)) << c.b;
        EXPECT_EQ(sign(compareDebianVersions(c.a, c.b)), c.order) << c.a << " " << c.b;
        EXPECT_EQ(sign(compareDebianVersions(c.b, c.a)), -c.order) << c.b << " " << c.a;
        const char* relation = c.order < 0 ? "lt" : c.order > 0 ? "gt" : "eq";
        EXPECT_EQ(runTool({"dpkg", "--compare-versions", c.a, relation, c.b}).status, 0)
            << "dpkg disagrees: " << c.a << " " << relation << " " << c.b;
    }
}

TEST(DebianVersion, MalformedVersionsAreNoVersions) {
    using namespace std::string_view_literals;
    const std::string_view malformed[] = {
        "", "a1.0", "1.0 beta", ":1.0", "x:1.0", "1.0-", "1.0-a_b", "1.0/2", "1:", "-1",
        // A NUL byte is none of a version's characters, wherever it is; one
        // at the end of the upstream part once passed as "9.9" itself.
        "9.9\0"sv, "9.\0009"sv, "1.0-1\0"sv, "1\0:1.0"sv, "\0"sv};
    for (std::string_view version : malformed) {
        std::string shown(version);
        std::replace(shown.begin(), shown.end(), '\0', '@');
        EXPECT_FALSE(isDebianVersion(version)) << "\"" << shown << "\" (@: NUL)";
    }
    for (const char* version : {"1", "1.0+dfsg-1~bpo12+1", "3:1.0:2-1", "1.0-rc-1"})
        EXPECT_TRUE(isDebianVersion(version)) << version;
}

// The order never takes a NUL byte for the end of a version, even for a
// caller that did not check the version first.
TEST(DebianVersion, ANulByteIsNeverTheEnd) {
    using namespace std::string_view_literals;
    EXPECT_NE(compareDebianVersions("9.9\0"sv, "9.9"), 0);
    EXPECT_NE(compareDebianVersions("9.9-1\0"sv, "9.9-1"), 0);
    EXPECT_NE(compareDebianVersions("9.9"sv, "9.9\0"sv), 0);
}

} // namespace
