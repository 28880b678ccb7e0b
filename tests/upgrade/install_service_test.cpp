// The installation service on a loopback Unix socket, with apt-get replaced
// by a script that reports its status lines and "installs" by writing the
// package's version where the service reads the installed version, and
// dpkg's state kept in files the test controls: what reaches the installer,
// what is refused before it, clients that never write or never read, the
// separate signature check, installations cut short, and the client's side.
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
#include <future>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace marvix;
using namespace marvix::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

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

// The first line that comes on `fd` within `wait` (with its "\n"), or
// what came before the end or the wait.
std::string readLine(int fd, std::chrono::milliseconds wait) {
    std::string text;
    const Clock::time_point until = Clock::now() + wait;
    while (text.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) <= 0)
            return text;
        char c;
        if (read(fd, &c, 1) != 1)
            return text;
        text += c;
    }
    return text;
}

// The answer's kind as the word the service says for it.
std::string answerLine(const InstallAnswer& answer) {
    static const char* const kWords[] = {"installed", "refused",     "failed",
                                         "busy",      "interrupted", "unreachable"};
    return std::string(kWords[static_cast<int>(answer.kind)]) + " " + answer.text;
}

std::string withoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// A FIFO a stand-in for the check reports on: the check may write no file,
// but it may write to a FIFO. Opened for reading first, so the stand-in's
// write never waits; read once the request was answered.
class Fifo {
public:
    explicit Fifo(std::string path) : m_path(std::move(path)) {
        EXPECT_EQ(mkfifo(m_path.c_str(), 0666), 0);
        chmod(m_path.c_str(), 0666);
        m_read.reset(open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    const std::string& path() const { return m_path; }
    std::string drain() {
        std::string text;
        char chunk[512];
        ssize_t n;
        while ((n = read(m_read.get(), chunk, sizeof chunk)) > 0)
            text.append(chunk, static_cast<size_t>(n));
        return text;
    }

private:
    std::string m_path;
    UniqueFd m_read;
};

// The percents a client was told, from the client's thread.
struct ProgressSeen {
    std::mutex lock;
    std::vector<int> percents;
    void add(int percent) {
        std::lock_guard<std::mutex> guard(lock);
        percents.push_back(percent);
    }
    bool any() {
        std::lock_guard<std::mutex> guard(lock);
        return !percents.empty();
    }
};

class InstallService : public ::testing::Test {
protected:
    TempDir dir;
    TestPki pki{dir.path()};
    Identity root = pki.root("root", "Marvix Root CA");
    Identity good = pki.issue("good", codeSigning(kPublisher), &root);
    std::string socketPath = dir.file("upgrade.sock");
    // dpkg's view of the client's package: its Status and Version fields.
    std::string statusFile = dir.file("dpkg-status");
    std::string installedFile = dir.file("installed-version");
    std::string journalFolder = dir.file("dpkg-updates/");
    std::string aptCalls = dir.file("apt-calls");
    std::string aptSaw = dir.file("apt-saw.deb");
    std::string repairCalls = dir.file("repair-calls");
    InstallServiceOptions service;
    std::thread serving;
    UniqueFd stopRead, stopWrite; // the service's stop descriptor and its other end
    std::mutex logLock;
    std::vector<std::string> journal;

    void SetUp() override {
        mkdir(dir.file("log").c_str(), 0755);
        mkdir(dir.file("state").c_str(), 0755);
        mkdir(dir.file("state/upgrade").c_str(), 0700);
        mkdir(journalFolder.c_str(), 0755);
        setExecutableFolder(dir.path());
        writeFile(statusFile, "install ok installed");
        writeFile(installedFile, "2.6.0");
        service.trust = {std::string(kPublisher), root.certificateFile, {}};
        service.workFolder = dir.file("state/upgrade/");
        service.recordFile = dir.file("state/upgrade-record");
        service.lastRunFile = dir.file("state/upgrade-last-run");
        service.packageState = [this] {
            PackageState state;
            if (exists(statusFile))
                state = {withoutLineEnd(readFile(statusFile)), readFile(installedFile)};
            return state;
        };
        service.dpkgJournal = journalFolder;
        service.idleExit = 400ms;
        service.requestWait = 300ms;
        service.check.argv = {MARVIX_UPGRADE_TOOL, "signature-check"};
        // As root, the check runs as nobody, as in the installed service: it
        // reads the package and the trust file only through the descriptors
        // it is given.
        if (geteuid() == 0)
            service.check.user = UnprivilegedUser{65534, 65534};
        // The stand-ins' files are rewritten by each test; the commands stay.
        service.installCommand = {dir.file("fake-apt-get"), "install", "--yes"};
        service.repairCommand = {dir.file("fake-dpkg-configure"), "--configure", "-a"};
        useInstaller(0);
        useRepair(0, "install ok installed");
    }
    void TearDown() override {
        stopService();
        setExecutableFolder("");
    }

    // apt-get's stand-in: notes its arguments, keeps a copy of the package it
    // was given, writes status lines to descriptor 3, runs `middle`, when
    // `exitStatus` is 0 "installs" the package's version, and runs `end`.
    void useInstaller(int exitStatus, const std::string& middle = "", const std::string& end = "") {
        const std::string apt = dir.file("fake-apt-get");
        writeFile(apt,
                  "#!/bin/sh\n"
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
                      "echo 'Unpacking marvixshop'\n" +
                      middle + "echo 'pmstatus:marvixshop:80.0000:Configuring marvixshop' >&3\n" +
                      (exitStatus == 0
                           ? "dpkg-deb -f \"$last\" Version | tr -d '\\n' > '" + installedFile +
                                 "'\nprintf 'install ok installed' > '" + statusFile + "'\n"
                           : "echo 'pmerror:marvixshop:90.0000:subprocess installed "
                             "post-installation script returned error exit status 1' >&3\n"
                             "echo 'E: Sub-process /usr/bin/dpkg returned an error code (1)' "
                             ">&2\n") +
                      end + "exit " + std::to_string(exitStatus) + "\n");
        chmod(apt.c_str(), 0755);
    }
    // `dpkg --configure -a`'s stand-in: notes that it ran, leaves the
    // package in the state `leaves`, empties dpkg's journal.
    void useRepair(int exitStatus, const std::string& leaves) {
        const std::string repair = dir.file("fake-dpkg-configure");
        writeFile(repair, "#!/bin/sh\n"
                          "echo ran >> '" +
                              repairCalls + "'\necho 'Setting up marvixshop'\nprintf '%s' '" +
                              leaves + "' > '" + statusFile + "'\nrm -f '" + journalFolder +
                              "'*\nexit " + std::to_string(exitStatus) + "\n");
        chmod(repair.c_str(), 0755);
    }

    void startService() { startServiceOn(listenOnUnixSocket(socketPath, 0666), true); }
    void startServiceOn(int listenFd, bool closeAfter) {
        ASSERT_GE(listenFd, 0);
        int stopFds[2];
        ASSERT_EQ(pipe2(stopFds, O_CLOEXEC), 0);
        stopRead.reset(stopFds[0]);
        stopWrite.reset(stopFds[1]);
        service.stopFd = stopRead.get();
        serving = std::thread([this, listenFd, closeAfter] {
            serveInstallRequests(listenFd, service, [this](const std::string& line) {
                std::lock_guard<std::mutex> lock(logLock);
                journal.push_back(line);
            });
            if (closeAfter)
                close(listenFd);
        });
    }
    // Stops the service (as systemd's SIGTERM does) and waits for its end.
    void stopService() {
        if (!serving.joinable())
            return;
        (void)!write(stopWrite.get(), "", 1);
        serving.join();
    }
    std::string journalText() {
        std::lock_guard<std::mutex> lock(logLock);
        std::string all;
        for (const std::string& line : journal)
            all += line + "\n";
        return all;
    }
    bool waitForJournal(const std::string& text, std::chrono::seconds wait) {
        for (const Clock::time_point until = Clock::now() + wait; Clock::now() < until;) {
            if (journalText().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::string package(const std::string& bytes, const std::string& name = "package.exe") {
        writeFile(dir.file(name), bytes);
        return dir.file(name);
    }
    std::string debian(const std::string& name, const std::string& version,
                       int64_t signedAt = kSignedAt) {
        return packageSignedAt(debianPackage(dir.path(), name, version), good, signedAt);
    }
    InstallRequestTimes quickTimes() const {
        InstallRequestTimes times;
        times.silence = 20s;
        times.busyRetry = 0s;
        times.reconnect = 0s;
        times.askAgainAfter = 100ms;
        return times;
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
            quickTimes());
    }
};

TEST_F(InstallService, InstallsTheCheckedPackageWithTheInstallerAndTellsTheProgress) {
    startService();
    const std::string deb = debianPackage(dir.path(), "marvixshop", "2.7.0");
    std::vector<int> progress;
    const InstallAnswer answer = ask(package(packageSignedAt(deb, good, kSignedAt)), &progress);
    ASSERT_EQ(answer.kind, InstallAnswer::Kind::Installed) << answer.text << "\n" << journalText();
    EXPECT_EQ(answer.text, "2.7.0");
    EXPECT_FALSE(answer.afterInterruption);
    EXPECT_EQ(progress, (std::vector<int>{0, 20, 80}));

    // The installer got the package inside the signature, from the service's
    // own folder, as a file apt-get takes for a package (a path with "/",
    // ending in ".deb").
    const std::string calls = readFile(aptCalls);
    EXPECT_EQ(calls.rfind("install\n--yes\n" + service.workFolder, 0), 0u) << calls;
    EXPECT_NE(calls.find(".deb\n"), std::string::npos) << calls;
    EXPECT_EQ(readFile(aptSaw), deb);
    EXPECT_TRUE(folderEntries(service.workFolder).empty()) << "copies left behind";
    EXPECT_EQ(readFile(service.recordFile), "lastSigningTime=" + std::to_string(kSignedAt) + "\n");
    EXPECT_EQ(readFile(service.lastRunFile), "version=2.7.0\nstate=installed\nreason=\n");

    const std::string log = journalText();
    EXPECT_NE(log.find("request from user "), std::string::npos) << log;
    EXPECT_NE(log.find(": installed 2.7.0"), std::string::npos) << log;
    EXPECT_NE(log.find("installer: Unpacking marvixshop"), std::string::npos) << log;
    // The check ran in a process of its own.
    EXPECT_NE(log.find("signature check (process "), std::string::npos) << log;
    EXPECT_EQ(log.find("signature check (process " + std::to_string(getpid()) + ","),
              std::string::npos)
        << log;
}

TEST_F(InstallService, RefusesWhatItMayNotInstallAndNeverStartsTheInstaller) {
    const Identity other = pki.issue("other", codeSigning("Other Ltd"), &root);
    const Identity stranger = pki.issue("stranger", codeSigning(kPublisher));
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
        {"a root it does not trust", packageSignedAt(current, stranger, kSignedAt + 1),
         "untrusted certificate"},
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
    EXPECT_FALSE(exists(service.lastRunFile));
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
        {"the outcome with a descriptor",
         "outcome\n",
         {file.get()},
         "refused this request carries no package"},
        {"the outcome before any installation", "outcome\n", {}, "refused no installation"},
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
    // And asked afterwards, the service tells that outcome.
    const InstallAnswer outcome = askInstallOutcome(socketPath, 5s);
    EXPECT_EQ(outcome.kind, InstallAnswer::Kind::Failed) << outcome.text;
    EXPECT_NE(outcome.text.find("exited with 100"), std::string::npos) << outcome.text;
}

// Twenty connections that never send a byte: a real request that comes
// after them is served at once, not after their waits one by one. Beyond
// the bound the oldest idle ones are told "busy" at once; the rest are
// dropped when their time for a request is over.
TEST_F(InstallService, IdleConnectionsDoNotHoldUpARequest) {
    service.requestWait = InstallServiceOptions{}.requestWait;
    service.mostWaiting = InstallServiceOptions{}.mostWaiting;
    ASSERT_EQ(service.mostWaiting, 8u);
    startService();
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 20; ++i)
        idle.push_back(connectTo(socketPath));
    const std::string path = package(debian("marvixshop", "2.7.0"));
    const Clock::time_point asked = Clock::now();
    const InstallAnswer answer = ask(path);
    const auto took = Clock::now() - asked;
    EXPECT_EQ(answer.kind, InstallAnswer::Kind::Installed) << answer.text << "\n" << journalText();
    EXPECT_LT(took, 2s) << "served after "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";

    // The twelve oldest were pushed out by newer ones at once (the
    // thirteenth too when the request had not come with its connection by
    // the time the service took it); the newest still wait for their request.
    for (size_t i = 0; i < idle.size(); ++i) {
        const std::string got = readLine(idle[i].get(), 50ms);
        if (i < 12 || (i == 12 && !got.empty()))
            EXPECT_EQ(got, "busy\n") << "idle connection " << i;
        else
            EXPECT_EQ(got, "") << "idle connection " << i;
    }
}

// A connection that brings its request a byte at a time is not given a new
// wait with each byte: the request has one deadline in all.
TEST_F(InstallService, ARequestHasOneDeadlineForAllItsBytes) {
    service.requestWait = 1000ms;
    startService();
    UniqueFd client = connectTo(socketPath);
    const Clock::time_point connected = Clock::now();
    std::string answer;
    for (const char c : std::string("install")) {
        if (send(client.get(), &c, 1, MSG_NOSIGNAL) != 1)
            break;
        answer = readLine(client.get(), 300ms);
        if (!answer.empty())
            break;
    }
    if (answer.empty())
        answer = readLine(client.get(), 3000ms);
    EXPECT_EQ(answer, "refused no request\n");
    EXPECT_LT(Clock::now() - connected, 2000ms);
    EXPECT_FALSE(exists(aptCalls));
}

// When more requests wait than the service keeps, the newest complete
// request is told "busy" at once; the waiting ones are served in turn.
TEST_F(InstallService, CompleteRequestsBeyondTheBoundAreToldBusy) {
    service.mostQueued = 2;
    const std::string go = dir.file("go");
    useInstaller(0, "while [ ! -e '" + go + "' ]; do sleep 0.02; done\n");
    startService();
    const std::string path = package(debian("marvixshop", "2.7.0"));
    UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto request = [&] {
        UniqueFd client = connectTo(socketPath);
        sendWithFds(client.get(), "install\n", {file.get()});
        return client;
    };
    UniqueFd installing = request();
    EXPECT_EQ(readLine(installing.get(), 5000ms).rfind("progress 0 installing\n", 0), 0u);
    std::vector<UniqueFd> queued;
    queued.push_back(request());
    queued.push_back(request());
    UniqueFd beyond = request();
    EXPECT_EQ(readLine(beyond.get(), 2000ms), "busy\n");
    writeFile(go, "");
    EXPECT_NE(readAll(installing.get()).find("installed 2.7.0\n"), std::string::npos);
    for (UniqueFd& q : queued)
        EXPECT_EQ(readAll(q.get()).rfind("refused package already run", 0), 0u);
    EXPECT_NE(journalText().find("busy (2 requests wait for their turn)"), std::string::npos);
}

// A client that sends a valid request and then reads nothing: the
// installer's many progress lines would fill the connection. The service
// drops the client, the installer runs to its end and lets go of its lock
// (dpkg's, in the real one), and the outcome is logged.
TEST_F(InstallService, AClientThatStopsReadingIsDroppedAndTheInstallationEnds) {
    service.clientWait = 500ms;
    const std::string lock = dir.file("dpkg-lock");
    const std::string finished = dir.file("installer-finished");
    const std::string manyLines =
        "exec 9>'" + lock +
        "'\n"
        "flock 9\n"
        "text=$(head -c 1000 /dev/zero | tr '\\0' x)\n"
        "i=0\n"
        "while [ $i -lt 3000 ]; do\n"
        "  echo \"pmstatus:marvixshop:$((20 + i / 100)).0000:$text $i\" >&3\n"
        "  i=$((i + 1))\n"
        "  [ $((i % 1000)) = 0 ] && sleep 0.5\n"
        "done\n"
        "touch '" +
        finished + "'\n";
    useInstaller(0, manyLines);
    startService();
    const std::string path = package(debian("marvixshop", "2.7.0"));
    UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd client = connectTo(socketPath);
    sendWithFds(client.get(), "install\n", {file.get()});

    ASSERT_TRUE(waitForJournal(": installed 2.7.0", 60s)) << journalText();
    EXPECT_TRUE(exists(finished)) << "the installer did not run to its end";
    UniqueFd lockFd(open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(flock(lockFd.get(), LOCK_EX | LOCK_NB), 0) << "the installer's lock is still held";
    const std::string log = journalText();
    EXPECT_NE(log.find("the client was dropped (it took nothing for 500 ms); the installation "
                       "goes on"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(": installed 2.7.0\n"), std::string::npos) << log;
    EXPECT_EQ(readFile(installedFile), "2.7.0");
}

// The service never reads the package: the separate check gets the
// descriptor the client handed over, and only what the check answers as
// verified reaches the installer. A check that answers anything else, or
// ends badly, installs nothing and leaves nothing behind. Stand-ins for the
// check program say here what the real one would.
TEST_F(InstallService, TheRootPartSeesOnlyWhatTheCheckVerified) {
    const std::string verified = debianPackage(dir.path(), "marvixshop", "2.7.0");
    writeFile(dir.file("verified.deb"), verified);
    const std::string handedOver = package("these are not the bytes that get installed\n");
    Fifo saw(dir.file("check-saw"));
    const std::string header = "fault 0\nsigner CN=Code Signing,O=Marvix Ltd\n"
                               "publisher Marvix Ltd\nkey 00\ndetail \nsigned " +
                               std::to_string(kSignedAt) + "\n";
    const std::string size = std::to_string(verified.size());
    const std::string content = "cat '" + dir.file("verified.deb") + "'\n";
    struct Case {
        const char* name;
        std::string script;
        const char* answer; // the start of the answer
        bool installs;
    };
    const Case cases[] = {
        {"verified", "printf '" + header + "content " + size + "\\n'\n" + content,
         "installed 2.7.0", true},
        {"refused",
         "printf 'fault " + std::to_string(static_cast<int>(PackageFault::Malformed)) +
             "\\nsigner \\npublisher \\nkey \\ndetail header too long\\nrefused\\n'\n",
         "refused broken or truncated file (header too long)", false},
        {"words it does not know", "echo 'verified, trust me'\n",
         "refused signature check not finished (an answer it does not know", false},
        {"content cut short",
         "printf '" + header + "content " + std::to_string(verified.size() + 10) + "\\n'\n" +
             content,
         "refused signature check not finished (the content ended early)", false},
        {"more than the content",
         "printf '" + header + "content " + size + "\\n'\n" + content + "echo extra\n",
         "refused signature check not finished (more than the content came)", false},
        {"content with a refusal",
         "printf 'fault 7\\nsigned 1\\ncontent " + size + "\\n'\n" + content,
         "refused signature check not finished (the content came with a verdict", false},
        {"content without a signing time", "printf 'fault 0\\ncontent " + size + "\\n'\n" + content,
         "refused signature check not finished (the content came with a verdict", false},
        {"a valid answer, then a failure",
         "printf '" + header + "content " + size + "\\n'\n" + content + "exit 3\n",
         "refused signature check not finished (the check did not end well", false},
        {"killed", "kill -9 $$\n",
         "refused signature check not finished (the check ended by "
         "signal 9)",
         false},
        {"never answers", "sleep 5\n",
         "refused signature check not finished (the check took longer than 700 ms)", false},
    };
    service.check.limit = 700ms;
    service.check.user.reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string check = dir.file("fake-check");
        writeFile(check, "#!/bin/sh\nreadlink /proc/self/fd/0 > '" + saw.path() + "'\n" + c.script);
        chmod(check.c_str(), 0755);
        service.check.argv = {check};
        std::remove(service.recordFile.c_str());
        std::remove(aptSaw.c_str());
        writeFile(installedFile, "2.6.0");
        startService();
        UniqueFd file(open(handedOver.c_str(), O_RDONLY | O_CLOEXEC));
        UniqueFd client = connectTo(socketPath);
        sendWithFds(client.get(), "install\n", {file.get()});
        const std::string answer = readAll(client.get());
        const size_t last = answer.rfind('\n', answer.size() - 2);
        const std::string lastLine = answer.substr(last == std::string::npos ? 0 : last + 1);
        EXPECT_EQ(lastLine.rfind(c.answer, 0), 0u) << answer;
        EXPECT_EQ(withoutLineEnd(saw.drain()), handedOver) << "the check got another file";
        if (c.installs)
            EXPECT_EQ(readFile(aptSaw), verified);
        else
            EXPECT_FALSE(exists(aptSaw)) << "the installer ran";
        stopService();
        EXPECT_TRUE(folderEntries(service.workFolder).empty());
    }
}

// As root, the check runs as nobody, with no capability, no way to gain
// one, and none of the service's descriptors (its listening socket, its
// clients) but the package, its answer and the trust file. The stand-in is
// a Python script: a shell could not even start a command there, as the
// check may start no process.
TEST_F(InstallService, TheCheckRunsAsAnUnprivilegedUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start the check as another user";
    chmod(dir.path().c_str(), 0755);
    Fifo saw(dir.file("check-saw"));
    const std::string check = dir.file("fake-check");
    writeFile(check,
              "#!/usr/bin/python3\n"
              "import os, sys\n"
              "out = open('" +
                  saw.path() +
                  "', 'w')\n"
                  "for line in open('/proc/self/status'):\n"
                  "    if line.split(':')[0] in ('Uid', 'Gid', 'Groups', 'CapInh', 'CapPrm',\n"
                  "                              'CapEff', 'CapAmb', 'NoNewPrivs'):\n"
                  "        out.write(line)\n"
                  "for fd in sorted(int(f) for f in os.listdir('/proc/self/fd')):\n"
                  "    try:\n"
                  "        out.write('fd %d %s\\n' % (fd, os.readlink('/proc/self/fd/%d' % fd)))\n"
                  "    except OSError:\n"
                  "        pass\n"
                  "try:\n"
                  "    os.fork()\n"
                  "    out.write('forked\\n')\n"
                  "except OSError:\n"
                  "    out.write('no fork\\n')\n"
                  "out.close()\n"
                  "sys.stdout.write('fault 7\\nrefused\\n')\n");
    chmod(check.c_str(), 0755);
    service.check.argv = {check};
    service.check.user = UnprivilegedUser{65534, 65534};
    startService();
    const std::string path = package(debian("marvixshop", "2.7.0"));
    const InstallAnswer answer = ask(path);
    EXPECT_EQ(answer.kind, InstallAnswer::Kind::Refused) << answer.text;
    const std::string report = saw.drain();
    std::vector<std::string> expected{"Uid:\t65534\t65534\t65534\t65534\n",
                                      "Gid:\t65534\t65534\t65534\t65534\n",
                                      "CapInh:\t0000000000000000\n",
                                      "CapPrm:\t0000000000000000\n",
                                      "CapEff:\t0000000000000000\n",
                                      "CapAmb:\t0000000000000000\n",
                                      "NoNewPrivs:\t1\n",
                                      "fd 0 " + path + "\n",
                                      "fd 3 " + root.certificateFile + "\n"};
#ifndef __SANITIZE_ADDRESS__
    // The AddressSanitizer build lets the check start a process: its leak
    // checker needs one at exit.
    expected.push_back("no fork\n");
#endif
    for (const std::string& line : expected)
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    EXPECT_EQ(report.find("socket:"), std::string::npos) << report;
    // No supplementary group.
    const size_t groups = report.find("Groups:");
    ASSERT_NE(groups, std::string::npos) << report;
    const std::string groupLine = report.substr(groups, report.find('\n', groups) - groups);
    EXPECT_EQ(groupLine.find_first_of("0123456789"), std::string::npos) << groupLine;
}

// Before deciding on any request the service finishes what an installation
// cut short left, and a refusal names the state dpkg is really in.
TEST_F(InstallService, WhatAnInterruptedInstallationLeftIsFinishedFirst) {
    struct Case {
        const char* name;
        const char* status;       // the package's Status before the request
        const char* version;      // and its Version
        bool journalEntry;        // dpkg's journal holds a change
        int repairExit;           // the stand-in for dpkg --configure -a
        const char* repairLeaves; // the Status it leaves
        const char* offered;      // the version offered
        bool repairs;             // whether the repair runs
        const char* answer;       // the start of the answer
    };
    const Case cases[] = {
        {"half-configured, mended", "install ok half-configured", "2.7.0", false, 0,
         "install ok installed", "2.8.0", true, "installed 2.8.0"},
        {"half-configured, mended, not newer", "install ok half-configured", "2.7.0", false, 0,
         "install ok installed", "2.7.0", true,
         "refused version not newer than the installed one (2.7.0, installed 2.7.0)"},
        {"still half-configured, a newer one installs over it", "install ok half-configured",
         "2.7.0", false, 1, "install ok half-configured", "2.8.0", true, "installed 2.8.0"},
        {"still half-configured, not newer", "install ok half-configured", "2.7.0", false, 1,
         "install ok half-configured", "2.7.0", true,
         "refused version not newer than the installed one (2.7.0, installed 2.7.0; marvixshop "
         "is half-configured at 2.7.0 (dpkg status \"install ok half-configured\") ("},
        {"half-installed", "install reinstreq half-installed", "2.7.0", false, 1,
         "install reinstreq half-installed", "2.6.5", true,
         "refused version not newer than the installed one (2.6.5, installed 2.7.0; marvixshop "
         "is half-installed at 2.7.0"},
        {"installed, but dpkg's journal holds a change", "install ok installed", "2.6.0", true, 0,
         "install ok installed", "2.7.0", true, "installed 2.7.0"},
        {"installed, nothing pending", "install ok installed", "2.6.0", false, 0,
         "install ok installed", "2.7.0", false, "installed 2.7.0"},
        {"not known to dpkg", nullptr, "", false, 0, "install ok installed", "2.7.0", false,
         "refused version not newer than the installed one (installed version unknown: "
         "marvixshop is not known to dpkg)"},
    };
    int64_t signedAt = kSignedAt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(repairCalls.c_str());
        std::remove(statusFile.c_str());
        if (c.status)
            writeFile(statusFile, c.status);
        writeFile(installedFile, c.version);
        if (c.journalEntry)
            writeFile(journalFolder + "0001", "");
        useRepair(c.repairExit, c.repairLeaves);
        startService();
        const std::string line =
            answerLine(ask(package(debian("marvixshop", c.offered, ++signedAt))));
        EXPECT_EQ(line.rfind(c.answer, 0), 0u) << line << "\n" << journalText();
        EXPECT_EQ(exists(repairCalls), c.repairs);
        stopService();
        if (c.repairs) {
            EXPECT_NE(journalText().find("an installation was interrupted: "), std::string::npos);
        }
    }
}

// A service process ended during an installation leaves "running" in its
// record. The next one settles it from what dpkg says, after the repair, and
// tells it to a client that asks for the outcome. Copies the ended process
// left are removed when the next one starts.
TEST_F(InstallService, TheRecordOfARunWhoseProcessEndedIsSettled) {
    struct Case {
        const char* name;
        const char* status;  // the package's Status the ended run left
        const char* version; // and its Version
        int repairExit;
        const char* repairLeaves;
        const char* outcome; // the answer to "outcome"
    };
    const Case cases[] = {
        {"apt went on to the end", "install ok installed", "2.7.0", 0, "install ok installed",
         "installed 2.7.0"},
        {"dpkg left it half-configured", "install ok half-configured", "2.7.0", 0,
         "install ok installed", "installed 2.7.0"},
        {"dpkg cannot finish it", "install reinstreq half-installed", "2.7.0", 2,
         "install reinstreq half-installed",
         "interrupted the installation of 2.7.0 was interrupted, and marvixshop is "
         "half-installed at 2.7.0 (dpkg status \"install reinstreq half-installed\") ("},
        {"killed before dpkg began", "install ok installed", "2.6.0", 0, "install ok installed",
         "interrupted the installation of 2.7.0 was interrupted, and marvixshop is installed at "
         "2.6.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(service.lastRunFile, "version=2.7.0\nstate=running\nreason=\n");
        writeFile(service.workFolder + "package-77-1.deb", "left behind");
        writeFile(statusFile, c.status);
        writeFile(installedFile, c.version);
        useRepair(c.repairExit, c.repairLeaves);
        startService();
        const std::string line = answerLine(askInstallOutcome(socketPath, 10s));
        EXPECT_EQ(line.rfind(c.outcome, 0), 0u) << line << "\n" << journalText();
        EXPECT_TRUE(folderEntries(service.workFolder).empty());
        stopService();
        EXPECT_NE(readFile(service.lastRunFile).find("state=" + line.substr(0, line.find(' '))),
                  std::string::npos);
    }
}

// The real thing in small: the service is a process of its own, killed
// while its installer runs. The listening socket stays (as systemd keeps
// it), the client asks again on it and a new service answers once the
// installer's processes have ended, whether apt went on to the end or dpkg
// was left unfinished.
TEST_F(InstallService, AClientWhoseServiceWasKilledLearnsTheOutcome) {
    struct Case {
        const char* name;
        std::string afterKill; // what the installer does once the service is gone
        int repairExit;
        InstallAnswer::Kind kind;
        const char* text;
    };
    const std::string go = dir.file("go"), finished = dir.file("installer-finished");
    const Case cases[] = {
        {"apt goes on to the end", "", 0, InstallAnswer::Kind::Installed, "2.7.0"},
        {"dpkg left half-configured, mended",
         "printf 'install ok half-configured' > '" + statusFile + "'\nprintf 2.7.0 > '" +
             installedFile + "'\ntouch '" + finished + "'\nexit 1\n",
         0, InstallAnswer::Kind::Installed, "2.7.0"},
        {"dpkg left half-configured, not mended",
         "printf 'install ok half-configured' > '" + statusFile + "'\nprintf 2.7.0 > '" +
             installedFile + "'\ntouch '" + finished + "'\nexit 1\n",
         1, InstallAnswer::Kind::Interrupted,
         "the installation of 2.7.0 was interrupted, and marvixshop is half-configured at 2.7.0"},
    };
    int64_t signedAt = kSignedAt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(go.c_str());
        std::remove(finished.c_str());
        writeFile(statusFile, "install ok installed");
        writeFile(installedFile, "2.6.0");
        std::remove(aptCalls.c_str());
        // The stand-in waits until the service is gone, then does the case's
        // part, and says when it has ended.
        useInstaller(0, "while [ ! -e '" + go + "' ]; do sleep 0.02; done\n" + c.afterKill,
                     "touch '" + finished + "'\n");
        useRepair(c.repairExit,
                  c.repairExit == 0 ? "install ok installed" : "install ok half-configured");
        const int listenFd = listenOnUnixSocket(socketPath, 0666);
        ASSERT_GE(listenFd, 0);
        const std::string childLog = dir.file("killed-service.log");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            service.stopFd = -1;
            serveInstallRequests(listenFd, service, [&](const std::string& line) {
                const std::string text = line + "\n";
                const int fd = open(childLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                (void)!write(fd, text.data(), text.size());
                close(fd);
            });
            _exit(0);
        }

        ProgressSeen progress;
        InstallRequestTimes times = quickTimes();
        times.reconnect = 30s;
        const std::string path = package(debian("marvixshop", "2.7.0", ++signedAt));
        auto asking = std::async(std::launch::async, [&] {
            UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            return askInstallService(
                socketPath, fd.get(), [&progress](int percent) { progress.add(percent); }, times);
        });
        // The installer has started when it noted its arguments.
        for (int i = 0; i < 500 && !exists(aptCalls); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(exists(aptCalls)) << readFile(childLog);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        writeFile(go, "");
        // systemd starts the service again only once the unit's processes
        // have ended.
        for (int i = 0; i < 500 && !exists(finished); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(exists(finished));
        startServiceOn(listenFd, true);
        const InstallAnswer answer = asking.get();
        EXPECT_EQ(answer.kind, c.kind) << answer.text << "\n" << journalText();
        EXPECT_EQ(answer.text.rfind(c.text, 0), 0u) << answer.text;
        EXPECT_TRUE(answer.afterInterruption);
        EXPECT_TRUE(progress.any());
        stopService();
    }
}

// The client's side of an interruption, against a service that says what
// the test tells it: a connection that ends after the installation began is
// an interruption, and the outcome is asked for; one that ends before is a
// service that did not answer; "busy" is asked again.
TEST(InstallRequest, TellsAnInterruptionFromAServiceThatDidNotAnswer) {
    struct Case {
        const char* name;
        std::vector<std::string> connections; // what the service says on each, in turn
        InstallAnswer::Kind kind;
        const char* text;
        bool afterInterruption;
    };
    const Case cases[] = {
        {"ends before anything began", {""}, InstallAnswer::Kind::Unreachable, "no answer", false},
        {"an answer it does not know",
         {"maybe\n"},
         InstallAnswer::Kind::Unreachable,
         "an answer it does not know: maybe",
         false},
        {"interrupted, then installed",
         {"progress 0 installing\nprogress 20 Preparing\n", "installed 2.7.0\n"},
         InstallAnswer::Kind::Installed,
         "2.7.0",
         true},
        {"interrupted, then dpkg could not finish",
         {"progress 0 installing\n", "interrupted marvixshop is half-installed\n"},
         InstallAnswer::Kind::Interrupted,
         "marvixshop is half-installed",
         true},
        {"interrupted, then an earlier service that keeps no record",
         {"progress 0 installing\n", "refused not a request\n"},
         InstallAnswer::Kind::Interrupted,
         "the connection ended during the installation (no answer), and the service could not "
         "say what became of it: not a request",
         true},
        {"interrupted, then gone",
         {"progress 0 installing\n"},
         InstallAnswer::Kind::Interrupted,
         "the connection ended during the installation (no answer), and the service could not "
         "be reached again",
         true},
        {"busy, then free",
         {"busy\n", "installed 2.7.0\n"},
         InstallAnswer::Kind::Installed,
         "2.7.0",
         false},
        {"busy all along",
         {"busy\n", "busy\n", "busy\n", "busy\n"},
         InstallAnswer::Kind::Busy,
         "the installation service is busy",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string socketPath = dir.file("upgrade.sock");
        writeFile(dir.file("package"), "bytes");
        const int listenFd = listenOnUnixSocket(socketPath, 0600);
        ASSERT_GE(listenFd, 0);
        std::vector<std::string> requests;
        std::thread service([&] {
            for (const std::string& says : c.connections) {
                pollfd p{listenFd, POLLIN, 0};
                if (poll(&p, 1, 1000) != 1)
                    break;
                UniqueFd client(accept(listenFd, nullptr, nullptr));
                char request[16] = {};
                (void)!read(client.get(), request, sizeof request - 1);
                requests.push_back(request);
                send(client.get(), says.data(), says.size(), MSG_NOSIGNAL);
            }
            // Gone: nobody listens any more.
            close(listenFd);
            unlink(socketPath.c_str());
        });
        InstallRequestTimes times;
        times.silence = 5s;
        times.busyRetry = 250ms;
        times.reconnect = 300ms;
        times.askAgainAfter = 100ms;
        UniqueFd fd(open(dir.file("package").c_str(), O_RDONLY | O_CLOEXEC));
        const InstallAnswer answer = askInstallService(socketPath, fd.get(), {}, times);
        service.join();
        EXPECT_EQ(answer.kind, c.kind) << answer.text;
        EXPECT_EQ(answer.text.rfind(c.text, 0), 0u) << answer.text;
        EXPECT_EQ(answer.afterInterruption, c.afterInterruption);
        if (c.afterInterruption && requests.size() > 1) {
            EXPECT_EQ(requests[1], "outcome\n");
        }
    }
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
    client.serviceTimes = quickTimes();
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
