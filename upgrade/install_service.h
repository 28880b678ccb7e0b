// The installation service: the privileged part of an upgrade for an
// installed client. The user at the counter may not install packages, so a
// system service (systemd socket activation, running as root) installs the
// client's own Debian package on the client's behalf, without a password.
//
// The client hands over the upgrade package it has checked as an open file
// descriptor (SCM_RIGHTS), never as a path: the service reads nothing the
// client names. The service does not read the package either: a separate
// unprivileged process checks it with the service's own settings (the
// installed service.ini, never anything of the user's) and hands back only
// the content it verified (signature_check.h). The service installs only the
// client's own package, signed by the publisher, later than the last package
// it installed and at a newer version than the installed one, with
// `apt-get install` of that content (dependencies come from the archive).
//
// The conversation, one request per connection, lines of UTF-8:
//   client:  "install\n" with the package's descriptor
//   service: "progress PERCENT TEXT\n"   any number, PERCENT 0..100; the
//                                        first, "progress 0 installing",
//                                        as the installer starts
//            then one of "installed VERSION\n", "refused REASON\n" (nothing
//            was installed, nothing recorded), "failed REASON\n" (the
//            installer ran and failed)
//   client:  "outcome\n" (no descriptor): what became of the last
//            installation. A client asks it on a new connection when the
//            first ended after a progress line but before the last line (the
//            service was stopped or killed during the installation).
//   service: "installed VERSION\n"; "failed REASON\n"; "interrupted
//            REASON\n" (it was cut short and dpkg could not finish it;
//            REASON names the state dpkg leaves the package in); or
//            "refused REASON\n" (no installation is recorded)
//   service, to either request, at once and instead of the rest: "busy\n"
//            (too many requests wait; nothing was read or done, the client
//            may ask again later)
// A client of an earlier version never sends "outcome" and meets "busy" only
// as an answer it does not know; the other words are unchanged.
//
// No client can hold up another. A connection has requestWait in all to
// bring its request line and descriptor; at most mostWaiting connections
// wait for theirs, and when one more comes the one that has waited longest
// is answered "busy" (a real client sends its request with its connection,
// so idle connections cannot keep it out); at most mostQueued complete
// requests wait for their turn, and more are answered "busy". Progress goes
// to a client only as fast as it reads: a client that takes nothing for
// clientWait is dropped, and the installation goes on to its end, with its
// outcome in the log.
//
// Before it decides on a request the service finishes what an interrupted
// installation left: when dpkg does not say the client's package is "install
// ok installed", or dpkg's journal holds a change it did not finish, it runs
// `dpkg --configure -a` and logs what came of it. The course of every
// installation (running, then installed, failed or interrupted) is recorded
// before and after the installer runs, so a request after an interruption
// learns the outcome.
//
// Nothing here throws; failures are results.
#pragma once

#include "upgrade/package_check.h"
#include "upgrade/signature_check.h"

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
    enum class Kind {
        Installed,   // text: the version now installed
        Refused,     // text: why; nothing was installed
        Failed,      // text: why; the installer ran
        Busy,        // the service answered "busy" for as long as the client asked again
        Interrupted, // the installation began and was cut short; text: what is known of it
        Unreachable, // text: why nobody answered; nothing was installed
    };
    Kind kind = Kind::Unreachable;
    std::string text;
    // The connection ended during the installation and kind and text are
    // what the service said of it when asked again on a new connection.
    bool afterInterruption = false;
};

struct InstallRequestTimes {
    // The service is given up when it says nothing for this long.
    std::chrono::milliseconds silence{600000};
    // A "busy" service is asked again for this long.
    std::chrono::milliseconds busyRetry{30000};
    // After an interruption the service is asked for the outcome on new
    // connections for this long (systemd starts it again when the socket is
    // there, after the last one ended).
    std::chrono::milliseconds reconnect{60000};
    // The pause before each of those askings.
    std::chrono::milliseconds askAgainAfter{1000};
};

// The client's request: hands `packageFd` to the service at `socketPath` and
// waits for its answer, calling `progress` (when given) with each progress
// line's percent. When the connection ends during the installation, asks
// for its outcome on a new connection. Blocks; runs on a worker thread.
InstallAnswer askInstallService(const std::string& socketPath, int packageFd,
                                const std::function<void(int percent)>& progress,
                                const InstallRequestTimes& times = {});

// The client's "outcome" request alone: what became of the service's last
// installation (Installed, Failed, Interrupted, Refused when none is
// recorded), or Unreachable, or Busy.
InstallAnswer askInstallOutcome(const std::string& socketPath, std::chrono::milliseconds silence);

// The client's package as dpkg knows it.
struct PackageState {
    std::string status;  // dpkg's Status field; empty: dpkg does not know the package
    std::string version; // its Version field (there in most states, not only when installed)
    bool installed() const { return status == "install ok installed"; }
    // A state an interrupted dpkg leaves the package in (half-installed,
    // unpacked, half-configured, triggers-awaited, triggers-pending).
    bool unfinished() const;
    // "installed at 2.6.0", "half-configured at 2.6.0.1 (dpkg status
    // "install ok half-configured")", "not known to dpkg".
    std::string describe() const;
};

// The state `dpkg-query` reports for `package`; empty when it does not know
// the package or cannot run.
PackageState queryPackageState(const std::string& package);

// True when dpkg's journal folder (/var/lib/dpkg/updates/) holds a change
// dpkg did not finish: apt-get then refuses to run until `dpkg --configure
// -a` has.
bool dpkgJournalPending(const std::string& folder);

struct InstallServiceOptions {
    PackageTrust trust; // from the installed service.ini
    int64_t maxPackageBytes = kDefaultMaxDownloadBytes;
    std::string workFolder;  // root's own: the verified contents being installed
    std::string recordFile;  // the signing time of the last package installed
    std::string lastRunFile; // the course of the last installation
    std::string ownPackage = "marvixshop";
    // ownPackage as dpkg knows it now (queryPackageState).
    std::function<PackageState()> packageState;
    std::string dpkgDeb = "dpkg-deb";
    // dpkg's journal folder; empty: not looked at.
    std::string dpkgJournal;
    // dpkg's front-end lock, waited for (up to 5 minutes) before the repair;
    // empty: not waited for.
    std::string dpkgLock;
    // The installer: the content's path is appended. It writes apt's status
    // lines to descriptor 3 (APT::Status-Fd=3).
    std::vector<std::string> installCommand;
    // What finishes an interrupted installation (dpkg --configure -a);
    // empty: nothing is repaired.
    std::vector<std::string> repairCommand;
    // The separate check of the package.
    SignatureCheckCommand check;
    // A connection has this long in all to bring its request.
    std::chrono::milliseconds requestWait{5000};
    // Connections waiting for their request, and complete requests waiting
    // for their turn, beyond which "busy" is answered.
    size_t mostWaiting = 8;
    size_t mostQueued = 8;
    // A client that takes nothing of what is sent to it for this long is
    // dropped.
    std::chrono::milliseconds clientWait{10000};
    // The service ends when no client came for this long.
    std::chrono::milliseconds idleExit{60000};
    // When this descriptor becomes readable (a signalfd for SIGTERM), the
    // service takes no more requests, answers those waiting "busy", lets the
    // installation going on end and returns. -1: none.
    int stopFd = -1;
};

// `apt-get install` as the service runs it: no questions, the conffiles the
// shop changed kept, status lines on descriptor 3, dpkg's lock waited for
// up to 5 minutes.
std::vector<std::string> defaultInstallCommand();
// `dpkg --configure -a` as the service runs it: no questions, the conffiles
// the shop changed kept.
std::vector<std::string> defaultRepairCommand();

// The service on the listening socket `listenFd`: one installation at a
// time, in the order the requests came; the connections are read and
// answered on the calling thread, the requests run on a thread of their own.
// First removes whatever an earlier run left in the work folder. Each
// request's peer user, what became of it and the installer's output go to
// `logLine`, which is called from both threads. Returns the number of
// packages installed when no client came for `options.idleExit`, when
// stopped, or when the socket fails.
int serveInstallRequests(int listenFd, const InstallServiceOptions& options,
                         const std::function<void(const std::string&)>& logLine);

} // namespace marvix
