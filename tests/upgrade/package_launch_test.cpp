// Running a checked package for real: the installer written beside the
// download and started without a shell, or nothing written and a log line
// naming the reason.
#include "common/paths.h"
#include "tests/support/software_log.h"
#include "tests/support/temp_dir.h"
#include "tests/upgrade/test_pki.h"
#include "upgrade/package_launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace marvix;
using namespace marvix::test;

namespace {

constexpr char kPublisher[] = "Marvix Ltd";

// Waits until `path` has content (the installer runs on its own).
std::string waitForFile(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        std::string text = readFile(path);
        if (!text.empty() && text.back() == '\n')
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

LaunchOptions desktopOptions(const std::string& desktop) {
    LaunchOptions options;
    options.desktopFolder = desktop;
    return options;
}

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

class PackageLaunch : public ::testing::Test {
protected:
    TempDir dir;
    TestPki pki{dir.path()};
    Identity root = pki.root("root", "Marvix Root CA");
    PackageTrust trust{std::string(kPublisher), root.certificateFile, {}};
    LaunchOptions options = desktopOptions(dir.file("home/Desktop"));
    std::string downloads = dir.file("Downloads/");

    void SetUp() override {
        mkdir(downloads.c_str(), 0755);
        mkdir(dir.file("log").c_str(), 0755);
        setExecutableFolder(dir.path());
        options.recordFile = dir.file("upgrade-record");
        options.installedVersion = "2.6.0";
    }
    void TearDown() override { setExecutableFolder(""); }

    Identity signer(const std::string& name, const std::string& organisation) {
        return pki.issue(name, codeSigning(organisation), &root);
    }
    std::string download(const std::string& name, const std::string& bytes) {
        writeFile(downloads + name, bytes);
        return downloads + name;
    }
};

TEST_F(PackageLaunch, ValidScriptRunsBesideTheDownloadInTheDesktopFolder) {
    const std::string marker = dir.file("marker.txt");
    // The script reports its folder, its process and its session.
    const std::string script = "#!/bin/sh\necho \"$(pwd) $$ $(cut -d' ' -f6 /proc/$$/stat)\" > '" +
                               marker + ".tmp'\nmv '" + marker + ".tmp' '" + marker + "'\n";
    const std::string package = signedPackage(script, signer("good", kPublisher).signing());
    const std::string path = download("app-setup.exe", package);

    const UpgradeOutcome outcome = runUpgradePackage(path, trust, options);
    ASSERT_TRUE(outcome.started) << outcome.problem;
    EXPECT_EQ(outcome.installerPath, path + ".installer");
    EXPECT_EQ(readFile(path), package) << "the download is left as it was";
    EXPECT_EQ(readFile(outcome.installerPath), script);
    struct stat info {};
    ASSERT_EQ(stat(outcome.installerPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    const std::string report = waitForFile(marker);
    ASSERT_FALSE(report.empty()) << "the installer did not run";
    char folder[4096] = {};
    long pid = 0, session = 0;
    ASSERT_EQ(std::sscanf(report.c_str(), "%4095s %ld %ld", folder, &pid, &session), 3) << report;
    EXPECT_EQ(std::string(folder) + "/", dir.file("home/Desktop/")) << "made when missing";
    EXPECT_EQ(pid, session) << "the installer leads a session of its own";
    EXPECT_NE(softwareLog(logFolder()).find("upgrade package started: " + outcome.installerPath),
              std::string::npos);
}

TEST_F(PackageLaunch, RefusedPackagesWriteAndStartNothing) {
    const std::string marker = dir.file("marker.txt");
    const std::string script = "#!/bin/sh\necho ran > '" + marker + "'\n";
    const std::string valid = signedPackage(script, signer("good", kPublisher).signing());
    struct Case {
        const char* name;
        std::string bytes;
        PackageTrust trust;
        std::string logged;
    };
    const Case cases[] = {
        {"other publisher", signedPackage(script, signer("other", "Other Ltd").signing()), trust,
         "refused: other publisher"},
        {"unsigned script", script, trust, "refused: broken or truncated file"},
        {"truncated", valid.substr(0, valid.size() - 1), trust,
         "refused: broken or truncated file"},
        {"no publisher setting",
         valid,
         {std::nullopt, root.certificateFile, {}},
         "refused: no publisher configured"},
        {"no trust file",
         valid,
         {std::string(kPublisher), dir.file("none.pem"), {}},
         "refused: no trust file"},
        {"not an installer", signedPackage("MZ\x90\x00", signer("pe", kPublisher).signing()), trust,
         "no Debian package, ELF executable or script"},
    };
    for (const Case& c : cases) {
        const std::string path = download("app-setup.exe", c.bytes);
        const UpgradeOutcome outcome = runUpgradePackage(path, c.trust, options);
        EXPECT_FALSE(outcome.started) << c.name;
        EXPECT_NE(outcome.problem.find(c.logged), std::string::npos)
            << c.name << ": " << outcome.problem;
        EXPECT_FALSE(exists(path + ".installer")) << c.name;
        const std::string log = softwareLog(logFolder());
        EXPECT_NE(log.find("upgrade package not run: " + outcome.problem + ": " + path),
                  std::string::npos)
            << c.name << "\n"
            << log;
    }
    EXPECT_FALSE(runUpgradePackage("", trust, options).started);
    EXPECT_FALSE(runUpgradePackage(downloads + "missing.exe", trust, options).started);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(exists(marker)) << "a refused installer ran";
}

TEST_F(PackageLaunch, DebianPackageGoesToTheDesktopsHandler) {
    // A stand-in for gio that writes down how it was called.
    const std::string calls = dir.file("opener-calls.txt");
    const std::string opener = dir.file("fake-gio");
    writeFile(opener, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + calls + ".tmp'\necho >> '" + calls +
                          ".tmp'\nmv '" + calls + ".tmp' '" + calls + "'\n");
    chmod(opener.c_str(), 0755);
    options.packageOpener = opener;
    const std::string deb = debianPackage(dir.path(), "marvixshop", "2.7.0");
    const Identity good = signer("good", kPublisher);
    const std::string path =
        download("marvixshop_2.7.0_amd64.deb", packageSignedAt(deb, good, 1700000000));

    const UpgradeOutcome outcome = runUpgradePackage(path, trust, options);
    ASSERT_TRUE(outcome.started) << outcome.problem;
    EXPECT_EQ(outcome.installerPath, path + ".installer.deb");
    EXPECT_EQ(waitForFile(calls), "open|" + outcome.installerPath + "|\n");
    EXPECT_EQ(readFile(outcome.installerPath), deb);

    options.packageOpener = dir.file("no-such-opener");
    writeFile(path, packageSignedAt(deb, good, 1700000001));
    const UpgradeOutcome missing = runUpgradePackage(path, trust, options);
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.problem.find("cannot start"), std::string::npos) << missing.problem;
}

TEST_F(PackageLaunch, InstallerReplacesWhatIsInItsPlaceWithoutFollowingIt) {
    const std::string script = "#!/bin/sh\nexit 0\n";
    const std::string path =
        download("app-setup.exe", signedPackage(script, signer("good", kPublisher).signing()));
    // A link left where the installer goes must not lead the write elsewhere.
    writeFile(dir.file("precious.txt"), "keep");
    ASSERT_EQ(symlink(dir.file("precious.txt").c_str(), (path + ".installer").c_str()), 0);
    const UpgradeOutcome outcome = runUpgradePackage(path, trust, options);
    ASSERT_TRUE(outcome.started) << outcome.problem;
    EXPECT_EQ(readFile(dir.file("precious.txt")), "keep");
    EXPECT_EQ(readFile(path + ".installer"), script);
}

// Each package signed later than the one run before: the same package, or
// an older one, is refused; the record is written before the installer runs.
TEST_F(PackageLaunch, NoPackageRunsTwiceOrAfterANewerOne) {
    const std::string record = options.recordFile;
    const std::string marker = dir.file("marker.txt");
    // The installer reports what the record says while it runs.
    const std::string script = "#!/bin/sh\ncat '" + record + "' > '" + marker + ".tmp'\nmv '" +
                               marker + ".tmp' '" + marker + "'\n";
    const Identity good = signer("good", kPublisher);
    const std::string first = packageSignedAt(script, good, 1700000000);

    struct Step {
        const char* name;
        std::string package;
        PackageFault refusal; // None: it runs
        const char* logged;
    };
    const Step steps[] = {
        {"first package", first, PackageFault::None, ""},
        {"the same package again", first, PackageFault::AlreadyRun,
         "refused: package already run (signed at 1700000000)"},
        {"signed a second before", packageSignedAt(script, good, 1699999999),
         PackageFault::OlderThanLastRun,
         "refused: signed before the last package run (signed at 1699999999, the last one at "
         "1700000000)"},
        {"signed a second later", packageSignedAt(script, good, 1700000001), PackageFault::None,
         ""},
        {"the first once more", first, PackageFault::OlderThanLastRun, "refused: signed before"},
        {"no signing time", packageSignedAt(script, good, std::nullopt),
         PackageFault::NoSigningTime, "refused: no signing time"},
    };
    int64_t last = 0;
    int number = 0;
    for (const Step& step : steps) {
        unlink(marker.c_str());
        const std::string path =
            download("app-setup-" + std::to_string(++number) + ".exe", step.package);
        const UpgradeOutcome outcome = runUpgradePackage(path, trust, options);
        EXPECT_EQ(faultName(outcome.refusal), std::string(faultName(step.refusal)))
            << step.name << ": " << outcome.problem;
        EXPECT_EQ(outcome.started, step.refusal == PackageFault::None) << step.name;
        if (outcome.started) {
            last = *outcome.verdict.signingTime;
            EXPECT_EQ(waitForFile(marker), "lastSigningTime=" + std::to_string(last) + "\n")
                << step.name << ": recorded before the installer started";
        } else {
            EXPECT_EQ(outcome.problem.rfind(step.logged, 0), 0u)
                << step.name << ": " << outcome.problem;
            EXPECT_NE(softwareLog(logFolder()).find("upgrade package not run: " + outcome.problem),
                      std::string::npos)
                << step.name;
            EXPECT_FALSE(exists(path + ".installer")) << step.name;
        }
        EXPECT_EQ(readLastSigningTime(record), last) << step.name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(exists(marker)) << "a refused installer ran";
}

TEST_F(PackageLaunch, RecordThatCannotBeReadOrWrittenRunsNothing) {
    const Identity good = signer("good", kPublisher);
    const std::string path =
        download("app-setup.exe", packageSignedAt("#!/bin/sh\nexit 0\n", good, 1700000000));
    struct Case {
        const char* name;
        std::string recordFile;
        std::string recordText; // written first unless empty
    };
    const Case cases[] = {
        {"no record file configured", "", ""},
        {"record garbled", dir.file("garbled-record"), "lastSigningTime=soon\n"},
        {"record of another kind", dir.file("other-record"), "[Upgrade]\n"},
        {"record negative", dir.file("negative-record"), "lastSigningTime=-5\n"},
        {"record in a missing folder", dir.file("missing/upgrade-record"), ""},
    };
    for (const Case& c : cases) {
        if (!c.recordText.empty())
            writeFile(c.recordFile, c.recordText);
        options.recordFile = c.recordFile;
        const UpgradeOutcome outcome = runUpgradePackage(path, trust, options);
        EXPECT_FALSE(outcome.started) << c.name;
        EXPECT_EQ(outcome.refusal, PackageFault::NoUpgradeRecord)
            << c.name << ": " << outcome.problem;
        EXPECT_FALSE(exists(path + ".installer")) << c.name;
    }
}

// A Debian package runs only as a newer version of the client's own package.
TEST_F(PackageLaunch, DebianPackageMustBeANewerVersionOfTheClient) {
    options.packageOpener = "true";
    const Identity good = signer("good", kPublisher);
    struct Case {
        const char* package;
        const char* version;
        PackageFault refusal;
    };
    const Case cases[] = {
        {"marvixshop", "2.6.0", PackageFault::NotNewerVersion},
        {"marvixshop", "2.5.9", PackageFault::NotNewerVersion},
        {"marvixshop", "2.6.0~rc1", PackageFault::NotNewerVersion},
        {"marvixshop", "02.6.0", PackageFault::NotNewerVersion}, // the same number
        {"othershop", "2.7.0", PackageFault::OtherPackage},
        {"marvixshop-extra", "9.0", PackageFault::OtherPackage},
        {"marvixshop", "2.6.0-1", PackageFault::None},
        {"marvixshop", "2.10.0", PackageFault::None},
        {"marvixshop", "1:1.0", PackageFault::None},
    };
    int64_t signedAt = 1700000000;
    for (const Case& c : cases) {
        const std::string deb = debianPackage(dir.path(), c.package, c.version);
        const std::string path = download("update.exe", packageSignedAt(deb, good, ++signedAt));
        const UpgradeOutcome outcome = runUpgradePackage(path, trust, options);
        const std::string name = std::string(c.package) + " " + c.version;
        EXPECT_EQ(faultName(outcome.refusal), std::string(faultName(c.refusal)))
            << name << ": " << outcome.problem;
        EXPECT_EQ(outcome.started, c.refusal == PackageFault::None) << name;
        if (!outcome.started) {
            EXPECT_FALSE(exists(path + ".installer.deb")) << name;
            EXPECT_NE(softwareLog(logFolder()).find("upgrade package not run: " + outcome.problem),
                      std::string::npos)
                << name;
        }
    }
    // A refused package leaves the record as it was: the newest one run.
    EXPECT_EQ(readLastSigningTime(options.recordFile), signedAt);

    // Archive magic and "debian-binary", but nothing dpkg-deb can read.
    const std::string broken =
        "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n";
    const std::string path = download("update.exe", packageSignedAt(broken, good, ++signedAt));
    const UpgradeOutcome outcome = runUpgradePackage(path, trust, options);
    EXPECT_EQ(outcome.refusal, PackageFault::UnreadableDebian) << outcome.problem;

    // Without a known installed version no Debian package runs.
    options.installedVersion.clear();
    writeFile(path,
              packageSignedAt(debianPackage(dir.path(), "marvixshop", "3.0"), good, ++signedAt));
    EXPECT_EQ(runUpgradePackage(path, trust, options).refusal, PackageFault::NotNewerVersion);
}

TEST(InstallerKind, ToldByTheFirstBytes) {
    struct Case {
        std::string content;
        InstallerKind kind;
    };
    const Case cases[] = {
        {std::string("\x7f"
                     "ELF\x02\x01\x01\x00",
                     8),
         InstallerKind::Executable},
        {"#!/bin/sh\n", InstallerKind::Script},
        {"!<arch>\ndebian-binary   1700000000", InstallerKind::DebianPackage},
        {"!<arch>\ndebian-binary/  1700000000", InstallerKind::DebianPackage},
        {"!<arch>\ndebian-binaryx  1700000000", InstallerKind::Unknown},
        {"!<arch>\ncontrol.tar.xz  1700000000", InstallerKind::Unknown},
        {"!<arch>\ndebian-binary", InstallerKind::Unknown}, // cut short
        {"MZ\x90\x00", InstallerKind::Unknown},
        {"# not a script\n", InstallerKind::Unknown},
        {"", InstallerKind::Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(installerKind(c.content), c.kind) << hex(c.content);
}

} // namespace
