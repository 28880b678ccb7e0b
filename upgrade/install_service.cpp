#include "upgrade/install_service.h"

#include "common/unique_fd.h"
#include "upgrade/debian_version.h"
#include "upgrade/line_channel.h"
#include "upgrade/package_launch.h"
#include "upgrade/session_spawn.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace marvix {

namespace {

using upgrade_internal::Clock;
using upgrade_internal::oneLine;
using upgrade_internal::remainingMs;
using upgrade_internal::startsWith;
using upgrade_internal::systemError;
using LogLine = std::function<void(const std::string&)>;

constexpr std::string_view kInstallRequest = "install\n";
constexpr std::string_view kOutcomeRequest = "outcome\n";
// Both requests are this long; nothing beyond it is read.
constexpr size_t kRequestBytes = 8;
// A line of the conversation is never longer; a longer one ends it.
constexpr size_t kLongestLine = 4096;
// A text in a line of the conversation or of the record of the last run
// leaves room for the word before it.
constexpr size_t kLongestText = kLongestLine - 32;
// What of the installer's output is kept for the reason of a failure.
constexpr size_t kKeptOutputLines = 4;
// How often the installer's output is looked at while it runs.
constexpr std::chrono::milliseconds kInstallerTick{50};
// The repair waits this long for another installation to release dpkg.
constexpr std::chrono::minutes kDpkgLockWait{5};

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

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

std::string userName(uid_t uid) {
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

std::string peerName(int client) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return "an unknown user";
    return "user " + userName(peer.uid) + ", process " + std::to_string(peer.pid);
}

// Sends one short answer without waiting: a client that cannot take a line
// into an empty connection is not waited for.
void answerAtOnce(int client, std::string_view line) {
    (void)::send(client, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// What goes to the client of the request being served, never waiting for
// it: progress lines are sent as far as the connection takes them, and a
// newer one replaces one not yet begun; a client that takes nothing for the
// wait while something is pending, or hangs up, is dropped. The
// installation never waits for its client.
class ClientChannel {
public:
    ClientChannel(int fd, std::chrono::milliseconds wait) : m_fd(fd), m_wait(wait) {}

    void progress(std::string line) {
        if (m_dropped)
            return;
        if (m_sending.empty() && m_next.empty())
            m_lastTaken = Clock::now();
        m_next = std::move(line);
        pump();
    }
    // Sends what the connection takes now.
    void pump() {
        while (!m_dropped) {
            if (m_sending.empty()) {
                if (m_next.empty())
                    return;
                m_sending.swap(m_next);
                m_next.clear();
            }
            const ssize_t n =
                ::send(m_fd, m_sending.data(), m_sending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                m_sending.erase(0, static_cast<size_t>(n));
                m_lastTaken = Clock::now();
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (Clock::now() - m_lastTaken >= m_wait)
                    drop("it took nothing for " + std::to_string(m_wait.count()) + " ms");
                return;
            }
            drop("it closed the connection");
        }
    }
    // The last line, after what was begun (a progress line not yet begun is
    // left out), with up to the wait for the client to take it. False when
    // it was not taken.
    bool finish(const std::string& line) {
        if (m_dropped)
            return false;
        m_next = line;
        if (m_sending.empty())
            m_lastTaken = Clock::now();
        for (;;) {
            pump();
            if (m_dropped)
                return false;
            if (m_sending.empty() && m_next.empty())
                return true;
            pollfd p{m_fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, remainingMs(m_lastTaken + m_wait));
            if (ready < 0 && errno != EINTR) {
                drop("the connection failed");
                return false;
            }
            if (ready == 0 && Clock::now() - m_lastTaken >= m_wait) {
                drop("it took nothing for " + std::to_string(m_wait.count()) + " ms");
                return false;
            }
        }
    }
    bool dropped() const { return m_dropped; }
    const std::string& whyDropped() const { return m_why; }

private:
    void drop(std::string why) {
        m_dropped = true;
        m_why = std::move(why);
        m_sending.clear();
        m_next.clear();
        ::shutdown(m_fd, SHUT_RDWR);
    }

    int m_fd;
    std::chrono::milliseconds m_wait;
    std::string m_sending; // bytes of a line begun, sent before anything else
    std::string m_next;    // the newest line not yet begun
    Clock::time_point m_lastTaken = Clock::now();
    bool m_dropped = false;
    std::string m_why;
};

// Lines of a file another process appends to, read as they come.
class FileLines {
public:
    explicit FileLines(UniqueFd fd) : m_fd(std::move(fd)) {}
    // Hands each complete line to `onLine`; at the end (`all`) the rest
    // too. A line too long is cut into pieces.
    void read(const LogLine& onLine, bool all) {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(m_fd.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            m_buffer.append(chunk, static_cast<size_t>(n));
            deliver(onLine, false);
        }
        deliver(onLine, all);
    }

private:
    void deliver(const LogLine& onLine, bool all) {
        size_t end;
        while ((end = m_buffer.find('\n')) != std::string::npos || m_buffer.size() > kLongestLine ||
               (all && !m_buffer.empty())) {
            const size_t cut =
                end != std::string::npos ? end : std::min(m_buffer.size(), kLongestLine);
            onLine(m_buffer.substr(0, cut));
            m_buffer.erase(0, std::min(m_buffer.size(), cut + 1));
        }
    }

    UniqueFd m_fd;
    std::string m_buffer;
};

// Runs `argv` in a session of its own, standard input from /dev/null, its
// output (standard output and error) and its status lines (descriptor 3)
// written to files in `folder`, which are read as they grow: `onOutput` and
// `onStatus` get each line, `onTick` is called between looks. The files
// rather than pipes: the installer must never depend on the service's
// process, which may end (be stopped, be killed) while dpkg works. Returns
// the exit status as waitpid gives it, or -1 when it could not start
// (`error` set).
int runLogged(const std::vector<std::string>& argv, const std::string& folder,
              const LogLine& onOutput, const LogLine& onStatus, const std::function<void()>& onTick,
              std::string& error) {
    const std::string outputPath = folder + "installer-output";
    const std::string statusPath = folder + "installer-status";
    auto make = [&](const std::string& path) {
        UniqueFd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        return fd ? UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) : UniqueFd();
    };
    UniqueFd outputRead = make(outputPath), statusRead = make(statusPath);
    if (!outputRead || !statusRead) {
        error = "cannot write in " + folder + ": " + systemError(errno);
        return -1;
    }

    // A session of its own: a signal to the service's process group (a
    // terminal's interrupt when it runs by hand) does not reach dpkg.
    upgrade_internal::SessionSpawn spawn;
    posix_spawn_file_actions_addopen(spawn.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(spawn.actions(), STDOUT_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_APPEND, 0);
    posix_spawn_file_actions_adddup2(spawn.actions(), STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(spawn.actions(), 3, statusPath.c_str(), O_WRONLY | O_APPEND,
                                     0);

    // The installer's surroundings are the service's own, never a user's:
    // no questions, a fixed search path.
    std::vector<std::string> environment = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "DEBIAN_FRONTEND=noninteractive", "APT_LISTCHANGES_FRONTEND=none", "LC_ALL=C.UTF-8"};
    std::vector<char*> args, env;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (std::string& e : environment)
        env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = argv.empty() ? ENOENT : spawn.start(pid, args.data(), env.data());
    if (spawned != 0) {
        error = "cannot start " + (argv.empty() ? std::string("the installer") : argv[0]) + ": " +
                systemError(spawned);
        ::unlink(outputPath.c_str());
        ::unlink(statusPath.c_str());
        return -1;
    }

    FileLines output(std::move(outputRead)), status(std::move(statusRead));
    int exitStatus = 0;
    for (;;) {
        output.read(onOutput, false);
        status.read(onStatus, false);
        onTick();
        const pid_t ended = ::waitpid(pid, &exitStatus, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR))
            break;
        std::this_thread::sleep_for(kInstallerTick);
    }
    output.read(onOutput, true);
    status.read(onStatus, true);
    onTick();
    ::unlink(outputPath.c_str());
    ::unlink(statusPath.c_str());
    return exitStatus;
}

// The course of the last installation, kept in the service's state folder:
// "running" is written before the installer starts and replaced when it has
// ended, so "running" found by a later process means the process that ran
// it was ended first.
struct LastRun {
    std::string version;
    std::string state; // running, installed, failed, interrupted; empty: none recorded
    std::string reason;
};

LastRun readLastRun(const std::string& path) {
    LastRun run;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "version")
            run.version = value;
        else if (key == "state")
            run.state = value;
        else if (key == "reason")
            run.reason = value;
    }
    return run;
}

bool writeLastRun(const std::string& path, const LastRun& run, std::string& error) {
    std::string temporary = path + ".XXXXXX";
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) {
        error = "cannot write " + path + ": " + systemError(errno);
        return false;
    }
    const std::string text = "version=" + oneLine(run.version, kLongestText) +
                             "\nstate=" + oneLine(run.state, kLongestText) +
                             "\nreason=" + oneLine(run.reason, kLongestText) + "\n";
    bool ok = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd.get()) == 0;
    ok = ::close(fd.release()) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    error = "cannot write " + path + ": " + systemError(errno);
    ::unlink(temporary.c_str());
    return false;
}

// Waits (up to kDpkgLockWait) while another process holds dpkg's lock at
// `path`; false when it is still held then.
bool waitForDpkgLock(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return true; // no lock file: nobody holds it
    const Clock::time_point until = Clock::now() + kDpkgLockWait;
    for (;;) {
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

// Removes every file of the work folder: at the start, what is there was
// left by a process that was ended during its work.
void removeLeftovers(const std::string& folder, const LogLine& logLine) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir)
        return;
    int removed = 0;
    while (dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (::unlinkat(::dirfd(dir.get()), name.c_str(), 0) == 0)
            ++removed;
        else
            logLine("cannot remove " + folder + name +
                    " left by an earlier run: " + systemError(errno));
    }
    if (removed > 0)
        logLine("removed " + std::to_string(removed) + " file(s) an earlier run left in " + folder);
}

// A request read whole, waiting for its turn.
struct Request {
    enum class Kind { Install, Outcome };
    Kind kind = Kind::Install;
    UniqueFd client;
    UniqueFd package;
    std::string who;
};

// The requests between the connection side and the installation thread.
class RequestQueue {
public:
    // False when `most` requests wait already.
    bool push(Request& request, size_t most) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_requests.size() >= most)
            return false;
        m_requests.push_back(std::move(request));
        m_changed.notify_all();
        return true;
    }
    // The next request, waiting for one; nullopt once stopped.
    std::optional<Request> pop() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return m_stopped || !m_requests.empty(); });
        if (m_stopped)
            return std::nullopt;
        Request request = std::move(m_requests.front());
        m_requests.pop_front();
        m_serving = true;
        return request;
    }
    void served() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_serving = false;
    }
    bool idle() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests.empty() && !m_serving;
    }
    // Stops the installation thread once its request is served; the
    // requests still waiting are given back.
    std::deque<Request> stop() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopped = true;
        m_changed.notify_all();
        return std::move(m_requests);
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Request> m_requests;
    bool m_serving = false;
    bool m_stopped = false;
};

// The installation side: one request at a time, on a thread of its own.
class Installer {
public:
    Installer(const InstallServiceOptions& options, const LogLine& logLine)
        : m_options(options), m_log(logLine) {}

    // Serves `request`; true when it installed a package.
    bool serve(Request& request) {
        ClientChannel client(request.client.get(), m_options.clientWait);
        std::string answer;
        bool installed = false;
        const PackageState state = finishInterruptedRun();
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

private:
    // Finishes what an installation cut short left, as far as dpkg can, and
    // settles the record of a run whose process was ended. The state of the
    // package afterwards.
    PackageState finishInterruptedRun() {
        m_repairProblem.clear();
        PackageState state = packageState();
        const bool journal =
            !m_options.dpkgJournal.empty() && dpkgJournalPending(m_options.dpkgJournal);
        if ((state.unfinished() || journal) && !m_options.repairCommand.empty()) {
            m_log("an installation was interrupted: " +
                  (state.unfinished() ? m_options.ownPackage + " is " + state.describe()
                                      : std::string("dpkg's journal holds an unfinished change")) +
                  "; running " + joined(m_options.repairCommand));
            if (!m_options.dpkgLock.empty() && !waitForDpkgLock(m_options.dpkgLock))
                m_log("dpkg's lock is still held after " + std::to_string(kDpkgLockWait.count()) +
                      " minutes; trying all the same");
            std::string error;
            const int status = runLogged(
                m_options.repairCommand, m_options.workFolder,
                [this](const std::string& line) {
                    m_log("repair: " + oneLine(line, kLongestText));
                },
                [](const std::string&) {}, [] {}, error);
            if (status < 0)
                m_repairProblem = error;
            else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                m_repairProblem =
                    m_options.repairCommand.front() + " " +
                    (WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                       : "ended by signal " + std::to_string(WTERMSIG(status)));
            state = packageState();
            m_log("after the repair: " + m_options.ownPackage + " is " + state.describe() +
                  (m_repairProblem.empty() ? "" : "; " + m_repairProblem));
        }

        LastRun last = readLastRun(m_options.lastRunFile);
        if (last.state == "running") {
            if (state.installed() && state.version == last.version) {
                last.state = "installed";
                last.reason.clear();
            } else {
                last.state = "interrupted";
                last.reason = "the installation of " + last.version + " was interrupted, and " +
                              m_options.ownPackage + " is " + state.describe() +
                              (m_repairProblem.empty() ? "" : " (" + m_repairProblem + ")");
            }
            std::string error;
            if (!writeLastRun(m_options.lastRunFile, last, error))
                m_log(error);
            m_log("the interrupted installation of " + last.version + ": " + last.state +
                  (last.reason.empty() ? "" : ": " + last.reason));
        }
        return state;
    }

    std::string lastOutcome() {
        const LastRun last = readLastRun(m_options.lastRunFile);
        if (last.state == "installed")
            return "installed " + last.version;
        if (last.state == "failed")
            return "failed " + oneLine(last.reason, kLongestText);
        if (last.state == "interrupted" || last.state == "running")
            return "interrupted " + oneLine(last.reason, kLongestText);
        return "refused no installation is recorded";
    }

    // The answer to an "install" request.
    std::string install(UniqueFd& package, const PackageState& state, ClientChannel& client,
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
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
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

    // The checks after the signature's, on the verified content: not run
    // before, the client's own Debian package, newer than the installed one.
    // The reason of a refusal; empty when it may be installed.
    std::string admit(const std::string& content, const SeparateCheck& check,
                      const PackageState& state, std::string& version) {
        const std::optional<int64_t> last = readLastSigningTime(m_options.recordFile);
        if (!last)
            return refusalText(PackageFault::NoUpgradeRecord,
                               "cannot read " + m_options.recordFile);
        const int64_t signedAt = *check.verdict.signingTime;
        if (signedAt == *last)
            return refusalText(PackageFault::AlreadyRun, "signed at " + std::to_string(signedAt));
        if (signedAt < *last)
            return refusalText(PackageFault::OlderThanLastRun,
                               "signed at " + std::to_string(signedAt) + ", the last one at " +
                                   std::to_string(*last));
        char head[64] = {};
        UniqueFd fd(::open(content.c_str(), O_RDONLY | O_CLOEXEC));
        const ssize_t n = fd ? ::read(fd.get(), head, sizeof head) : -1;
        if (n <= 0 || installerKind(std::string_view(head, static_cast<size_t>(n))) !=
                          InstallerKind::DebianPackage)
            return "the content is no Debian package, and an installed client installs only "
                   "Debian packages, through the installation service";
        std::string error;
        const std::optional<DebianFields> fields =
            readDebianFields(content, error, m_options.dpkgDeb);
        if (!fields)
            return refusalText(PackageFault::UnreadableDebian, error);
        if (fields->package != m_options.ownPackage)
            return refusalText(PackageFault::OtherPackage, "\"" + fields->package +
                                                               "\", expected \"" +
                                                               m_options.ownPackage + "\"");
        if (!isDebianVersion(fields->version))
            return refusalText(PackageFault::UnreadableDebian,
                               "version \"" + fields->version + "\"");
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

    // Runs the installer on the admitted content; the answer's last line.
    std::string runInstaller(const std::string& content, const std::string& version,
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
                const size_t second =
                    first == std::string::npos ? first : line.find(':', first + 1);
                const size_t third =
                    second == std::string::npos ? second : line.find(':', second + 1);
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
            finishInterruptedRun();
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
            const PackageState now = packageState();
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

    PackageState packageState() const {
        return m_options.packageState ? m_options.packageState() : PackageState{};
    }

    const InstallServiceOptions& m_options;
    const LogLine& m_log;
    int m_contents = 0;
    // Why the last repair did not end well; empty when it did.
    std::string m_repairProblem;
};

// A connection that has not brought its whole request yet.
struct Connection {
    UniqueFd fd;
    std::string who;
    Clock::time_point deadline;
    std::string text;
    std::vector<UniqueFd> passed;
    bool truncated = false;
};

enum class Reception { Incomplete, Complete, Invalid, Closed };

// Reads what the connection brought without waiting. Complete when its
// request is there (`kind` set), Invalid with `problem` set when it is not a
// request, Closed when it ended first.
Reception receive(Connection& c, Request::Kind& kind, std::string& problem) {
    while (c.text.size() < kRequestBytes && c.text.find('\n') == std::string::npos) {
        char text[kRequestBytes];
        iovec part{text, kRequestBytes - c.text.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(c.fd.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Reception::Incomplete;
        // Every descriptor that came is owned here, whatever else is wrong.
        for (cmsghdr* h = CMSG_FIRSTHDR(&message); n >= 0 && h; h = CMSG_NXTHDR(&message, h)) {
            if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS)
                continue;
            const size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
                c.passed.emplace_back(fd);
            }
        }
        if (n > 0 && (message.msg_flags & MSG_CTRUNC))
            c.truncated = true;
        if (n <= 0)
            return Reception::Closed;
        c.text.append(text, static_cast<size_t>(n));
    }
    if (c.text == kInstallRequest) {
        kind = Request::Kind::Install;
        if (c.truncated || c.passed.size() != 1) {
            problem = "the request must carry exactly one package";
            return Reception::Invalid;
        }
        return Reception::Complete;
    }
    if (c.text == kOutcomeRequest) {
        kind = Request::Kind::Outcome;
        if (c.truncated || !c.passed.empty()) {
            problem = "this request carries no package";
            return Reception::Invalid;
        }
        return Reception::Complete;
    }
    problem = "not a request";
    return Reception::Invalid;
}

// Joins the installation thread on every way out of the service.
class ThreadJoiner {
public:
    ThreadJoiner(std::thread& thread, RequestQueue& queue) : m_thread(thread), m_queue(queue) {}
    ~ThreadJoiner() {
        m_queue.stop();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread& m_thread;
    RequestQueue& m_queue;
};

} // namespace

bool PackageState::unfinished() const {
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
    if (!installed())
        text += " (dpkg status \"" + status + "\")";
    return text;
}

PackageState queryPackageState(const std::string& package) {
    std::string error;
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

std::vector<std::string> defaultRepairCommand() {
    return {"dpkg", "--force-confdef", "--force-confold", "--configure", "-a"};
}

int serveInstallRequests(int listenFd, const InstallServiceOptions& options,
                         const LogLine& logLine) {
    const int flags = ::fcntl(listenFd, F_GETFL);
    if (flags < 0 || ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK) != 0) {
        logLine("cannot use the listening socket: " + systemError(errno));
        return 0;
    }
    removeLeftovers(options.workFolder, logLine);

    // The installation thread tells the connection side through this pipe
    // each time it has served a request (the service may then be idle).
    int wakeFds[2];
    if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        logLine("cannot make a pipe: " + systemError(errno));
        return 0;
    }
    UniqueFd wakeRead(wakeFds[0]), wakeWrite(wakeFds[1]);
    RequestQueue queue;
    std::atomic<int> installed{0};
    Installer installer(options, logLine);
    std::thread installing;
    ThreadJoiner joiner(installing, queue);
    try {
        installing = std::thread([&] {
            while (std::optional<Request> request = queue.pop()) {
                try {
                    installed += installer.serve(*request) ? 1 : 0;
                } catch (const std::exception& e) {
                    logLine("request from " + request->who + " ended by an error: " + e.what());
                }
                request.reset();
                queue.served();
                (void)::write(wakeWrite.get(), "", 1);
            }
        });
    } catch (const std::system_error& e) {
        logLine(std::string("cannot start the installation thread: ") + e.what());
        return 0;
    }

    std::deque<Connection> waiting;
    Clock::time_point lastActivity = Clock::now();
    auto enqueue = [&](Connection& c, Request::Kind kind) {
        Request request;
        request.kind = kind;
        request.client = std::move(c.fd);
        request.who = c.who;
        if (kind == Request::Kind::Install)
            request.package = std::move(c.passed.front());
        if (!queue.push(request, options.mostQueued)) {
            answerAtOnce(request.client.get(), "busy\n");
            logLine("request from " + request.who + ": busy (" +
                    std::to_string(options.mostQueued) + " requests wait for their turn)");
        }
    };
    // What became of a connection's reading: true when it is done with.
    auto settle = [&](Connection& c) {
        Request::Kind kind;
        std::string problem;
        switch (receive(c, kind, problem)) {
        case Reception::Incomplete:
            return false;
        case Reception::Complete:
            enqueue(c, kind);
            return true;
        case Reception::Invalid:
            answerAtOnce(c.fd.get(), "refused " + problem + "\n");
            logLine("request from " + c.who + ": refused " + problem);
            return true;
        case Reception::Closed:
            logLine("request from " + c.who + ": closed without a request");
            return true;
        }
        return true;
    };

    for (;;) {
        Clock::time_point now = Clock::now();
        while (!waiting.empty() && waiting.front().deadline <= now) {
            answerAtOnce(waiting.front().fd.get(), "refused no request\n");
            logLine("request from " + waiting.front().who + ": refused no request in " +
                    std::to_string(options.requestWait.count()) + " ms");
            waiting.pop_front();
        }
        const bool idle = waiting.empty() && queue.idle();
        if (idle && now - lastActivity >= options.idleExit)
            break;
        const Clock::time_point wakeAt =
            waiting.empty() ? (idle ? lastActivity + options.idleExit : now + options.idleExit)
                            : waiting.front().deadline;

        std::vector<pollfd> p;
        p.push_back({listenFd, POLLIN, 0});
        p.push_back({wakeRead.get(), POLLIN, 0});
        p.push_back({options.stopFd, POLLIN, 0});
        for (const Connection& c : waiting)
            p.push_back({c.fd.get(), POLLIN, 0});
        const int ready = ::poll(p.data(), p.size(), remainingMs(wakeAt));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (p[0].revents & (POLLERR | POLLNVAL))) {
            logLine("the listening socket failed: " + systemError(errno));
            break;
        }
        if (options.stopFd >= 0 && p[2].revents) {
            logLine("asked to stop: no more requests; an installation going on ends first");
            for (Connection& c : waiting)
                answerAtOnce(c.fd.get(), "busy\n");
            waiting.clear();
            for (Request& r : queue.stop())
                answerAtOnce(r.client.get(), "busy\n");
            break;
        }
        if (p[1].revents) {
            char drained[64];
            while (::read(wakeRead.get(), drained, sizeof drained) > 0) {
            }
            lastActivity = Clock::now();
        }
        // The connections already waiting first, then the new ones: a new
        // connection may push out the one that has waited longest.
        for (size_t i = 3, at = 0; i < p.size(); ++i) {
            if (p[i].revents && settle(waiting[at]))
                waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(at));
            else
                ++at;
        }
        if (!(p[0].revents & POLLIN))
            continue;
        for (;;) {
            UniqueFd client(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!client) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                break;
            }
            lastActivity = Clock::now();
            Connection c;
            c.who = peerName(client.get());
            c.fd = std::move(client);
            c.deadline = lastActivity + options.requestWait;
            logLine("request from " + c.who);
            if (settle(c))
                continue;
            waiting.push_back(std::move(c));
            if (waiting.size() > options.mostWaiting) {
                answerAtOnce(waiting.front().fd.get(), "busy\n");
                logLine("request from " + waiting.front().who + ": busy (" +
                        std::to_string(options.mostWaiting) +
                        " connections wait for their request)");
                waiting.pop_front();
            }
        }
    }
    // The installation going on, if any, ends before the service does.
    queue.stop();
    if (installing.joinable())
        installing.join();
    return installed.load();
}

} // namespace marvix
