// Start-up pieces without a window: switches, placement, the cache request,
// the firewall exception and opening addresses outside.
#include "browser/window_placement.h"
#include "common/settings.h"
#include "host/firewall.h"
#include "host/open_url.h"
#include "host/startup.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

using namespace marvix;
using namespace marvix::test;

namespace {

// Five switches go in together in the --name=value form and each value must come back unchanged.
// The result is tested with ASSERT because every later line dereferences it, and the error text is
// printed if the parse failed.
TEST(HostSwitches, ReadsEveryDeploymentSwitch) {
    std::string error;
    auto options = parseHostSwitches({"--start-url=file:///demo/index.html", "--app-dir=/opt/m",
                                      "--printer=/tmp/p.bin", "--landline=sim:/run/box.sock",
                                      "--message-log=/tmp/m.log"},
                                     error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->startUrl, "file:///demo/index.html");
    EXPECT_EQ(options->appDir, "/opt/m");
    EXPECT_EQ(options->printer, "/tmp/p.bin");
    EXPECT_EQ(options->landline, "sim:/run/box.sock");
    EXPECT_EQ(options->messageLog, "/tmp/m.log");
}

TEST(HostSwitches, HelpAndVersionNeedNoDisplay) {
    std::string error;
    // Each switch is parsed in a call of its own, so --version must set its own flag and leave
    // help false.
    auto version = parseHostSwitches({"--version"}, error);
    ASSERT_TRUE(version) << error;
    EXPECT_TRUE(version->version);
    EXPECT_FALSE(version->help);
    auto help = parseHostSwitches({"-h"}, error);
    ASSERT_TRUE(help) << error;
    EXPECT_TRUE(help->help);
    // Only -h was parsed above. The usage text has to name the long forms and the path of the
    // settings file as well.
    for (const char* named :
         {"--help", "--version", "--app-dir=DIR", "/etc/marvixshop/service.ini"})
        EXPECT_NE(hostUsage().find(named), std::string::npos) << named;
}

TEST(HostSwitches, RefusesWhatItDoesNotKnow) {
    // Every list holds one bad switch, so the refusal can have no other cause: an empty value, a
    // landline without sim:, sim: with nothing after it, a name close to --start-url, and a bare
    // word.
    for (const char* bad : {"--printer=", "--landline=/run/box.sock",
                            "--landline=sim:", "--startup-url=x", "stray"}) {
        // Declared inside the loop, so a message left by one case cannot satisfy the check of the
        // next.
        std::string error;
        EXPECT_FALSE(parseHostSwitches({bad}, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(HostPlacement, NarrowPanelAtTheTopRight) {
    // The panel starts at 1420 and is 480 wide, so it ends at 1900, 20 pixels short of the right
    // edge. Its height is nine tenths of the screen: 1080 gives 972.
    const WindowRect r = normalPlacement(1920, 1080);
    EXPECT_EQ(r.x, 1420);
    EXPECT_EQ(r.y, 0);
    EXPECT_EQ(r.width, 480);
    EXPECT_EQ(r.height, 972);
    EXPECT_EQ(normalPlacement(1366, 767).height, 690); // 690.3 truncated
}

TEST(CacheRequest, OnlyExactlyOneClearsAndIsReset) {
    struct Case {
        std::string value;
        bool cleared;
        std::string after;
    };
    // A value other than 1 must come through untouched, which is why "2" and "yes" are also their
    // own after-values.
    const Case cases[] = {{"1", true, "0"}, {"2", false, "2"}, {"yes", false, "yes"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        TempDir dir;
        const std::string config = dir.file("config.ini");
        writeIniString(config, "Cache", "clearCache", c.value);
        mkdir(dir.file("cache").c_str(), 0700);
        // The entry is what shows whether the folder was emptied.
        writeFile(dir.file("cache/entry"), "x");
        EXPECT_EQ(applyCacheRequest(config, dir.file("cache/")), c.cleared);
        EXPECT_EQ(readIniString(config, "Cache", "clearCache", ""), c.after);
        struct stat st;
        // stat gives 0 while the entry exists, so the left side is true exactly when nothing was
        // cleared.
        EXPECT_EQ(stat(dir.file("cache/entry").c_str(), &st) == 0, !c.cleared);
        EXPECT_EQ(stat(dir.file("cache").c_str(), &st), 0); // the folder itself stays
    }
}

TEST(CacheRequest, MissingCacheFolderOnlyResetsTheValue) {
    TempDir dir;
    const std::string config = dir.file("config.ini");
    writeClearCache(config, 1);
    // The answer is true although there was nothing to delete: it tells that the request was
    // found, not that files went.
    EXPECT_TRUE(applyCacheRequest(config, dir.file("no-such-cache/")));
    EXPECT_EQ(readClearCache(config), 0);
}

// A fake program that writes its arguments, one per line, to `record`.
void fakeProgram(const std::string& path, const std::string& record) {
    // "$@" in quotes keeps an argument with spaces on one line, and --- closes each run. The
    // script appends, so a second run would show as a second block.
    writeFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + record +
                        "'\necho --- >> '" + record + "'\n");
    chmod(path.c_str(), 0755);
}

// The program may still be running when its starter returns, so the file is polled every 50 ms,
// 200 times at most, about ten seconds. After that the caller gets whatever is there, and its
// comparison reports the failure.
std::string waitForFile(const std::string& path, size_t minSize = 1) {
    for (int i = 0; i < 200; ++i) {
        std::string text = readFile(path);
        if (text.size() >= minSize)
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return readFile(path);
}

TEST(Firewall, AddedOnceWithTheToolThatIsInstalled) {
    TempDir dir;
    fakeProgram(dir.file("ufw"), dir.file("ufw.txt"));
    const std::string ordex = dir.file("ordex.ini");
    // The tool is looked for in the folder passed in, so the fake ufw runs and the machine's own
    // firewall is left alone.
    EXPECT_EQ(addFirewallExceptionOnce(ordex, dir.path()), 1);
    EXPECT_EQ(readFirewallAdded(ordex), 1);
    EXPECT_EQ(waitForFile(dir.file("ufw.txt")), "allow\n53526/udp\ncomment\nmarvixshop\n---\n");
    // The second start finds isAdd = 1 and runs nothing.
    EXPECT_EQ(addFirewallExceptionOnce(ordex, dir.path()), 0);
}

TEST(Firewall, FirewalldGetsTheRunningAndThePermanentRule) {
    TempDir dir;
    fakeProgram(dir.file("firewall-cmd"), dir.file("fc.txt"));
    const auto commands = firewallCommands(dir.path());
    // ASSERT, because the checks below index both entries. The commands are only built here, not
    // run.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0],
              (std::vector<std::string>{dir.file("firewall-cmd"), "--add-port=53526/udp"}));
    EXPECT_EQ(commands[1], (std::vector<std::string>{dir.file("firewall-cmd"), "--permanent",
                                                     "--add-port=53526/udp"}));
}

TEST(Firewall, WithoutAToolTheFlagIsStillSet) {
    TempDir dir;
    const std::string ordex = dir.file("ordex.ini");
    // The flag starts with a word that is not 1, so the 1 read back below must have been written
    // by the call, although no tool was found.
    writeIniString(ordex, "addFirewall", "isAdd", "no");
    EXPECT_EQ(addFirewallExceptionOnce(ordex, dir.file("empty-folder")), 0);
    EXPECT_EQ(readFirewallAdded(ordex), 1);
}

TEST(OutsideBrowser, OnlyWebAddressesAndAlwaysAsOneArgument) {
    TempDir dir;
    fakeProgram(dir.file("xdg-open"), dir.file("open.txt"));
    for (const char16_t* refused :
         {u"", u"file:///etc/passwd", u"javascript:alert(1)", u"ftp://example.com", u"httpx://a"})
        EXPECT_EQ(openInOutsideBrowser(refused, dir.path()), 30);
    EXPECT_EQ(readFile(dir.file("open.txt")), "");

    // A shell would split this at the space and act on the semicolon, the ampersand and $(id). One
    // recorded line before --- shows that it arrived as a single argument, with the scheme's
    // capitals kept.
    const std::u16string tricky = u"HTTPS://example.com/a b;rm -rf x&y=$(id)";
    EXPECT_EQ(openInOutsideBrowser(tricky, dir.path()), 0);
    EXPECT_EQ(waitForFile(dir.file("open.txt")), "HTTPS://example.com/a b;rm -rf x&y=$(id)\n---\n");
}

// The web process accepts any address whose scheme is http or https and,
// when the host answers 30, opens it itself; so the host must take the same
// addresses, or the page's address is opened past the host's own choice.
TEST(OutsideBrowser, TakesEveryAddressTheWebProcessSends) {
    TempDir dir;
    fakeProgram(dir.file("xdg-open"), dir.file("open.txt"));
    EXPECT_EQ(openInOutsideBrowser(u"HTTP:shop.example.cn", dir.path()), 0);
    EXPECT_EQ(waitForFile(dir.file("open.txt")), "HTTP:shop.example.cn\n---\n");
}

TEST(OutsideBrowser, ChromeComesBeforeTheDefaultBrowser) {
    TempDir dir;
    fakeProgram(dir.file("google-chrome"), dir.file("chrome.txt"));
    fakeProgram(dir.file("xdg-open"), dir.file("open.txt"));
    EXPECT_EQ(openInOutsideBrowser(u"http://example.com/", dir.path()), 0);
    EXPECT_EQ(waitForFile(dir.file("chrome.txt")), "http://example.com/\n---\n");
    EXPECT_EQ(readFile(dir.file("open.txt")), "");
    // With neither program in the folder the answer is the same 30 that a refused address gets.
    EXPECT_EQ(openInOutsideBrowser(u"http://example.com/", dir.file("nothing")), 30);
}

} // namespace
