// The upgrade in the real client on a screen of the test's own: the page
// downloads app-setup.exe from a loopback server that trickles it; the
// progress dialog shows, the signed package's installer runs and the client
// closes the usual way, or the failure box shows and the client stays.
#include "common/product.h"
#include "common/text.h"
#include "tests/shell/host_process.h"
#include "tests/shell/screen.h"
#include "tests/support/software_log.h"
#include "tests/upgrade/test_pki.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <thread>

using namespace marvix;
using namespace marvix::test;

namespace {

constexpr char kDialogTitle[] = "软件升级";
constexpr char kBoxTitle[] = "提示";

bool waitFor(const std::function<bool()>& condition,
             std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return eventually(condition, timeout);
}

// The titles of the viewable top-level windows of `pid`.
std::vector<std::string> windowTitles(pid_t pid) {
    std::vector<std::string> titles;
    for (const ScreenWindow& w : visibleWindows(pid))
        titles.push_back(w.title);
    return titles;
}

bool shows(pid_t pid, const std::string& title) {
    return !visibleWindows(pid, title).empty();
}

// Clicks into the window of `pid` titled `title`, `fromRight` and
// `fromBottom` pixels from its lower right corner, as the user does.
bool clickNearCorner(pid_t pid, const std::string& title, int fromRight, int fromBottom) {
    const std::vector<ScreenWindow> windows = visibleWindows(pid, title);
    if (windows.empty())
        return false;
    const ScreenWindow& w = windows.back();
    return clickScreen(w.x + w.width - fromRight, w.y + w.height - fromBottom);
}

// The percents the host window was given, in order.
std::vector<int> progressReports(const HostProcess& host) {
    std::vector<int> percents;
    const std::string log = host.messageLog();
    const std::string prefix = "post 273 32003 ";
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1))
        percents.push_back(std::atoi(log.c_str() + at + prefix.size()));
    return percents;
}

class UpgradeBrowser : public ::testing::Test {
protected:
    // First: the host starts on this screen.
    PrivateScreen screen;
    std::unique_ptr<HostProcess> host;
    std::unique_ptr<TestPki> pki;
    Identity root, signer;
    std::string marker;
    std::map<std::string, std::function<HttpResponse(const HttpRequest&)>> offers;

    void SetUp() override {
        if (screen.missing())
            GTEST_SKIP() << "no Xvfb to give the test a screen of its own";
        ASSERT_TRUE(screen.ok()) << screen.failure();
        host = std::make_unique<HostProcess>();
        mkdir(host->dir().file("pki").c_str(), 0700);
        pki = std::make_unique<TestPki>(host->dir().file("pki/"));
        root = pki->root("root", "Marvix Root CA");
        signer = pki->issue("signer", codeSigning("Marvix Ltd"), &root);
        writeFile(host->appDir() + "service.ini",
                  "[Service]\nupgradePublisher=Marvix Ltd\nwebSite=https://www.shop.example\n"
                  "[Upgrade]\ntrustedCertificates=" +
                      root.certificateFile + "\n");
        marker = host->dir().file("installed.txt");
        // The offers are made before the host starts; the server's threads
        // only read them.
        host->route([this](const HttpRequest& request) {
            for (const auto& [prefix, answer] : offers)
                if (request.target.compare(0, prefix.size(), prefix) == 0)
                    return answer(request);
            HttpResponse missing;
            missing.status = 404;
            return missing;
        });
    }

    // An installer that writes down its working folder, padded to `size`
    // bytes so the download takes a while.
    std::string installer(size_t size) const {
        std::string script = "#!/bin/sh\npwd > '" + marker + ".tmp'\nmv '" + marker + ".tmp' '" +
                             marker + "'\nexit 0\n";
        while (script.size() < size)
            script += "# " + std::string(78, 'x') + "\n";
        return script;
    }
    // Serves `body` as app-setup.exe under `path`, trickled.
    void offer(const std::string& path, std::string body, bool withLength = true,
               size_t chunk = 16384, int delayMs = 50) {
        offers[path] = [=](const HttpRequest&) {
            HttpResponse response;
            response.contentType = "application/octet-stream";
            response.headers = {{"Content-Disposition", "attachment; filename=\"app-setup.exe\""}};
            response.body = body;
            response.sendLength = withLength;
            response.chunkBytes = chunk;
            response.chunkDelayMs = delayMs;
            return response;
        };
    }
    std::string hostOutput() const { return readFile(host->dir().file("host-output.txt")); }
};

TEST_F(UpgradeBrowser, SignedPackageRunsWithoutAskingAndTheClientCloses) {
    offer("/t/download/", signedPackage(installer(256 * 1024), signer.signing()));
    host->start("upgrade.html?d=/t/download/app-setup.exe");
    ASSERT_EQ(host->waitReport("ready"), "object") << hostOutput();

    // The dialog shows while the package arrives, and nothing asks where to save it.
    ASSERT_TRUE(waitFor([&] { return shows(host->pid(), kDialogTitle); })) << host->messageLog();
    for (const std::string& title : windowTitles(host->pid()))
        EXPECT_TRUE(title == kDialogTitle || title == toUtf8(hostWindowTitle())) << title;

    const std::optional<int> status = host->waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "the client did not close\n" << host->messageLog();
    EXPECT_EQ(*status, 0) << "the shutdown steps run to the end";
    ASSERT_TRUE(waitFor([&] { return !readFile(marker).empty(); }));
    EXPECT_EQ(readFile(marker), host->dir().file("Desktop") + "\n");
    EXPECT_EQ(readFile(host->dir().file("Downloads/app-setup.exe.installer")),
              installer(256 * 1024));
    const std::vector<int> percents = progressReports(*host);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    EXPECT_NE(host->messageLog().find("post 273 32001 0"), std::string::npos);
    EXPECT_NE(softwareLog(host->appDir() + "log/").find("upgrade package started: "),
              std::string::npos);
}

TEST_F(UpgradeBrowser, CancelStopsTheDownloadWithoutAMessage) {
    const std::string package = signedPackage(installer(600 * 1024), signer.signing());
    offer("/t/download/", package, true, 8192, 60);
    host->start("upgrade.html?d=/t/download/app-setup.exe");
    ASSERT_EQ(host->waitReport("ready"), "object") << hostOutput();
    ASSERT_TRUE(waitFor([&] {
        const std::vector<int> percents = progressReports(*host);
        return !percents.empty() && percents.back() >= 20;
    })) << host->messageLog();
    ASSERT_TRUE(shows(host->pid(), kDialogTitle));
    ASSERT_TRUE(clickNearCorner(host->pid(), kDialogTitle, 60, 30));

    // The download stops: the server is left with the rest of the package.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const size_t sent = host->bodyBytesSent("/t/download/app-setup.exe");
    EXPECT_LT(sent, package.size());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(host->bodyBytesSent("/t/download/app-setup.exe"), sent) << "nothing more was fetched";
    EXPECT_FALSE(shows(host->pid(), kBoxTitle)) << "no message";
    EXPECT_EQ(host->messageLog().find("post 273 32001"), std::string::npos);
    EXPECT_EQ(readFile(marker), "");
    EXPECT_FALSE(host->waitForExit(std::chrono::seconds(1)).has_value()) << "the client stays";
    EXPECT_EQ(host->stop(), 0);
}

TEST_F(UpgradeBrowser, WithoutContentLengthNoDialogButThePackageRuns) {
    offer("/t/download/", signedPackage(installer(256 * 1024), signer.signing()), false);
    host->start("upgrade.html?d=/t/download/app-setup.exe");
    ASSERT_EQ(host->waitReport("ready"), "object") << hostOutput();
    bool dialogSeen = false;
    std::optional<int> status;
    for (int i = 0; i < 600 && !status; ++i) {
        dialogSeen |= shows(host->pid(), kDialogTitle);
        status = host->waitForExit(std::chrono::seconds(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(status.has_value()) << host->messageLog();
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(dialogSeen);
    ASSERT_TRUE(waitFor([&] { return !readFile(marker).empty(); }));
}

TEST_F(UpgradeBrowser, UnsignedPackageIsRefusedAndTheNextDownloadShowsTheDialogAgain) {
    offer("/t/download/", installer(256 * 1024));
    offer("/t/again/", signedPackage(installer(256 * 1024), signer.signing()));
    host->start("upgrade.html?d=/t/download/app-setup.exe&d2=/t/again/app-setup.exe");
    ASSERT_EQ(host->waitReport("ready"), "object") << hostOutput();
    ASSERT_TRUE(waitFor([&] { return shows(host->pid(), kDialogTitle); }));

    // Refused: the box, the dialog hidden, the installer not run, the client open.
    ASSERT_TRUE(waitFor([&] { return shows(host->pid(), kBoxTitle); })) << host->messageLog();
    EXPECT_FALSE(shows(host->pid(), kDialogTitle));
    EXPECT_NE(softwareLog(host->appDir() + "log/")
                  .find("upgrade package not run: refused: broken or truncated file"),
              std::string::npos)
        << softwareLog(host->appDir() + "log/");
    EXPECT_FALSE(host->waitForExit(std::chrono::seconds(2)).has_value());
    EXPECT_EQ(readFile(marker), "");
    EXPECT_FALSE(std::ifstream(host->dir().file("Downloads/app-setup.exe.installer")).good());

    // The user reads the box and closes it; the page offers the package again.
    ASSERT_TRUE(clickNearCorner(host->pid(), kBoxTitle, 40, 25));
    ASSERT_TRUE(waitFor([&] { return !shows(host->pid(), kBoxTitle); }));
    host->raiseFlag("again");
    ASSERT_TRUE(waitFor([&] { return shows(host->pid(), kDialogTitle); })) << host->messageLog();
    const std::optional<int> status = host->waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << host->messageLog();
    EXPECT_EQ(*status, 0);
    ASSERT_TRUE(waitFor([&] { return !readFile(marker).empty(); }));
}

// [Upgrade] maxPackageBytes: a package past it stops arriving, with a line
// in the log; nothing runs and the client stays.
TEST_F(UpgradeBrowser, PackagePastTheSizeCapStopsItsTransfer) {
    writeFile(host->appDir() + "service.ini",
              "[Service]\nupgradePublisher=Marvix Ltd\nwebSite=https://www.shop.example\n"
              "[Upgrade]\nmaxPackageBytes=100000\ntrustedCertificates=" +
                  root.certificateFile + "\n");
    const std::string package = signedPackage(installer(600 * 1024), signer.signing());
    offer("/t/download/", package, true, 8192, 20);
    host->start("upgrade.html?d=/t/download/app-setup.exe");
    ASSERT_EQ(host->waitReport("ready"), "object") << hostOutput();

    const std::string logFolder = host->appDir() + "log/";
    ASSERT_TRUE(waitFor([&] {
        return softwareLog(logFolder).find("upgrade package download stopped: more than "
                                           "[Upgrade] maxPackageBytes (100000 bytes)") !=
               std::string::npos;
    })) << softwareLog(logFolder);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t sent = host->bodyBytesSent("/t/download/app-setup.exe");
    EXPECT_LT(sent, package.size());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(host->bodyBytesSent("/t/download/app-setup.exe"), sent) << "nothing more was fetched";
    EXPECT_FALSE(shows(host->pid(), kDialogTitle));
    EXPECT_EQ(host->messageLog().find("post 273 32001"), std::string::npos);
    EXPECT_EQ(readFile(marker), "");
    EXPECT_FALSE(host->waitForExit(std::chrono::seconds(1)).has_value()) << "the client stays";
    EXPECT_EQ(host->stop(), 0);
}

} // namespace
