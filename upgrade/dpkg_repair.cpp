// dpkg's view of the client's package, its journal of unfinished changes,
// the repair of an installation that was cut short, and what an earlier
// run of the service left in its work folder.
#include "upgrade/install_service_internal.h"

#include "upgrade/debian_version.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace marvix {

namespace upgrade_internal {

namespace {

// The repair waits this long for another installation to release dpkg.
constexpr std::chrono::minutes kDpkgLockWait{5};

// For log lines only: words are not quoted, so one containing a space cannot be told from two.
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

// Waits (up to kDpkgLockWait) while another process holds dpkg's lock at
// `path`; false when it is still held then.
bool waitForDpkgLock(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return true; // no lock file: nobody holds it
    const Clock::time_point until = Clock::now() + kDpkgLockWait;
    for (;;) {
        // The zeroed start and length cover the whole file. F_GETLK only asks whether a write lock
        // would be granted and takes none, so the repair command can still get the lock itself. If
        // the question fails, the lock is treated as free.
        struct flock held {};
        held.l_type = F_WRLCK;
        held.l_whence = SEEK_SET;
        if (::fcntl(fd.get(), F_GETLK, &held) != 0 || held.l_type == F_UNLCK)
            return true;
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

} // namespace

// Without a packageState callback the state is empty, which unfinished() does not count as
// interrupted; only the journal can then call for a repair.
PackageState packageStateNow(const InstallServiceOptions& options) {
    return options.packageState ? options.packageState() : PackageState{};
}

// Repairs first, then settles the record of the last run by what dpkg says afterwards. It must not
// be called while an installation is under way, since a "running" record is taken here for one
// that was cut short. `repairProblem` stays empty when no repair was needed or the repair
// succeeded.
PackageState finishInterruptedRun(const InstallServiceOptions& options, const LogLine& logLine,
                                  std::string& repairProblem) {
    repairProblem.clear();
    PackageState state = packageStateNow(options);
    const bool journal = !options.dpkgJournal.empty() && dpkgJournalPending(options.dpkgJournal);
    if ((state.unfinished() || journal) && !options.repairCommand.empty()) {
        logLine("an installation was interrupted: " +
                (state.unfinished() ? options.ownPackage + " is " + state.describe()
                                    : std::string("dpkg's journal holds an unfinished change")) +
                "; running " + joined(options.repairCommand));
        // dpkg does not wait for its lock as apt-get can be told to, so the waiting is done here
        // before the command starts.
        if (!options.dpkgLock.empty() && !waitForDpkgLock(options.dpkgLock))
            logLine("dpkg's lock is still held after " + std::to_string(kDpkgLockWait.count()) +
                    " minutes; trying all the same");
        std::string error;
        const int status = runLogged(
            options.repairCommand, options.workFolder,
            [&logLine](const std::string& line) {
                logLine("repair: " + oneLine(line, kLongestText));
            },
            [](const std::string&) {}, [] {}, error);
        // A negative status means the command gave no exit status to decode, and `error` holds the
        // reason; the WIFEXITED macros apply only to the other values.
        if (status < 0)
            repairProblem = error;
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            repairProblem =
                options.repairCommand.front() + " " +
                (WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                   : "ended by signal " + std::to_string(WTERMSIG(status)));
        // Asked again even after a failed repair, which may have changed part of the state; the
        // record below and the caller need the present one.
        state = packageStateNow(options);
        logLine("after the repair: " + options.ownPackage + " is " + state.describe() +
                (repairProblem.empty() ? "" : "; " + repairProblem));
    }

    LastRun last = readLastRun(options.lastRunFile);
    if (last.state == "running") {
        // The version has to match as well: if 2.1 was being installed and dpkg reports 2.0 as
        // installed, the old package is merely intact and the run counts as interrupted.
        if (state.installed() && state.version == last.version) {
            last.state = "installed";
            last.reason.clear();
        } else {
            last.state = "interrupted";
            last.reason = "the installation of " + last.version + " was interrupted, and " +
                          options.ownPackage + " is " + state.describe() +
                          (repairProblem.empty() ? "" : " (" + repairProblem + ")");
        }
        std::string error;
        // A record that cannot be written is only logged, so it may still say "running" and be
        // settled again at the next call.
        if (!writeLastRun(options.lastRunFile, last, error))
            logLine(error);
        logLine("the interrupted installation of " + last.version + ": " + last.state +
                (last.reason.empty() ? "" : ": " + last.reason));
    }
    return state;
}

// Removes whatever files the folder holds, whoever made them, so it has to run before new work
// files are put there. `folder` should end in "/", since the log text joins it to the name
// directly. A folder that cannot be opened is passed over.
void removeLeftovers(const std::string& folder, const LogLine& logLine) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir)
        return;
    int removed = 0;
    while (dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // Without AT_REMOVEDIR this does not remove a directory; one found here is logged and
        // stays. A symbolic link is removed itself, not its target.
        if (::unlinkat(::dirfd(dir.get()), name.c_str(), 0) == 0)
            ++removed;
        else
            logLine("cannot remove " + folder + name +
                    " left by an earlier run: " + systemError(errno));
    }
    if (removed > 0)
        logLine("removed " + std::to_string(removed) + " file(s) an earlier run left in " + folder);
}

} // namespace upgrade_internal

bool PackageState::unfinished() const {
    // dpkg's status has three words, as in "install ok half-configured", and the last tells how
    // far the package got. A status without a space is taken whole.
    const size_t space = status.rfind(' ');
    const std::string word = space == std::string::npos ? status : status.substr(space + 1);
    return word == "half-installed" || word == "unpacked" || word == "half-configured" ||
           word == "triggers-awaited" || word == "triggers-pending";
}

std::string PackageState::describe() const {
    if (status.empty())
        return "not known to dpkg";
    const size_t space = status.rfind(' ');
    std::string text = space == std::string::npos ? status : status.substr(space + 1);
    if (!version.empty())
        text += " at " + version;
    // Adds the full status because its first words matter too. "install ok unpacked" at 2.1 reads:
    // unpacked at 2.1 (dpkg status "install ok unpacked").
    if (!installed())
        text += " (dpkg status \"" + status + "\")";
    return text;
}

PackageState queryPackageState(const std::string& package) {
    std::string error;
    // The doubled backslashes pass "\n" on to dpkg-query, which turns it into a line break itself,
    // so status and version arrive on separate lines. A failure to run and an unknown package both
    // give the empty state.
    const std::optional<std::string> ran =
        programOutput({"dpkg-query", "-W", "-f=${Status}\\n${Version}\\n", package}, error);
    PackageState state;
    if (!ran)
        return state;
    std::istringstream lines(*ran);
    std::getline(lines, state.status);
    std::getline(lines, state.version);
    // A package dpkg has forgotten all but the name of.
    if (state.status == "unknown ok not-installed")
        state = {};
    return state;
}

// A name such as "0001" counts, "tmp.i" does not. A folder that cannot be opened counts as no
// journal.
bool dpkgJournalPending(const std::string& folder) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir)
        return false;
    // dpkg's own rule: entries named by digits alone are changes it wrote
    // down and has not folded into its status file.
    while (dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos)
            return true;
    }
    return false;
}

// APT::Status-Fd=3 makes apt-get write its progress to descriptor 3, which whoever starts it has
// to provide. The two dpkg options settle questions about changed configuration files without
// asking: the package's default action where there is one, otherwise the installed file stays.
std::vector<std::string> defaultInstallCommand() {
    // Another installation (a daily unattended upgrade) holding dpkg's lock
    // is waited for, not taken for a failure: a package whose installer ran
    // is never taken again.
    return {"apt-get", "install",
            "--yes",   "--quiet",
            "-o",      "APT::Status-Fd=3",
            "-o",      "DPkg::Lock::Timeout=300",
            "-o",      "Dpkg::Options::=--force-confdef",
            "-o",      "Dpkg::Options::=--force-confold"};
}

// Finishes packages that are unpacked but not configured. A half-installed one has to be installed
// again, so it can still be unfinished after this command.
std::vector<std::string> defaultRepairCommand() {
    return {"dpkg", "--force-confdef", "--force-confold", "--configure", "-a"};
}

} // namespace marvix
