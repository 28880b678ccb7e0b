#include "common/paths.h"
#include "common/service_settings.h"
#include "common/settings.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

TEST(IniNumbers, ReadTheWayTheCounterAlwaysHas) {
    TempDir dir;
    const std::string ini = dir.file("config.ini");
    struct Case {
        const char* content;
        int expected;
    } cases[] = {
        {"[Cache]\nclearCache=1\n", 1},
        {"[Cache]\nclearCache=2\n", 2},
        {"[Cache]\nclearCache=x\n", 7},      // not a number: the default
        {"[Cache]\nclearCache=\n", 7},       // empty: the default
        {"[Cache]\nclearCache= 12abc\n", 12}, // leading digits count
        {"[Cache]\nclearCache=-3\n", -3},
        {"[Cache]\nother=1\n", 7},           // missing key
        {"[Other]\nclearCache=1\n", 7},      // missing section
        {"not an ini file at all", 7},
    };
    for (const auto& c : cases) {
        writeFile(ini, c.content);
        EXPECT_EQ(readIniInt(ini, "Cache", "clearCache", 7), c.expected) << c.content;
    }
    EXPECT_EQ(readIniInt(dir.file("missing.ini"), "Cache", "clearCache", 7), 7);
}

TEST(IniWrite, KeepsOtherLinesAndCreatesMissingFiles) {
    TempDir dir;
    const std::string ini = dir.file("ordex.ini");
    EXPECT_EQ(readFirewallAdded(ini), 0);
    ASSERT_TRUE(writeFirewallAdded(ini, 1));
    EXPECT_EQ(readFirewallAdded(ini), 1);

    writeFile(ini, "# shop notes\n[addFirewall]\nisAdd=0\n\n[Mine]\nkeep=yes\n");
    ASSERT_TRUE(writeFirewallAdded(ini, 1));
    const std::string after = readFile(ini);
    EXPECT_NE(after.find("# shop notes"), std::string::npos);
    EXPECT_NE(after.find("keep=yes"), std::string::npos);
    EXPECT_EQ(readFirewallAdded(ini), 1);

    EXPECT_FALSE(writeClearCache(dir.file("no/such/folder/config.ini"), 0));
}

TEST(ClearCacheSetting, OnlyExactlyOneCounts) {
    TempDir dir;
    const std::string ini = dir.file("config.ini");
    EXPECT_EQ(readClearCache(ini), 0) << "missing file";
    ASSERT_TRUE(writeClearCache(ini, 1));
    EXPECT_EQ(readClearCache(ini), 1);
    ASSERT_TRUE(writeClearCache(ini, 0));
    EXPECT_EQ(readClearCache(ini), 0);
    writeFile(ini, "[Cache]\nclearCache=x\n");
    EXPECT_EQ(readClearCache(ini), 0);
}

TEST(ServiceSettings, DefaultsAndOverrides) {
    TempDir dir;
    const std::string ini = dir.file("service.ini");
    ServiceSettings s = loadServiceSettings(ini);
    EXPECT_EQ(s.startUrl, kDefaultStartUrl);
    EXPECT_NE(s.startUrl.find(".example/shop"), std::string::npos);
    EXPECT_FALSE(s.channelKey.has_value()) << "the key has no built-in value";

    writeFile(ini, "[Service]\nstartUrl=http://127.0.0.1:8080/shop\n"
                   "channelKey=0123456789abcdef0123456789abcdef\n[Devices]\nscalePort=COM3\n");
    s = loadServiceSettings(ini);
    EXPECT_EQ(s.startUrl, "http://127.0.0.1:8080/shop");
    EXPECT_EQ(s.webSite, kDefaultWebSite);
    ASSERT_TRUE(s.channelKey.has_value());
    EXPECT_EQ(*s.channelKey, "0123456789abcdef0123456789abcdef");

    setExecutableFolder(dir.path());
    EXPECT_EQ(serviceSetting("Devices", "scalePort"), "COM3");
    EXPECT_EQ(serviceSetting("Devices", "missing", "x"), "x");
    setExecutableFolder("");
}

} // namespace
} // namespace marvix
