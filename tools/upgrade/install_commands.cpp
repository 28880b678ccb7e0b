// The installation service (run by systemd as root) and the request to it
// by hand.
#include "common/paths.h"
#include "common/service_settings.h"
#include "common/unique_fd.h"
#include "net/hosts_service.h"
#include "tools/arguments.h"
#include "tools/upgrade/commands.h"
#include "upgrade/install_service.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix::tools {

namespace {

// Where the service keeps its record and its copies, unless told.
constexpr char kDefaultStateFolder[] = "/var/lib/marvixshop/";

std::string withSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

// Makes `folder` (one level) owned by the caller with `mode`, or checks that
// what is there is a folder only the caller may write to.
bool privateFolder(const std::string& folder, mode_t mode) {
    if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & 022) != 0)
        return false;
    return true;
}

} // namespace

const char kInstallServiceHelp[] =
    "  install-service [--socket PATH] [--idle-exit SECONDS] [--app-dir DIR] [--state-dir DIR]\n"
    "      the installation service (run by systemd as root, socket activation): takes\n"
    "      upgrade packages handed over on its socket as open files, checks each again\n"
    "      with the installed settings (signature, publisher, signing time later than\n"
    "      the last package it installed, the client's own Debian package at a newer\n"
    "      version) and installs it with apt-get, one at a time, telling the client\n"
    "      the progress. Its record and copies are in DIR (/var/lib/marvixshop).\n"
    "      Ends after SECONDS (60) without a request. Without a socket from systemd it\n"
    "      listens on PATH itself (default: /run/marvixshop/upgrade.sock).\n"
    "      --app-dir reads DIR/service.ini instead of the installed settings (tests)\n";
const char kInstallHelp[] =
    "  install [--socket PATH] FILE\n"
    "      hands the upgrade package FILE to the installation service, as an installed\n"
    "      client does, prints its progress and its answer; exit 0 when it installed\n"
    "      the package, 1 when it refused it or the installation failed, 2 when it\n"
    "      could not be reached\n";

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
    if (!appDir.empty())
        setExecutableFolder(appDir);
    // The journal keeps what the service says (standard error).
    echoSoftwareLogToTerminal("marvixshop-upgrade install-service");
    std::signal(SIGPIPE, SIG_IGN);
    umask(022);

    state = withSlash(state);
    options.workFolder = state + "upgrade/";
    if (!privateFolder(state, 0755) || !privateFolder(options.workFolder, 0700)) {
        std::fprintf(stderr,
                     "marvixshop-upgrade: %s must be a folder of this user's that nobody else "
                     "may write to\n",
                     options.workFolder.c_str());
        return 1;
    }
    options.recordFile = state + "upgrade-record";
    const std::string settings = serviceIniPath();
    options.trust = loadPackageTrust(settings);
    options.maxPackageBytes = loadMaxDownloadBytes(settings);
    options.installedVersion = [package = options.ownPackage] {
        return queryInstalledVersion(package);
    };
    options.installCommand = defaultInstallCommand();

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
    std::fprintf(stderr, "settings %s, record %s\n", settings.c_str(), options.recordFile.c_str());
    const int installed = serveInstallRequests(listenFd, options, [](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
    });
    std::fprintf(stderr, "no request for a while: %d package(s) installed, ending\n", installed);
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
    if (socket.empty())
        socket = installServiceSocket(serviceIniPath());
    if (socket.empty())
        socket = kDefaultInstallServiceSocket;
    UniqueFd package(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!package) {
        std::fprintf(stderr, "marvixshop-upgrade: cannot open %s: %s\n", file.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const InstallAnswer answer = askInstallService(
        socket, package.get(),
        [](int percent) {
            std::printf("progress %d%%\n", percent);
            std::fflush(stdout);
        },
        std::chrono::minutes(10));
    switch (answer.kind) {
    case InstallAnswer::Kind::Installed:
        std::printf("installed %s\n", answer.text.c_str());
        return 0;
    case InstallAnswer::Kind::Refused:
        std::printf("refused: %s\n", answer.text.c_str());
        return 1;
    case InstallAnswer::Kind::Failed:
        std::printf("failed: %s\n", answer.text.c_str());
        return 1;
    case InstallAnswer::Kind::Unreachable:
        break;
    }
    std::fprintf(stderr, "marvixshop-upgrade: the installation service at %s did not answer: %s\n",
                 socket.c_str(), answer.text.c_str());
    return 2;
}

} // namespace marvix::tools
