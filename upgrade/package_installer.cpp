// One request served on the installation thread: the package checked in a
// separate process, admitted by version and record, installed, and the
// outcome recorded and answered.
#include "upgrade/install_service_internal.h"

#include "upgrade/debian_version.h"
#include "upgrade/package_launch.h"

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace marvix::upgrade_internal {

namespace {

// What of the installer's output is kept for the reason of a failure.
constexpr size_t kKeptOutputLines = 4;

// A refusal's reason as the check names it, without the "refused: " the
// answer's first word already says.
std::string refusalText(PackageFault fault, const std::string& detail) {
    PackageVerdict verdict;
    verdict.fault = fault;
    verdict.detail = detail;
    std::string text = describeVerdict(verdict);
    if (startsWith(text, "refused: "))
        text.erase(0, 9);
    return oneLine(text, kLongestText);
}

} // namespace

bool Installer::serve(Request& request) {
    ClientChannel client(request.client.get(), m_options.clientWait);
    std::string answer;
    bool installed = false;
    const PackageState state = finishInterruptedRun(m_options, m_log, m_repairProblem);
    if (request.kind == Request::Kind::Outcome) {
        answer = lastOutcome();
    } else {
        answer = install(request.package, state, client, installed);
    }
    // Logged before it is told: the log holds the outcome whatever the
    // client does with it.
    m_log("request from " + request.who + ": " + answer);
    if (!client.finish(answer + "\n"))
        m_log("request from " + request.who + ": not told, the client was dropped (" +
              client.whyDropped() + ")");
    return installed;
}

std::string Installer::lastOutcome() {
    const LastRun last = readLastRun(m_options.lastRunFile);
    if (last.state == "installed")
        return "installed " + last.version;
    if (last.state == "failed")
        return "failed " + oneLine(last.reason, kLongestText);
    if (last.state == "interrupted" || last.state == "running")
        return "interrupted " + oneLine(last.reason, kLongestText);
    return "refused no installation is recorded";
}

std::string Installer::install(UniqueFd& package, const PackageState& state, ClientChannel& client,
                               bool& installed) {
    struct stat info {};
    if (::fstat(package.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return "refused what was handed over is not a file";
    if ((::fcntl(package.get(), F_GETFL) & O_ACCMODE) == O_WRONLY)
        return "refused cannot read what was handed over: it was opened for writing only";
    if (info.st_size > m_options.maxPackageBytes)
        return "refused package larger than [Upgrade] maxPackageBytes (" +
               std::to_string(m_options.maxPackageBytes) + " bytes)";

    // The package goes to the separate check unread; what comes back is
    // the verified content alone.
    const std::string content = m_options.workFolder + "package-" + std::to_string(::getpid()) +
                                "-" + std::to_string(++m_contents) + ".deb";
    const auto started = Clock::now();
    const SeparateCheck check = checkInSeparateProcess(
        package.get(), m_options.trust, m_options.maxPackageBytes, m_options.check, content);
    package.reset();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    m_log("signature check (process " + std::to_string(check.process) + ", " +
          std::to_string(took.count()) +
          " ms): " + oneLine(describeVerdict(check.verdict), kLongestText) +
          (check.verdict.signer.empty()
               ? ""
               : "; signer " + oneLine(check.verdict.signer, kLongestText)));
    if (!check.verdict.runs())
        return "refused " + refusalText(check.verdict.fault, check.verdict.detail);
    std::string version;
    const std::string refusal = admit(content, check, state, version);
    if (!refusal.empty()) {
        ::unlink(content.c_str());
        return "refused " + refusal;
    }
    m_log("package admitted: " + m_options.ownPackage + " " + version + " (" +
          m_options.ownPackage + " is " + state.describe() + "), signer " +
          oneLine(check.verdict.signer, kLongestText));

    // Recorded before the installer starts: whatever it does, this
    // package is never installed again, and a later process knows an
    // installation of `version` was begun.
    std::string error;
    if (!writeLastSigningTime(m_options.recordFile, *check.verdict.signingTime, error) ||
        !writeLastRun(m_options.lastRunFile, {version, "running", {}}, error)) {
        ::unlink(content.c_str());
        return "refused " + refusalText(PackageFault::NoUpgradeRecord, error);
    }
    std::string answer = runInstaller(content, version, client);
    ::unlink(content.c_str());
    installed = startsWith(answer, "installed ");
    return answer;
}

std::string Installer::admit(const std::string& content, const SeparateCheck& check,
                             const PackageState& state, std::string& version) {
    std::string detail;
    const PackageFault replay =
        checkAgainstLastRun(m_options.recordFile, *check.verdict.signingTime, detail);
    if (replay != PackageFault::None)
        return refusalText(replay, detail);
    char head[64] = {};
    UniqueFd fd(::open(content.c_str(), O_RDONLY | O_CLOEXEC));
    const ssize_t n = fd ? ::read(fd.get(), head, sizeof head) : -1;
    if (n <= 0 || installerKind(std::string_view(head, static_cast<size_t>(n))) !=
                      InstallerKind::DebianPackage)
        return "the content is no Debian package, and an installed client installs only "
               "Debian packages, through the installation service";
    std::string error;
    const std::optional<DebianFields> fields = readDebianFields(content, error, m_options.dpkgDeb);
    if (!fields)
        return refusalText(PackageFault::UnreadableDebian, error);
    if (fields->package != m_options.ownPackage)
        return refusalText(PackageFault::OtherPackage, "\"" + fields->package + "\", expected \"" +
                                                           m_options.ownPackage + "\"");
    if (!isDebianVersion(fields->version))
        return refusalText(PackageFault::UnreadableDebian, "version \"" + fields->version + "\"");
    // A package dpkg left unfinished has the version it was being
    // installed at; installing a newer one over it is how dpkg mends it.
    const bool known = state.installed() || state.unfinished();
    const std::string dpkgSays =
        state.installed() ? std::string()
                          : "; " + m_options.ownPackage + " is " + state.describe() +
                                (m_repairProblem.empty() ? "" : " (" + m_repairProblem + ")");
    if (!known || !isDebianVersion(state.version))
        return refusalText(PackageFault::NotNewerVersion,
                           "installed version unknown: " + m_options.ownPackage + " is " +
                               state.describe());
    if (compareDebianVersions(fields->version, state.version) <= 0)
        return refusalText(PackageFault::NotNewerVersion,
                           fields->version + ", installed " + state.version + dpkgSays);
    version = fields->version;
    return {};
}

std::string Installer::runInstaller(const std::string& content, const std::string& version,
                                    ClientChannel& client) {
    client.progress("progress 0 installing\n");
    std::vector<std::string> argv = m_options.installCommand;
    argv.push_back(content);
    std::vector<std::string> lastOutput;
    std::string installerError, error;
    int lastPercent = 0;
    bool dropLogged = false;
    const int status = runLogged(
        argv, m_options.workFolder,
        [&](const std::string& line) {
            m_log("installer: " + oneLine(line, kLongestText));
            if (line.empty())
                return;
            lastOutput.push_back(oneLine(line, kLongestText));
            if (lastOutput.size() > kKeptOutputLines)
                lastOutput.erase(lastOutput.begin());
        },
        [&](const std::string& line) {
            // apt's status lines: "pmstatus:PACKAGE:PERCENT:TEXT" (also
            // dlstatus:, pmerror:, pmconffile:).
            m_log("installer status: " + oneLine(line, kLongestText));
            const size_t first = line.find(':');
            const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
            const size_t third = second == std::string::npos ? second : line.find(':', second + 1);
            if (third == std::string::npos)
                return;
            const std::string kind = line.substr(0, first);
            if (kind == "pmerror") {
                installerError = oneLine(line.substr(third + 1), kLongestText);
                return;
            }
            // Only the installation's own steps: the download lines
            // (dlstatus:, of dependencies from the archive) count on a
            // scale of their own that ends at 100 before the
            // installation begins.
            if (kind != "pmstatus")
                return;
            const int percent = std::clamp(std::atoi(line.c_str() + second + 1), 0, 100);
            if (percent < lastPercent)
                return;
            lastPercent = percent;
            client.progress("progress " + std::to_string(percent) + " " +
                            oneLine(line.substr(third + 1), kLongestText) + "\n");
        },
        [&] {
            client.pump();
            if (client.dropped() && !dropLogged) {
                dropLogged = true;
                m_log("the client was dropped (" + client.whyDropped() +
                      "); the installation goes on");
            }
        },
        error);
    LastRun run{version, "failed", {}};
    if (status < 0) {
        run.reason = oneLine(error, kLongestText);
    } else if (WIFSIGNALED(status)) {
        // Cut short: whatever dpkg left is finished now, as it would be
        // at the next request, and the outcome is what dpkg says then.
        m_log(argv.front() + " ended by signal " + std::to_string(WTERMSIG(status)));
        writeLastRun(m_options.lastRunFile, {version, "running", {}}, error);
        finishInterruptedRun(m_options, m_log, m_repairProblem);
        run = readLastRun(m_options.lastRunFile);
        if (run.state == "installed")
            return "installed " + version;
        return "failed " + oneLine(run.reason, kLongestText);
    } else if (WEXITSTATUS(status) != 0) {
        run.reason = argv.front() + " exited with " + std::to_string(WEXITSTATUS(status));
        if (!installerError.empty())
            run.reason += ": " + installerError;
        else if (!lastOutput.empty())
            run.reason += ": " + lastOutput.back();
    } else {
        // What counts is what dpkg says is installed now.
        const PackageState now = packageStateNow(m_options);
        if (now.installed() && now.version == version)
            run = {version, "installed", {}};
        else
            run.reason = argv.front() + " ended, but " + m_options.ownPackage + " is " +
                         now.describe() + ", not installed at " + version;
    }
    if (!writeLastRun(m_options.lastRunFile, run, error))
        m_log(error);
    if (run.state == "installed")
        return "installed " + version;
    return "failed " + oneLine(run.reason, kLongestText);
}

} // namespace marvix::upgrade_internal
