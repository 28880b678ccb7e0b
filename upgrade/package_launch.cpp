#include "upgrade/package_launch.h"

#include "common/logging.h"
#include "common/unique_fd.h"
#include "upgrade/debian_version.h"
#include "upgrade/install_service.h"
#include "upgrade/session_spawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace marvix {

namespace {

constexpr std::string_view kArchiveMagic = "!<arch>\n";
constexpr std::string_view kDebianFirstMember = "debian-binary";
constexpr size_t kArchiveNameField = 16;

std::string systemError(int error) {
    return std::strerror(error);
}

// Makes `folder` and its parents (mode 0755 for new ones).
bool makeFolders(const std::string& folder, std::string& error) {
    std::string path;
    size_t at = 0;
    while (at != std::string::npos) {
        at = folder.find('/', at + 1);
        path = folder.substr(0, at);
        if (path.empty())
            continue;
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "cannot make " + path + ": " + systemError(errno);
            return false;
        }
    }
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = folder + " is not a folder";
        return false;
    }
    return true;
}

// Writes `content` to `path` with mode 0700: a temporary file in the same
// folder, renamed over `path`, so a reader never sees half an installer and
// whatever was at `path` (a file, a link) is replaced rather than followed.
bool writeInstaller(const std::string& path, std::string_view content, std::string& error) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    std::string temporary = folder + ".marvixshop-installer-XXXXXX";
    // Close-on-exec: a process another thread starts meanwhile must not keep
    // the file open for writing, or starting the installer fails (ETXTBSY).
    UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) {
        error = "cannot write in " + folder + ": " + systemError(errno);
        return false;
    }
    bool ok = fchmod(fd.get(), 0700) == 0;
    for (size_t done = 0; ok && done < content.size();) {
        const ssize_t n = write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    const int writeError = errno;
    ok = ok && close(fd.release()) == 0;
    if (ok && rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    error = "cannot write " + path + ": " + systemError(ok ? errno : writeError);
    unlink(temporary.c_str());
    return false;
}

// A refusal of the launch, with its reason as the check's are told.
std::string refusal(PackageFault fault, const std::string& detail) {
    PackageVerdict verdict;
    verdict.fault = fault;
    verdict.detail = detail;
    return describeVerdict(verdict);
}

// Sets the outcome's problem and logs it with the package and its signer:
// "upgrade package not run: PROBLEM: PATH; signer NAME".
void refuse(UpgradeOutcome& outcome, const char* what, std::string problem,
            const std::string& downloadPath) {
    outcome.problem = std::move(problem);
    // Refusals are alike when their reason is: the package's path and signer
    // are the package's own.
    writeSoftwareLogWith(
        "upgrade package " + std::string(what) + ": " + cutForLog(outcome.problem) + ": ",
        downloadPath,
        outcome.verdict.signer.empty() ? std::string()
                                       : "; signer " + cutForLog(outcome.verdict.signer));
}

} // namespace

std::optional<int64_t> readLastSigningTime(const std::string& recordFile) {
    if (access(recordFile.c_str(), F_OK) != 0 && errno == ENOENT)
        return 0; // no package has run yet
    std::ifstream in(recordFile);
    if (!in)
        return std::nullopt;
    std::string line;
    std::getline(in, line);
    constexpr std::string_view kKey = "lastSigningTime=";
    if (line.compare(0, kKey.size(), kKey) != 0)
        return std::nullopt;
    std::istringstream value(line.substr(kKey.size()));
    int64_t seconds = -1;
    std::string rest;
    if (!(value >> seconds) || seconds < 0 || (value >> rest))
        return std::nullopt;
    return seconds;
}

bool writeLastSigningTime(const std::string& recordFile, int64_t signingTime, std::string& error) {
    std::string temporary = recordFile + ".XXXXXX";
    UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) {
        error = "cannot write " + recordFile + ": " + systemError(errno);
        return false;
    }
    const std::string text = "lastSigningTime=" + std::to_string(signingTime) + "\n";
    bool ok = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fsync(fd.get()) == 0;
    ok = close(fd.release()) == 0 && ok;
    if (ok && rename(temporary.c_str(), recordFile.c_str()) == 0)
        return true;
    error = "cannot write " + recordFile + ": " + systemError(errno);
    unlink(temporary.c_str());
    return false;
}

InstallerKind installerKind(std::string_view content) {
    if (content.substr(0, kArchiveMagic.size()) == kArchiveMagic) {
        // The first member's name field: "debian-binary" padded with blanks,
        // or ended by "/" in the GNU form.
        const std::string_view name = content.substr(kArchiveMagic.size(), kArchiveNameField);
        if (name.substr(0, kDebianFirstMember.size()) == kDebianFirstMember &&
            name.size() == kArchiveNameField &&
            name.find_first_not_of(" /", kDebianFirstMember.size()) == std::string_view::npos)
            return InstallerKind::DebianPackage;
        return InstallerKind::Unknown;
    }
    if (content.substr(0, 4) == "\x7f"
                                "ELF")
        return InstallerKind::Executable;
    if (content.substr(0, 2) == "#!")
        return InstallerKind::Script;
    return InstallerKind::Unknown;
}

std::string installerPathFor(const std::string& downloadPath, InstallerKind kind) {
    return downloadPath + ".installer" + (kind == InstallerKind::DebianPackage ? ".deb" : "");
}

bool startInstallerProcess(const std::vector<std::string>& argv, const std::string& workingFolder,
                           std::string& error) {
    if (argv.empty()) {
        error = "nothing to start";
        return false;
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Its own session, so the end of the client (or of the terminal that
    // started it) does not end the installer; no signal blocked or ignored
    // from the client's threads.
    upgrade_internal::SessionSpawn spawn;
    posix_spawn_file_actions_addchdir_np(spawn.actions(), workingFolder.c_str());

    pid_t pid = -1;
    int result = 0;
    // A process started by another thread while the installer was being
    // written may hold it open for a moment (ETXTBSY): try again shortly.
    for (int attempt = 0; attempt < 5; ++attempt) {
        result = spawn.start(pid, args.data(), environ);
        if (result != ETXTBSY)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (result != 0) {
        error = "cannot start " + argv[0] + ": " + systemError(result);
        return false;
    }
    return true;
}

PackageFault checkAgainstLastRun(const std::string& recordFile, int64_t signedAt,
                                 std::string& detail) {
    const std::optional<int64_t> last = readLastSigningTime(recordFile);
    if (!last) {
        detail = "cannot read " + recordFile;
        return PackageFault::NoUpgradeRecord;
    }
    if (signedAt == *last) {
        detail = "signed at " + std::to_string(signedAt);
        return PackageFault::AlreadyRun;
    }
    if (signedAt < *last) {
        detail =
            "signed at " + std::to_string(signedAt) + ", the last one at " + std::to_string(*last);
        return PackageFault::OlderThanLastRun;
    }
    return PackageFault::None;
}

PackageAdmission admitUpgradePackage(const std::string& downloadPath, const PackageTrust& trust,
                                     const LaunchOptions& options) {
    PackageAdmission admission;
    UpgradeOutcome& outcome = admission.outcome;
    auto fail = [&](std::string problem) {
        refuse(outcome, "not run", std::move(problem), downloadPath);
        return admission;
    };
    if (downloadPath.empty())
        return fail("no download path");

    auto refuse = [&](PackageFault fault, const std::string& detail) {
        outcome.refusal = fault;
        return fail(refusal(fault, detail));
    };
    auto cancelled = [&] { return options.cancel && options.cancel->load(); };

    std::string content;
    outcome.verdict = checkPackageFile(downloadPath, trust, &content, options.cancel);
    if (!outcome.verdict.runs()) {
        outcome.refusal = outcome.verdict.fault;
        return fail(describeVerdict(outcome.verdict));
    }

    // No replay, no downgrade: a package signed at the time of the last one
    // run is that package again; one signed before it is older.
    if (options.recordFile.empty())
        return refuse(PackageFault::NoUpgradeRecord, "no record file");
    const int64_t signedAt = *outcome.verdict.signingTime;
    std::string detail;
    const PackageFault replay = checkAgainstLastRun(options.recordFile, signedAt, detail);
    if (replay != PackageFault::None)
        return refuse(replay, detail);
    admission.signingTime = signedAt;

    const InstallerKind kind = installerKind(content);
    admission.kind = kind;
    if (kind == InstallerKind::Unknown)
        return fail("the content is no Debian package, ELF executable or script");
    if ((options.debianOnly || !options.installService.empty()) &&
        kind != InstallerKind::DebianPackage)
        return fail("the content is no Debian package, and an installed client installs only "
                    "Debian packages, through the installation service");
    std::string error;
    if (options.desktopFolder.empty())
        return fail("no desktop folder");
    if (!makeFolders(options.desktopFolder, error))
        return fail(error);
    const std::string installer = installerPathFor(downloadPath, kind);
    if (!writeInstaller(installer, content, error))
        return fail(error);
    outcome.installerPath = installer;
    content.clear();
    content.shrink_to_fit();

    auto drop = [&](PackageFault fault, const std::string& detail) {
        unlink(installer.c_str());
        outcome.installerPath.clear();
        return refuse(fault, detail);
    };
    if (kind == InstallerKind::DebianPackage) {
        const std::optional<DebianFields> fields =
            readDebianFields(installer, error, options.dpkgDeb);
        if (!fields)
            return drop(PackageFault::UnreadableDebian, error);
        if (fields->package != options.ownPackage)
            return drop(PackageFault::OtherPackage,
                        "\"" + fields->package + "\", expected \"" + options.ownPackage + "\"");
        if (!isDebianVersion(fields->version))
            return drop(PackageFault::UnreadableDebian, "version \"" + fields->version + "\"");
        if (!isDebianVersion(options.installedVersion))
            return drop(PackageFault::NotNewerVersion,
                        "installed version unknown: \"" + options.installedVersion + "\"");
        if (compareDebianVersions(fields->version, options.installedVersion) <= 0)
            return drop(PackageFault::NotNewerVersion,
                        fields->version + ", installed " + options.installedVersion);
        admission.debianVersion = fields->version;
    }
    if (cancelled())
        return drop(PackageFault::Cancelled, {});
    return admission;
}

namespace {

// Hands the admitted Debian package to the installation service and waits
// for its answer. The descriptor handed over is the download's, the signed
// package: the service checks the signature itself.
UpgradeOutcome installThroughService(const std::string& downloadPath, PackageAdmission admission,
                                     const LaunchOptions& options) {
    UpgradeOutcome& outcome = admission.outcome;
    // The client's own copy only served to read the package's fields.
    unlink(outcome.installerPath.c_str());
    outcome.installerPath.clear();
    auto fail = [&](std::string problem) {
        refuse(outcome, "not installed", std::move(problem), downloadPath);
        return outcome;
    };
    std::string error;
    auto record = [&] {
        if (!writeLastSigningTime(options.recordFile, admission.signingTime, error))
            writeSoftwareLogUtf8("upgrade record not written: " + error);
    };
    UniqueFd package(open(downloadPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!package)
        return fail("cannot open " + downloadPath + ": " + systemError(errno));
    writeSoftwareLogWith("upgrade package handed to the installation service " +
                             options.installService + ": ",
                         downloadPath, " (version " + cutForLog(admission.debianVersion) + ")");
    const InstallAnswer answer = askInstallService(options.installService, package.get(),
                                                   options.installing, options.serviceTimes);
    const std::string afterInterruption =
        answer.afterInterruption ? "the installation was interrupted, then " : "";
    switch (answer.kind) {
    case InstallAnswer::Kind::Installed:
        // After an interruption the service tells the outcome of its last
        // installation, which must be this package's.
        if (answer.text != admission.debianVersion) {
            record();
            return fail("the installation was interrupted, and the service's last installation "
                        "was of version " +
                        answer.text + ", not " + admission.debianVersion);
        }
        // The service has its own record; this one keeps the client from
        // offering the same package again.
        record();
        outcome.started = true;
        outcome.installed = true;
        outcome.version = answer.text;
        writeSoftwareLogWith(
            "upgrade package installed by the installation service: version ", answer.text,
            std::string(answer.afterInterruption ? " (after an interruption)" : "") + ": " +
                cutForLog(downloadPath) + "; signer " + cutForLog(outcome.verdict.signer));
        return outcome;
    case InstallAnswer::Kind::Failed:
        // The installer ran: the service will not take this package again.
        record();
        return fail(afterInterruption + "installation failed: " + answer.text);
    case InstallAnswer::Kind::Interrupted:
        record();
        return fail("the installation was interrupted: " + answer.text);
    case InstallAnswer::Kind::Refused:
        return fail("refused by the installation service: " + answer.text);
    case InstallAnswer::Kind::Busy:
        return fail("the installation service at " + options.installService +
                    " is busy with other requests; try again later");
    case InstallAnswer::Kind::Unreachable:
        break;
    }
    return fail("the installation service at " + options.installService +
                " did not answer: " + answer.text);
}

} // namespace

UpgradeOutcome runUpgradePackage(const std::string& downloadPath, const PackageTrust& trust,
                                 const LaunchOptions& options) {
    PackageAdmission admission = admitUpgradePackage(downloadPath, trust, options);
    if (!admission.admitted())
        return admission.outcome;
    if (!options.installService.empty())
        return installThroughService(downloadPath, std::move(admission), options);

    UpgradeOutcome& outcome = admission.outcome;
    const std::string installer = outcome.installerPath;
    auto fail = [&](std::string problem) {
        refuse(outcome, "not run", std::move(problem), downloadPath);
        return outcome;
    };
    // Recorded before the installer starts: whatever the installer does,
    // this package never runs again.
    std::string error;
    if (!writeLastSigningTime(options.recordFile, admission.signingTime, error)) {
        unlink(installer.c_str());
        outcome.installerPath.clear();
        outcome.refusal = PackageFault::NoUpgradeRecord;
        return fail(refusal(PackageFault::NoUpgradeRecord, error));
    }

    const std::vector<std::string> argv =
        admission.kind == InstallerKind::DebianPackage
            ? std::vector<std::string>{options.packageOpener, "open", installer}
            : std::vector<std::string>{installer};
    if (!startInstallerProcess(argv, options.desktopFolder, error))
        return fail(error);
    outcome.started = true;
    writeSoftwareLogWith("upgrade package started: ", installer,
                         "; signer " + cutForLog(outcome.verdict.signer));
    return outcome;
}

} // namespace marvix
