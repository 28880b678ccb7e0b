// The installation service on a loopback Unix socket, with apt-get replaced
// by a script that reports its status lines and "installs" by writing the
// package's version where the service reads the installed version: what
// reaches the installer, what is refused before it, and the client's side.
#include "common/paths.h"
#include "common/unique_fd.h"
#include "net/hosts_service.h"
#include "tests/support/software_log.h"
#include "tests/support/temp_dir.h"
#include "tests/upgrade/test_pki.h"
#include "upgrade/install_service.h"
#include "upgrade/package_launch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace marvix;
using namespace marvix::test;

namespace {

constexpr char kPublisher[] = "Marvix Ltd";
constexpr int64_t kSignedAt = 1700000000;

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// A connected client of the service's socket.
UniqueFd connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Sends `text` with the descriptors `fds` in one message.
void sendWithFds(int socketFd, const std::string& text, const std::vector<int>& fds) {
    iovec part{const_cast<char*>(text.data()), text.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<size_t>(fds.size(), 1)));
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (!fds.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_EQ(sendmsg(socketFd, &message, MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

std::string readAll(int fd) {
    std::string text;
    char chunk[512];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    return text;
}

class InstallService : public ::testing::Test {
protected:
    TempDir dir;
    TestPki pki{dir.path()};
    Identity root = pki.root("root", "Marvix Root CA");
    Identity good = pki.issue("good", codeSigning(kPublisher), &root);
    std::string socketPath = dir.file("upgrade.sock");
    std::string installedFile = dir.file("installed-version");
    std::string aptCalls = dir.file("apt-calls");
    std::string aptSaw = dir.file("apt-saw.deb");
    InstallServiceOptions service;
    std::thread serving;
    std::mutex logLock;
    std::vector<std::string> journal;

    void SetUp() override {
        mkdir(dir.file("log").c_str(), 0755);
        mkdir(dir.file("state").c_str(), 0755);
        mkdir(dir.file("state/upgrade").c_str(), 0700);
        setExecutableFolder(dir.path());
        writeFile(installedFile, "2.6.0");
        service.trust = {std::string(kPublisher), root.certificateFile, {}};
        service.workFolder = dir.file("state/upgrade/");
        service.recordFile = dir.file("state/upgrade-record");
        service.installedVersion = [this] { return readFile(installedFile); };
        service.idleExit = std::chrono::milliseconds(400);
        service.requestWait = std::chrono::milliseconds(300);
        useInstaller(0);
    }
    void TearDown() override {
        if (serving.joinable())
            serving.join();
        setExecutableFolder("");
    }

    // apt-get's stand-in: notes its arguments, keeps a copy of the package it
    // was given, writes status lines to descriptor 3 and, when `exitStatus`
    // is 0, "installs" the package's version.
    void useInstaller(int exitStatus) {
        const std::string apt = dir.file("fake-apt-get");
        writeFile(apt, "#!/bin/sh\n"
                       "for last; do :; done\n"
                       "printf '%s\\n' \"$@\" > '" +
                           aptCalls +
                           "'\n"
                           "cp \"$last\" '" +
                           aptSaw +
                           "'\n"
                           // apt's download lines end at 100 before the
                           // installation's own steps begin at 0 again.
                           "echo 'dlstatus:1:100.0000:Retrieving file 1 of 1' >&3\n"
                           "echo 'pmstatus:marvixshop:20.0000:Preparing marvixshop' >&3\n"
                           "echo 'Unpacking marvixshop'\n"
                           "echo 'pmstatus:marvixshop:80.0000:Configuring marvixshop' >&3\n" +
                           (exitStatus == 0
                                ? "dpkg-deb -f \"$last\" Version | tr -d '\\n' > '" +
                                      installedFile + "'\n"
                                : "echo 'pmerror:marvixshop:90.0000:subprocess installed "
                                  "post-installation script returned error exit status 1' >&3\n"
                                  "echo 'E: Sub-process /usr/bin/dpkg returned an error code (1)' "
                                  ">&2\n") +
                           "exit " + std::to_string(exitStatus) + "\n");
        chmod(apt.c_str(), 0755);
        service.installCommand = {apt, "install", "--yes"};
    }

    void startService() {
        const int listenFd = listenOnUnixSocket(socketPath, 0666);
        ASSERT_GE(listenFd, 0);
        serving = std::thread([this, listenFd] {
            serveInstallRequests(listenFd, service, [this](const std::string& line) {
                std::lock_guard<std::mutex> lock(logLock);
                journal.push_back(line);
            });
            close(listenFd);
        });
    }
    std::string journalText() {
        std::lock_guard<std::mutex> lock(logLock);
        std::string all;
        for (const std::string& line : journal)
            all += line + "\n";
        return all;
    }

    std::string package(const std::string& bytes, const std::string& name = "package.exe") {
        writeFile(dir.file(name), bytes);
        return dir.file(name);
    }
    std::string debian(const std::string& name, const std::string& version,
                       int64_t signedAt = kSignedAt) {
        return packageSignedAt(debianPackage(dir.path(), name, version), good, signedAt);
    }
    // The client's request with the file at `path`.
    InstallAnswer ask(const std::string& path, std::vector<int>* progress = nullptr) {
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd.valid()) << path;
        return askInstallService(
            socketPath, fd.get(),
            [progress](int percent) {
                if (progress)
                    progress->push_back(percent);
            },
            std::chrono::seconds(20));
    }
};

TEST_F(InstallService, InstallsTheCheckedPackageWithTheInstallerAndTellsTheProgress) {
    startService();
    const std::string deb = debianPackage(dir.path(), "marvixshop", "2.7.0");
    std::vector<int> progress;
    const InstallAnswer answer = ask(package(packageSignedAt(deb, good, kSignedAt)), &progress);
    ASSERT_EQ(answer.kind, InstallAnswer::Kind::Installed) << answer.text << "\n" << journalText();
    EXPECT_EQ(answer.text, "2.7.0");
    EXPECT_EQ(progress, (std::vector<int>{0, 20, 80}));

    // The installer got the package inside the signature, from the service's
    // own folder, as a file apt-get takes for a package (a path with "/").
    const std::string calls = readFile(aptCalls);
    EXPECT_EQ(calls.rfind("install\n--yes\n" + service.workFolder, 0), 0u) << calls;
    EXPECT_NE(calls.find(".installer.deb\n"), std::string::npos) << calls;
    EXPECT_EQ(readFile(aptSaw), deb);
    EXPECT_TRUE(folderEntries(service.workFolder).empty()) << "copies left behind";
    EXPECT_EQ(readFile(service.recordFile), "lastSigningTime=" + std::to_string(kSignedAt) + "\n");

    const std::string log = journalText();
    EXPECT_NE(log.find("request from user "), std::string::npos) << log;
    EXPECT_NE(log.find(": installed 2.7.0"), std::string::npos) << log;
    EXPECT_NE(log.find("installer: Unpacking marvixshop"), std::string::npos) << log;
}

TEST_F(InstallService, RefusesWhatItMayNotInstallAndNeverStartsTheInstaller) {
    const Identity other = pki.issue("other", codeSigning("Other Ltd"), &root);
    writeFile(service.recordFile, "lastSigningTime=" + std::to_string(kSignedAt) + "\n");
    const std::string current = debianPackage(dir.path(), "marvixshop", "2.7.0");
    service.maxPackageBytes = 64 * 1024;
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"other publisher", packageSignedAt(current, other, kSignedAt + 1), "other publisher"},
        {"unsigned", current, "broken or truncated file"},
        {"the last package again", packageSignedAt(current, good, kSignedAt),
         "package already run"},
        {"signed before the last one", packageSignedAt(current, good, kSignedAt - 1),
         "signed before the last package run"},
        {"an older version", debian("marvixshop", "2.5.0", kSignedAt + 1),
         "version not newer than the installed one"},
        {"the installed version", debian("marvixshop", "2.6.0", kSignedAt + 1),
         "version not newer than the installed one"},
        {"another package", debian("openssh-server", "9.9", kSignedAt + 1),
         "Debian package of another name"},
        {"a script", packageSignedAt("#!/bin/sh\nexit 0\n", good, kSignedAt + 1),
         "no Debian package"},
        {"too large", std::string(64 * 1024 + 1, 'x'), "larger than [Upgrade] maxPackageBytes"},
    };
    startService();
    for (const Case& c : cases) {
        const InstallAnswer answer = ask(package(c.bytes));
        EXPECT_EQ(answer.kind, InstallAnswer::Kind::Refused) << c.name << ": " << answer.text;
        EXPECT_NE(answer.text.find(c.reason), std::string::npos) << c.name << ": " << answer.text;
        EXPECT_TRUE(folderEntries(service.workFolder).empty()) << c.name;
    }
    EXPECT_FALSE(exists(aptCalls)) << "the installer ran";
    EXPECT_EQ(readFile(service.recordFile), "lastSigningTime=" + std::to_string(kSignedAt) + "\n");
}

// What a client can hand over is checked before anything is read: no
// request, not a file, several descriptors, nothing at all; a client that
// says nothing does not hold up the next one.
TEST_F(InstallService, TakesOnlyOneRegularFileWithTheRequest) {
    startService();
    const std::string valid = package(debian("marvixshop", "2.7.0"));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    UniqueFd pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);
    UniqueFd file(open(valid.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd writeOnly(open(valid.c_str(), O_WRONLY | O_CLOEXEC));
    struct Case {
        const char* name;
        std::string text;
        std::vector<int> fds;
        const char* answer;
    };
    const Case cases[] = {
        {"no descriptor", "install\n", {}, "refused the request must carry exactly one package"},
        {"two descriptors",
         "install\n",
         {file.get(), file.get()},
         "refused the request must carry exactly one package"},
        {"a pipe", "install\n", {pipeRead.get()}, "refused what was handed over is not a file"},
        {"a file opened for writing only",
         "install\n",
         {writeOnly.get()},
         "refused cannot read what was handed over"},
        {"another word", "remove!\n", {file.get()}, "refused not a request"},
    };
    for (const Case& c : cases) {
        UniqueFd client = connectTo(socketPath);
        sendWithFds(client.get(), c.text, c.fds);
        const std::string answer = readAll(client.get());
        EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << c.name << ": " << answer;
    }
    // Silent: connected, nothing sent; the service drops it after its wait.
    UniqueFd silent = connectTo(socketPath);
    const InstallAnswer answer = ask(valid);
    EXPECT_EQ(answer.kind, InstallAnswer::Kind::Installed) << answer.text;
    EXPECT_EQ(readAll(silent.get()), "refused no request\n");
}

TEST_F(InstallService, AFailedInstallationIsReportedAndItsPackageNotTakenAgain) {
    useInstaller(100);
    startService();
    const std::string path = package(debian("marvixshop", "2.7.0"));
    const InstallAnswer failed = ask(path);
    EXPECT_EQ(failed.kind, InstallAnswer::Kind::Failed);
    EXPECT_NE(failed.text.find("exited with 100: subprocess installed post-installation script "
                               "returned error exit status 1"),
              std::string::npos)
        << failed.text;
    EXPECT_EQ(readFile(installedFile), "2.6.0");
    EXPECT_TRUE(folderEntries(service.workFolder).empty());

    // An installer that ran is recorded, whatever its end.
    useInstaller(0);
    const InstallAnswer again = ask(path);
    EXPECT_EQ(again.kind, InstallAnswer::Kind::Refused);
    EXPECT_NE(again.text.find("package already run"), std::string::npos) << again.text;
}

// The client's side: the checked package goes to the service, the client's
// own record follows the service's answer.
TEST_F(InstallService, AnInstalledClientHandsItsDebianPackageToTheService) {
    LaunchOptions client;
    client.desktopFolder = dir.file("Desktop");
    client.recordFile = dir.file("client-record");
    client.installedVersion = "2.6.0";
    client.installService = socketPath;
    std::vector<int> progress;
    client.installing = [&progress](int percent) { progress.push_back(percent); };
    client.serviceSilence = std::chrono::seconds(20);
    const PackageTrust trust{std::string(kPublisher), root.certificateFile, {}};

    // Nobody listening: nothing installed, nothing recorded.
    const std::string path = package(debian("marvixshop", "2.7.0"), "marvixshop_2.7.0.exe");
    const UpgradeOutcome unreachable = runUpgradePackage(path, trust, client);
    EXPECT_FALSE(unreachable.started);
    EXPECT_NE(unreachable.problem.find("did not answer"), std::string::npos) << unreachable.problem;
    EXPECT_FALSE(exists(client.recordFile));

    startService();
    const UpgradeOutcome outcome = runUpgradePackage(path, trust, client);
    ASSERT_TRUE(outcome.started) << outcome.problem << "\n" << journalText();
    EXPECT_TRUE(outcome.installed);
    EXPECT_EQ(outcome.version, "2.7.0");
    EXPECT_EQ(progress, (std::vector<int>{0, 20, 80}));
    EXPECT_EQ(readFile(client.recordFile), "lastSigningTime=" + std::to_string(kSignedAt) + "\n");
    EXPECT_FALSE(exists(path + ".installer.deb")) << "the client's copy stays behind";
    EXPECT_NE(softwareLog(logFolder())
                  .find("upgrade package installed by the installation service: version 2.7.0"),
              std::string::npos);

    // Other installers are not run by an installed client, nor sent.
    const std::string script =
        package(packageSignedAt("#!/bin/sh\nexit 0\n", good, kSignedAt + 5), "setup.exe");
    const UpgradeOutcome refused = runUpgradePackage(script, trust, client);
    EXPECT_FALSE(refused.started);
    EXPECT_NE(refused.problem.find("installs only Debian packages"), std::string::npos)
        << refused.problem;
    EXPECT_FALSE(exists(script + ".installer"));
}

} // namespace
