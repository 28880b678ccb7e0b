// Running a downloaded upgrade package: the check (package_check.h), then the
// installer written beside the download and started, never through a shell.
//
// No package runs twice, and none older than the last one run: a package
// must be signed later than the last package this client ran, whose signing
// time is kept in a record file written before the installer starts. A
// Debian package must besides be the client's own package at a newer
// version than the installed one (as `dpkg --compare-versions` orders them).
//
// An installed client installs through the installation service
// (install_service.h): a Debian package is handed to it, which installs it
// as root without asking anyone; other installers are refused. Elsewhere (a
// build tree, --app-dir) a Debian package (its content begins with the "ar"
// archive magic and the member "debian-binary") is handed to the desktop's
// package handler with `gio open FILE`, and anything else must be an ELF
// executable or a "#!" script; it runs directly, in a session of its own,
// with the desktop folder (made if missing) as its working folder, so it
// outlives the client it replaces.
//
// Any thread; blocks for the file writes. Never throws.
#pragma once

#include "upgrade/install_service.h"
#include "upgrade/package_check.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marvix {

enum class InstallerKind { DebianPackage, Executable, Script, Unknown };

InstallerKind installerKind(std::string_view content);

// Where the installer of the package downloaded to `downloadPath` goes: the
// same folder, the download's name followed by ".installer", and by ".deb"
// as well for a Debian package (the desktop's handler goes by the name).
// Never the download itself.
std::string installerPathFor(const std::string& downloadPath, InstallerKind kind);

struct LaunchOptions {
    std::string desktopFolder;         // the installer's working folder; made when missing
    std::string packageOpener = "gio"; // run as `OPENER open FILE`; a bare name is found in PATH
    std::string recordFile;            // the signing time of the last package run; empty:
                                       // no package runs
    std::string ownPackage = "marvixshop"; // the Debian package of the client
    std::string installedVersion;          // its installed version; empty: no Debian package runs
    std::string dpkgDeb = "dpkg-deb";      // reads a Debian package's fields
    const std::atomic<bool>* cancel = nullptr; // set: stop before anything starts
    // The installation service's socket; set: a Debian package is installed
    // through it (and only a Debian package is taken).
    std::string installService;
    // Only a Debian package is taken (the installation service itself).
    bool debianOnly = false;
    // The service's progress (0..100), called on the checking thread.
    std::function<void(int percent)> installing;
    // How long the service is waited for, asked again when busy, and asked
    // for the outcome after an interruption.
    InstallRequestTimes serviceTimes;
};

// The signing time (seconds since 1970, UTC) in the record file: 0 when
// there is no file yet; nullopt when it cannot be read or makes no sense.
std::optional<int64_t> readLastSigningTime(const std::string& recordFile);
// Replaces the record (a temporary file renamed over it). False with
// `error` set when it cannot be written.
bool writeLastSigningTime(const std::string& recordFile, int64_t signingTime, std::string& error);
// Whether a package signed at `signedAt` may run by the record file, where
// no replay and no downgrade are allowed: None when it was signed after the
// last one run; AlreadyRun when at the same time (it is that package
// again); OlderThanLastRun when before; NoUpgradeRecord when the record
// cannot be read. `detail` says the times (or the unreadable file).
PackageFault checkAgainstLastRun(const std::string& recordFile, int64_t signedAt,
                                 std::string& detail);

struct UpgradeOutcome {
    bool started = false;      // the installer's (or the opener's) process was created,
                               // or the installation service installed the package
    bool installed = false;    // the installation service installed it: the new
                               // version is in place
    std::string version;       // the version it installed
    PackageVerdict verdict;    // the package check
    std::string installerPath; // set once the installer is written
    std::string problem;       // why nothing started; empty when started
    PackageFault refusal = PackageFault::None; // the reason a checked package was refused
};

// A package that passed the checks, its installer written, not yet recorded
// or started.
struct PackageAdmission {
    UpgradeOutcome outcome; // problem (and refusal) set when it was refused
    InstallerKind kind = InstallerKind::Unknown;
    int64_t signingTime = 0;
    std::string debianVersion; // a Debian package's version
    bool admitted() const { return outcome.problem.empty() && !outcome.installerPath.empty(); }
};

// The checks of runUpgradePackage: the signature against `trust`, the
// record, the installer's kind and, for a Debian package, its name and
// version; the installer written beside the download (mode 0700). A refusal
// is logged as runUpgradePackage logs it and leaves no installer behind.
PackageAdmission admitUpgradePackage(const std::string& downloadPath, const PackageTrust& trust,
                                     const LaunchOptions& options);

// Checks the package at `downloadPath` against `trust`, the record and, for
// a Debian package, the installed version; when it may run, writes its
// installer (mode 0700), records its signing time and starts it (or hands
// it to the installation service and waits for it). One line goes to the
// software log either way, naming the reason when nothing started.
UpgradeOutcome runUpgradePackage(const std::string& downloadPath, const PackageTrust& trust,
                                 const LaunchOptions& options);

// Starts `argv` (argv[0] is looked up in PATH when it has no "/") in a new
// session with `workingFolder` as its folder and default signal handling.
// False with `error` set when the process could not be created (the program
// missing or not executable included).
bool startInstallerProcess(const std::vector<std::string>& argv, const std::string& workingFolder,
                           std::string& error);

} // namespace marvix
