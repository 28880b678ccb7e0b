// CMD_UPGRADE_READY through the window procedure and the client's own
// services, with packages signed by certificates made here: only the
// configured publisher's valid package runs (and the window closes); every
// other one leaves the installer unstarted, shows the box that explains how
// to upgrade by hand and writes a log line naming the reason.
#include "browser/download_progress.h"
#include "browser/host_window_procedure.h"
#include "common/paths.h"
#include "common/text.h"
#include "host/client_services.h"
#include "mailbox/messages.h"
#include "tests/support/software_log.h"
#include "tests/support/temp_dir.h"
#include "tests/upgrade/test_pki.h"
#include "upgrade/failure_message.h"
#include "upgrade/package_launch.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <openssl/cms.h>

#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>

using namespace marvix;
using namespace marvix::test;

namespace {

// The desktop folder (the installer's working folder) is the home folder's
// "Desktop"; the home is a folder of the test's own, set before GLib reads it.
TempDir g_home;
const bool g_homeSet = setenv("HOME", g_home.path().c_str(), 1) == 0 &&
                       setenv("XDG_CONFIG_HOME", g_home.file("config").c_str(), 1) == 0;

struct RecordingView : ShellView {
    std::vector<std::string> calls;
    std::vector<std::u16string> messages;
    std::string downloadPath;
    bool runScript(const std::string&, ScriptDone, const std::string&) override { return true; }
    bool showsOtherSite() const override { return false; }
    void loadStartPage() override {}
    void navigate(Navigation) override {}
    void closeLoadingDialog() override {}
    void showDownloadDone() override {}
    void showMessage(std::u16string_view text) override {
        calls.push_back("message");
        messages.emplace_back(text);
    }
    void applyFullScreenRequest(int) override {}
    void present(const std::string&) override {}
    void closeAll() override { calls.push_back("close all"); }
    void showAbout() override {}
    void showFindDialog() override {}
    void notePopupName(uint64_t, PopupNameEvent, std::u16string, PopupOpener) override {}
    std::string lastDownloadPath() const override { return downloadPath; }
    void showUpgradeProgress(int) override {}
    void hideUpgradeProgress() override { calls.push_back("hidden"); }
    void showUpgradeCheck() override { calls.push_back("check"); }
    void showUpgradeInstall(int percent) override {
        calls.push_back("install " + std::to_string(percent));
    }
    void requestClose() override { calls.push_back("close"); }
};

std::string detached(const std::string& content, const Identity& signer) {
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    CMS_ContentInfo* cms =
        CMS_sign(static_cast<X509*>(signer.certificate.get()),
                 static_cast<EVP_PKEY*>(signer.key.get()), nullptr, in, CMS_BINARY | CMS_DETACHED);
    std::string out = derBytes(cms);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return out;
}

class UpgradeReady : public ::testing::Test {
protected:
    TempDir app;
    TestPki pki{app.path()};
    Identity root = pki.root("root", "Marvix Root CA");
    RecordingView view;
    ClientServices services{{}};
    HostWindowProcedure procedure{services};
    std::string marker = app.file("installed.txt");
    std::string installer = "#!/bin/sh\necho installed > '" + marker + "'\n";

    void SetUp() override {
        ASSERT_TRUE(g_homeSet);
        mkdir(app.file("log").c_str(), 0755);
        mkdir(app.file("Downloads").c_str(), 0755);
        setExecutableFolder(app.path());
        writeSettings("upgradePublisher=Marvix Ltd\n");
        procedure.attachView(&view);
    }
    void TearDown() override { setExecutableFolder(""); }

    void writeSettings(const std::string& publisherLine) {
        writeFile(app.file("service.ini"), "[Service]\nwebSite=https://www.shop.example\n" +
                                               publisherLine +
                                               "[Upgrade]\ntrustedCertificates=root.crt\n");
    }
    Identity signer(const std::string& name, const std::string& organisation, long from = -1,
                    long until = 365) {
        CertificateFields fields = codeSigning(organisation);
        fields.validFromDays = from;
        fields.validUntilDays = until;
        return pki.issue(name, fields, &root);
    }
    // The download completes: the page's window knows its path, and the
    // download code posts CMD_UPGRADE_READY.
    void ready(const std::string& packageBytes) {
        view.downloadPath = app.file("Downloads/app-setup.exe");
        writeFile(view.downloadPath, packageBytes);
        view.calls.clear();
        view.messages.clear();
        procedure.handlePost(WM_COMMAND, CMD_UPGRADE_READY, 0);
        finish();
    }
    // The check runs on a worker; its outcome comes through the main loop.
    void finish() {
        EXPECT_EQ(view.calls, (std::vector<std::string>{"check"}))
            << "checked on the window's thread";
        for (int i = 0; i < 3000 && view.calls.size() < 2; ++i)
            g_main_context_iteration(nullptr, FALSE) || (g_usleep(10000), true);
        view.calls.erase(view.calls.begin());
    }
};

TEST_F(UpgradeReady, OnlyTheConfiguredPublishersValidPackageRuns) {
    const Identity good = signer("good", "Marvix Ltd");
    const std::string valid = signedPackage(installer, good.signing());
    struct Case {
        const char* name;
        std::string package;
        const char* reason;
    };
    const Case refused[] = {
        {"other publisher", signedPackage(installer, signer("other", "Other Ltd").signing()),
         "refused: other publisher"},
        {"expired", signedPackage(installer, signer("expired", "Marvix Ltd", -30, -1).signing()),
         "refused: expired certificate"},
        {"self-signed, not trusted",
         signedPackage(installer, pki.issue("self", codeSigning("Marvix Ltd")).signing()),
         "refused: untrusted certificate"},
        {"truncated", valid.substr(0, valid.size() - 30), "refused: broken or truncated file"},
        {"detached signature", detached(installer, good), "refused: detached signature"},
        {"unsigned executable", readFile("/bin/true"), "refused: broken or truncated file"},
    };
    for (const Case& c : refused) {
        ready(c.package);
        EXPECT_EQ(view.calls, (std::vector<std::string>{"hidden", "message"})) << c.name;
        ASSERT_EQ(view.messages.size(), 1u) << c.name;
        // How to upgrade by hand, then the reason.
        const std::u16string byHand = upgradeFailedMessage(u"https://www.shop.example");
        EXPECT_EQ(view.messages[0].substr(0, byHand.size()), byHand) << c.name;
        EXPECT_EQ(toUtf8(view.messages[0].substr(byHand.size()))
                      .rfind(std::string("\n原因：") + c.reason, 0),
                  0u)
            << c.name;
        EXPECT_NE(
            softwareLog(logFolder()).find(std::string("upgrade package not run: ") + c.reason),
            std::string::npos)
            << c.name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(readFile(marker), "") << "a refused installer ran";

    ready(valid);
    EXPECT_EQ(view.calls, (std::vector<std::string>{"hidden", "close"}));
    for (int i = 0; i < 500 && readFile(marker).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(readFile(marker), "installed\n");
    struct stat desktop {};
    EXPECT_EQ(stat(g_home.file("Desktop").c_str(), &desktop), 0) << "made for the installer";

    // The same package offered again: refused, and the box tells why.
    unlink(marker.c_str());
    ready(valid);
    EXPECT_EQ(view.calls, (std::vector<std::string>{"hidden", "message"}));
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_NE(toUtf8(view.messages[0]).find("原因：refused: package already run"),
              std::string::npos);
    EXPECT_NE(
        softwareLog(logFolder()).find("upgrade package not run: refused: package already run"),
        std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(readFile(marker), "") << "the package ran twice";
}

// A large package: the window's thread goes on (its main loop runs) while a
// worker reads and checks it; the user can cancel meanwhile.
TEST_F(UpgradeReady, LargePackageIsCheckedOffTheWindowsThread) {
    std::string large = installer;
    large.resize(size_t(300) << 20, '#');
    large[installer.size()] = '\n';
    const Identity good = signer("good", "Marvix Ltd");
    view.downloadPath = app.file("Downloads/app-setup.exe");
    writeFile(view.downloadPath, signedPackage(large, good.signing()));
    large.clear();
    large.shrink_to_fit();

    // Stands for the dialog's redraws: a source of the window's main loop.
    int turns = 0;
    int turnsBeforeTheOutcome = -1;
    const guint redraw = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            ++*static_cast<int*>(data);
            g_usleep(1000);
            return G_SOURCE_CONTINUE;
        },
        &turns, nullptr);
    procedure.handlePost(WM_COMMAND, CMD_UPGRADE_READY, 0);
    EXPECT_EQ(view.calls, (std::vector<std::string>{"check"})) << "the check ran on the window";
    // Checking 300 MB takes over a minute under ThreadSanitizer on a shared
    // machine: the bound is for a check that never ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(8);
    while (view.calls.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        if (view.calls.size() >= 2 && turnsBeforeTheOutcome < 0)
            turnsBeforeTheOutcome = turns;
    }
    g_source_remove(redraw);
    EXPECT_EQ(view.calls, (std::vector<std::string>{"check", "hidden", "close"}));
    EXPECT_GT(turnsBeforeTheOutcome, 0) << "the main loop stood still during the check";
    for (int i = 0; i < 500 && readFile(marker).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(readFile(marker), "installed\n");
}

TEST_F(UpgradeReady, CancelDuringTheCheckRunsNothingAndShowsNoBox) {
    std::string large = installer;
    large.resize(size_t(64) << 20, '#');
    large[installer.size()] = '\n';
    view.downloadPath = app.file("Downloads/app-setup.exe");
    writeFile(view.downloadPath, signedPackage(large, signer("good", "Marvix Ltd").signing()));
    view.calls.clear();
    procedure.handlePost(WM_COMMAND, CMD_UPGRADE_READY, 0);
    // What the dialog's cancel button does.
    setDownloadCancel(true);
    for (int i = 0; i < 60000 && view.calls.size() < 2; ++i)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(view.calls, (std::vector<std::string>{"check", "hidden"}));
    EXPECT_TRUE(view.messages.empty());
    EXPECT_FALSE(downloadCancelRequested()) << "the next download starts afresh";
    EXPECT_NE(softwareLog(logFolder()).find("upgrade package not run: refused: cancelled"),
              std::string::npos);
    EXPECT_FALSE(readLastSigningTime(app.file(kUpgradeRecordName)).value_or(1))
        << "a cancelled package is not recorded";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(readFile(marker), "");
}

TEST_F(UpgradeReady, MissingTrustSettingRefusesEverything) {
    writeFile(app.file("service.ini"), "[Service]\nupgradePublisher=Marvix Ltd\n");
    ready(signedPackage(installer, signer("good", "Marvix Ltd").signing()));
    EXPECT_EQ(view.calls, (std::vector<std::string>{"hidden", "message"}));
    EXPECT_NE(softwareLog(logFolder())
                  .find("upgrade package not run: refused: no trusted "
                        "certificates configured ([Upgrade] "
                        "trustedCertificates is not set)"),
              std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(readFile(marker), "");
}

TEST_F(UpgradeReady, MissingPublisherSettingRefusesEverything) {
    writeSettings("");
    ready(signedPackage(installer, signer("good", "Marvix Ltd").signing()));
    EXPECT_EQ(view.calls, (std::vector<std::string>{"hidden", "message"}));
    EXPECT_NE(
        softwareLog(logFolder()).find("upgrade package not run: refused: no publisher configured"),
        std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(readFile(marker), "");
    EXPECT_FALSE(downloadCancelRequested());
}

} // namespace
