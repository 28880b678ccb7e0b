// The installation service (run by systemd as root) and the request to it
// by hand.
#include "common/paths.h"
#include "common/service_settings.h"
#include "common/unique_fd.h"
#include "net/hosts_service.h"
#include "tools/arguments.h"
#include "tools/upgrade/commands.h"
#include "upgrade/install_service.h"
#include "upgrade/signature_check.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix::tools {

namespace {

// Where the service keeps its records and the contents it installs, unless
// told.
constexpr char kDefaultStateFolder[] = "/var/lib/marvixshop/";
// dpkg's own files the service looks at before each request.
constexpr char kDpkgJournal[] = "/var/lib/dpkg/updates/";
constexpr char kDpkgLock[] = "/var/lib/dpkg/lock-frontend";
// The user the signature check runs as.
constexpr char kCheckUser[] = "nobody";

// Lets file names be appended directly: "/srv/state" becomes "/srv/state/", a name that already
// ends in a slash is unchanged, and an empty one becomes "/".
std::string withSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

// Makes `folder` (one level) owned by the caller with `mode`, or checks that
// what is there is a folder only the caller may write to.
bool privateFolder(const std::string& folder, mode_t mode) {
    // A folder that is already there is not an error, but it still has to pass the checks below.
    // Any other failure, such as a missing parent, ends here.
    if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    // 022 is octal, the write bits of group and others: 0755 & 022 is 0 and passes, 0775 & 022 is
    // 020 and is refused. An existing folder keeps its mode; mode applies only to one made here.
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & 022) != 0)
        return false;
    return true;
}

} // namespace

const char kInstallServiceHelp[] =
    "  install-service [--socket PATH] [--idle-exit SECONDS] [--app-dir DIR] [--state-dir DIR]\n"
    "      the installation service (run by systemd as root, socket activation): takes\n"
    "      upgrade packages handed over on its socket as open files, has each checked\n"
    "      by a separate process as the user nobody with the installed settings\n"
    "      (signature, publisher), then checks the verified content (signing time later\n"
    "      than the last package it installed, the client's own Debian package at a\n"
    "      newer version) and installs it with apt-get, one at a time, telling the\n"
    "      client the progress. Before each request it finishes an installation that\n"
    "      was cut short (dpkg --configure -a). Its records and the contents being\n"
    "      installed are in DIR (/var/lib/marvixshop). Ends after SECONDS (60) without\n"
    "      a request, or at SIGTERM once the installation going on has ended. Without\n"
    "      a socket from systemd it listens on PATH itself (default:\n"
    "      /run/marvixshop/upgrade.sock).\n"
    "      --app-dir reads DIR/service.ini instead of the installed settings (tests)\n";
const char kInstallHelp[] =
    "  install [--socket PATH] FILE\n"
    "      hands the upgrade package FILE to the installation service, as an installed\n"
    "      client does, prints its progress and its answer; when the connection ends\n"
    "      during the installation, asks the service what became of it. Exit 0 when it\n"
    "      installed the package, 1 when it refused it or the installation failed, 2\n"
    "      when it could not be reached, 3 when it stayed busy, 4 when the installation\n"
    "      was interrupted and did not end installed\n";
const char kSignatureCheckHelp[] =
    "  signature-check [--publisher NAME] [--key SHA256]... [--trust-name PATH]\n"
    "                  --max-bytes N\n"
    "      the installation service's separate signature check, which the service\n"
    "      starts as an unprivileged user: reads the package on descriptor 0 and the\n"
    "      trust file on descriptor 3, writes the verdict and, for a valid package,\n"
    "      its content to descriptor 1. Not for use by hand.\n";

// Prepares everything the service needs, then hands over to serveInstallRequests, which does the
// work until it is idle or told to stop. The order matters: the settings folder before the
// settings, the umask before the folders, the signal mask before any thread, and every option
// before the first request.
int runInstallService(int argc, char** argv) {
    Arguments args("marvixshop-upgrade install-service", argc, argv);
    std::string socket, appDir, state = kDefaultStateFolder;
    InstallServiceOptions options;
    while (args.next()) {
        long seconds = 0;
        if (args.is("--socket")) {
            if (!args.value(socket))
                return kUsageError;
        } else if (args.is("--idle-exit")) {
            if (!args.number(1, 86400, seconds, "1 to 86400 seconds"))
                return kUsageError;
            options.idleExit = std::chrono::seconds(seconds);
        } else if (args.is("--app-dir")) {
            if (!args.value(appDir))
                return kUsageError;
        } else if (args.is("--state-dir")) {
            if (!args.value(state))
                return kUsageError;
        } else {
            args.reject();
            return kUsageError;
        }
    }
    // Has to come before serviceIniPath() below, which would otherwise name the installed
    // settings.
    if (!appDir.empty())
        setExecutableFolder(appDir);
    // The journal keeps what the service says (standard error).
    echoSoftwareLogToTerminal("marvixshop-upgrade install-service");
    // A client may hang up while an answer is being written. Ignoring the signal turns that into a
    // failed write; its default action would end the service, perhaps in the middle of an
    // installation.
    std::signal(SIGPIPE, SIG_IGN);
    // Set before the folders are made, as mkdir applies it to the mode: 0755 stays 0755, and files
    // created later without a narrower mode are not writable by group or others.
    umask(022);

    state = withSlash(state);
    options.workFolder = state + "upgrade/";
    // The state folder comes first because privateFolder makes one level only. Others may look
    // into it, while the work folder inside is made for its owner alone.
    if (!privateFolder(state, 0755) || !privateFolder(options.workFolder, 0700)) {
        std::fprintf(stderr,
                     "marvixshop-upgrade: %s must be a folder of this user's that nobody else "
                     "may write to\n",
                     options.workFolder.c_str());
        return 1;
    }
    // The records lie beside the work folder, not in it, so they are kept apart from the contents
    // being installed.
    options.recordFile = state + "upgrade-record";
    options.lastRunFile = state + "upgrade-last-run";
    const std::string settings = serviceIniPath();
    // The trust settings and the size limit are read once, before the first request, and come from
    // the same file that the start message names.
    options.trust = loadPackageTrust(settings);
    options.maxPackageBytes = loadMaxDownloadBytes(settings);
    // The capture copies the package name, so the function does not depend on options staying
    // where it is. Being a function and not a value, it asks for the package's state each time it
    // is called, which matters because an installation changes that state.
    options.packageState = [package = options.ownPackage] { return queryPackageState(package); };
    options.installCommand = defaultInstallCommand();
    options.repairCommand = defaultRepairCommand();
    options.dpkgJournal = kDpkgJournal;
    options.dpkgLock = kDpkgLock;
    // The check is this program again; /proc/self/exe stays this very
    // program even while an upgrade replaces the file.
    options.check.argv = {"/proc/self/exe", "signature-check"};
    // Only root can switch to another user, so when started by hand as an ordinary user the check
    // keeps this process's user. As root a missing user ends the start: going on would mean
    // examining unverified packages with full rights.
    if (geteuid() == 0) {
        const std::optional<UnprivilegedUser> user = lookUpUser(kCheckUser);
        if (!user) {
            std::fprintf(stderr,
                         "marvixshop-upgrade: no user %s to run the signature check as; "
                         "nothing is installed without it\n",
                         kCheckUser);
            return 1;
        }
        options.check.user = *user;
    }

    // SIGTERM (systemd's stop) and SIGINT end the service only after the
    // installation going on: blocked here, before any thread starts, and
    // read from a descriptor the service watches.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    UniqueFd stop;
    // The signals must be blocked before they can be read from a descriptor, or their default
    // action would still end the process. If blocking fails, no descriptor is made and the signals
    // keep that action. Threads started later inherit the mask.
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) == 0)
        stop.reset(signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    // Only lent: stop remains the owner and has to live until serveInstallRequests has returned.
    options.stopFd = stop.get();

    // A socket passed by systemd comes first, and --socket is then not used. Only without one does
    // the service create its own, at the given path or the default.
    int listenFd = systemdListenSocket();
    if (listenFd < 0) {
        if (socket.empty())
            socket = kDefaultInstallServiceSocket;
        listenFd = listenOnUnixSocket(socket, 0666);
        if (listenFd < 0) {
            std::fprintf(stderr, "marvixshop-upgrade: cannot listen on %s: %s\n", socket.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    std::fprintf(stderr, "settings %s, record %s, signature check as %s\n", settings.c_str(),
                 options.recordFile.c_str(),
                 options.check.user ? kCheckUser : "this process's user");
    // Blocks for the whole life of the service and returns how many packages were installed. The
    // function passed in writes each line to standard error, beside the start and end messages.
    const int installed = serveInstallRequests(listenFd, options, [](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
    });
    std::fprintf(stderr, "ending: %d package(s) installed\n", installed);
    // Ending after an idle spell or a stop signal is the normal course, so the status is 0 even
    // when nothing was installed.
    return 0;
}

int runInstall(int argc, char** argv) {
    Arguments args("marvixshop-upgrade install", argc, argv);
    std::string socket, file;
    while (args.next()) {
        if (args.is("--socket")) {
            if (!args.value(socket))
                return kUsageError;
        } else if (!args.isOption() && file.empty()) {
            // Only the first plain argument is taken; a second one finds file filled and is
            // rejected, so one call never hands over two packages.
            file = args.current();
        } else {
            args.reject();
            return kUsageError;
        }
    }
    if (file.empty()) {
        args.fail("which package?");
        return kUsageError;
    }
    // The socket is looked for in three steps: --socket, then the settings, then the built-in
    // default. Each step runs only if the one before left the name empty.
    if (socket.empty())
        socket = installServiceSocket(serviceIniPath());
    if (socket.empty())
        socket = kDefaultInstallServiceSocket;
    // The file is opened with the caller's own rights and handed over as an open descriptor, so
    // the service needs neither its path nor access to its folder.
    UniqueFd package(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!package) {
        std::fprintf(stderr, "marvixshop-upgrade: cannot open %s: %s\n", file.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Keeps a connection that breaks while sending from ending the process, so that the outcome
    // can still be reported with its exit status.
    std::signal(SIGPIPE, SIG_IGN);
    // The descriptor is only lent and closes with package. Each progress line is flushed, or a
    // program reading through a pipe would get them all at the end.
    const InstallAnswer answer = askInstallService(socket, package.get(), [](int percent) {
        std::printf("progress %d%%\n", percent);
        std::fflush(stdout);
    });
    const char* after = answer.afterInterruption ? " (after an interruption)" : "";
    // Every kind but Unreachable returns its own status; that one leaves the switch for the
    // message below and status 2. Answers from the service go to standard output, while failing to
    // get one is reported on standard error.
    switch (answer.kind) {
    case InstallAnswer::Kind::Installed:
        std::printf("installed %s%s\n", answer.text.c_str(), after);
        return 0;
    case InstallAnswer::Kind::Refused:
        std::printf("refused: %s\n", answer.text.c_str());
        return 1;
    case InstallAnswer::Kind::Failed:
        std::printf("failed%s: %s\n", after, answer.text.c_str());
        return 1;
    case InstallAnswer::Kind::Busy:
        std::printf("busy: %s; try again later\n", answer.text.c_str());
        return 3;
    case InstallAnswer::Kind::Interrupted:
        std::printf("interrupted: %s\n", answer.text.c_str());
        return 4;
    case InstallAnswer::Kind::Unreachable:
        break;
    }
    std::fprintf(stderr, "marvixshop-upgrade: the installation service at %s did not answer: %s\n",
                 socket.c_str(), answer.text.c_str());
    return 2;
}

int runSignatureCheck(int argc, char** argv) {
    Arguments args("marvixshop-upgrade signature-check", argc, argv);
    // Filled from the arguments alone: this process reads no settings, so whoever starts it must
    // pass on whatever the check should go by.
    PackageTrust trust;
    long maxBytes = kDefaultMaxDownloadBytes;
    while (args.next()) {
        std::string value;
        if (args.is("--publisher")) {
            if (!args.value(value))
                return kUsageError;
            trust.publisher = value;
        } else if (args.is("--key")) {
            if (!args.value(value))
                return kUsageError;
            // --key adds up, so giving it twice accepts two keys, whereas a repeated --publisher
            // replaces the earlier one.
            trust.publisherKeys.push_back(value);
        } else if (args.is("--trust-name")) {
            if (!args.value(trust.trustFile))
                return kUsageError;
        } else if (args.is("--max-bytes")) {
            // The upper bound keeps even an explicit limit within the largest package size the
            // program allows.
            if (!args.number(1, static_cast<long>(kMaxPackageBytes), maxBytes, "a number of bytes"))
                return kUsageError;
        } else {
            args.reject();
            return kUsageError;
        }
    }
    // F_GETFD fails when descriptor 3 is not open, and -1 then stands for no trust file. This has
    // to be asked before anything opens a file, since a new descriptor takes the lowest free
    // number and could be 3 itself.
    const int trustFd = fcntl(3, F_GETFD) >= 0 ? 3 : -1;
    // Standard output carries the verdict and the package content, so nothing in this command may
    // print there; a stray line would become part of the answer.
    return answerSignatureCheck(STDIN_FILENO, trustFd, STDOUT_FILENO, std::move(trust), maxBytes);
}

} // namespace marvix::tools
