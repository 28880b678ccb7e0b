// The installation service: the privileged part of an upgrade for an
// installed client. The user at the counter may not install packages, so a
// system service (systemd socket activation, running as root) installs the
// client's own Debian package on the client's behalf, without a password.
//
// The client hands over the upgrade package it has checked as an open file
// descriptor (SCM_RIGHTS), never as a path: the service reads what the
// client could read, nothing the client names. The service copies the
// package into a folder of its own, checks it again with its own settings
// (the installed service.ini, never anything of the user's), and installs
// only the client's own package, signed by the publisher, later than the
// last package it installed and at a newer version than the installed one,
// with `apt-get install` of that file (dependencies come from the archive).
//
// The conversation, one request per connection, lines of UTF-8:
//   client:  "install\n" with the package's descriptor
//   service: "progress PERCENT TEXT\n"   any number, PERCENT 0..100
//            then one of "installed VERSION\n", "refused REASON\n" (nothing
//            was installed, nothing recorded), "failed REASON\n" (the
//            installer ran and failed)
//
// Nothing here throws; failures are results.
#pragma once

#include "upgrade/package_check.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace marvix {

// The socket the installed units listen on.
inline constexpr char kDefaultInstallServiceSocket[] = "/run/marvixshop/upgrade.sock";

// "installService" of section "Upgrade" in the service.ini at `serviceIni`:
// the installation service's socket. Empty (the default): the client runs
// its installers itself.
std::string installServiceSocket(const std::string& serviceIni);

struct InstallAnswer {
    enum class Kind { Installed, Refused, Failed, Unreachable };
    Kind kind = Kind::Unreachable;
    std::string text; // the version installed, or the reason
};

// The client's request: hands `packageFd` to the service at `socketPath` and
// waits for its answer, calling `progress` (when given) with each progress
// line's percent. Gives up (Unreachable) when the service cannot be reached,
// or says nothing for `silence`. Blocks; runs on a worker thread.
InstallAnswer askInstallService(const std::string& socketPath, int packageFd,
                                const std::function<void(int percent)>& progress,
                                std::chrono::milliseconds silence);

struct InstallServiceOptions {
    PackageTrust trust; // from the installed service.ini
    int64_t maxPackageBytes = kDefaultMaxDownloadBytes;
    std::string workFolder; // root's own: the package's copy and its installer
    std::string recordFile; // the signing time of the last package installed
    std::string ownPackage = "marvixshop";
    // The installed version of ownPackage (`dpkg-query`); empty: unknown,
    // nothing is installed.
    std::function<std::string()> installedVersion;
    std::string dpkgDeb = "dpkg-deb";
    // The installer: the package's path is appended. It writes apt's status
    // lines to descriptor 3 (APT::Status-Fd=3).
    std::vector<std::string> installCommand;
    // A client that sends no request for this long is dropped.
    std::chrono::milliseconds requestWait{10000};
    // The service ends when no client came for this long.
    std::chrono::milliseconds idleExit{60000};
};

// `apt-get install` as the service runs it: no questions, the conffiles the
// shop changed kept, status lines on descriptor 3, dpkg's lock waited for
// up to 5 minutes.
std::vector<std::string> defaultInstallCommand();

// The version `dpkg-query` reports for `package`; empty when it is not
// installed or dpkg-query cannot run.
std::string queryInstalledVersion(const std::string& package);

// The service's loop on the listening socket `listenFd`: one request at a
// time, in the order they came. Each request's peer user, what became of
// it and the installer's output go to `logLine`. Returns the number of
// packages installed when no client came for `options.idleExit`, or when
// the socket fails.
int serveInstallRequests(int listenFd, const InstallServiceOptions& options,
                         const std::function<void(const std::string&)>& logLine);

} // namespace marvix
