#include "upgrade/install_service.h"

#include "common/settings.h"
#include "common/unique_fd.h"
#include "upgrade/debian_version.h"
#include "upgrade/package_launch.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace marvix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRequest[] = "install\n";
// A line of the conversation is never longer; a longer one ends it.
constexpr size_t kLongestLine = 4096;
// What of the installer's output is kept for the reason of a failure.
constexpr size_t kKeptOutputLines = 4;

std::string systemError(int error) {
    return std::strerror(error);
}

int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)) : 0;
}

// Waits until `fd` is readable (or closed) before `deadline`.
bool waitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

bool sendAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// One line of text: no line breaks or other control characters inside.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    if (text.size() > kLongestLine - 32)
        text.resize(kLongestLine - 32);
    return text;
}

// Reads lines from a socket or pipe, each handed to `onLine`; false at the
// end of the stream, on an error, or after `silence` without a byte.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}
    // The next line, without its "\n"; nullopt at the end, on silence or on
    // a line too long.
    std::optional<std::string> next(std::chrono::milliseconds silence) {
        for (;;) {
            const size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            if (m_buffer.size() > kLongestLine)
                return std::nullopt;
            if (!waitReadable(m_fd, Clock::now() + silence))
                return std::nullopt;
            char chunk[1024];
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return std::nullopt;
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int m_fd;
    std::string m_buffer;
};

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

std::string installServiceSocket(const std::string& serviceIni) {
    return readIniString(serviceIni, "Upgrade", "installService", "");
}

InstallAnswer askInstallService(const std::string& socketPath, int packageFd,
                                const std::function<void(int percent)>& progress,
                                std::chrono::milliseconds silence) {
    InstallAnswer answer;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
        answer.text = "no usable socket path";
        return answer;
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        answer.text = systemError(errno);
        return answer;
    }

    // The request and the package's descriptor in one message.
    iovec part{const_cast<char*>(kRequest), sizeof kRequest - 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &packageFd, sizeof(int));
    ssize_t sent;
    do
        sent = ::sendmsg(fd.get(), &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(part.iov_len)) {
        answer.text = "the request could not be sent: " + systemError(errno);
        return answer;
    }

    LineReader reader(fd.get());
    while (std::optional<std::string> line = reader.next(silence)) {
        if (startsWith(*line, "progress ")) {
            int percent = 0;
            if (std::sscanf(line->c_str() + 9, "%d", &percent) == 1 && progress)
                progress(std::clamp(percent, 0, 100));
            continue;
        }
        static const struct {
            const char* word;
            InstallAnswer::Kind kind;
        } kEnds[] = {{"installed ", InstallAnswer::Kind::Installed},
                     {"refused ", InstallAnswer::Kind::Refused},
                     {"failed ", InstallAnswer::Kind::Failed}};
        for (const auto& end : kEnds)
            if (startsWith(*line, end.word)) {
                answer.kind = end.kind;
                answer.text = line->substr(std::strlen(end.word));
                return answer;
            }
        answer.text = "an answer it does not know: " + oneLine(line->substr(0, 80));
        return answer;
    }
    answer.text = "no answer";
    return answer;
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

namespace {

// Runs `argv` with standard input from /dev/null, its output lines and its
// status lines (descriptor 3) read as they come: `onOutput` and `onStatus`
// get each line. Returns the exit status as waitpid gives it, or -1 when it
// could not start (`error` set).
int runInstaller(const std::vector<std::string>& argv,
                 const std::function<void(const std::string&)>& onOutput,
                 const std::function<void(const std::string&)>& onStatus, std::string& error) {
    int outputPipe[2], statusPipe[2];
    if (pipe2(outputPipe, O_CLOEXEC) != 0) {
        error = "cannot make a pipe: " + systemError(errno);
        return -1;
    }
    UniqueFd outputRead(outputPipe[0]), outputWrite(outputPipe[1]);
    if (pipe2(statusPipe, O_CLOEXEC) != 0) {
        error = "cannot make a pipe: " + systemError(errno);
        return -1;
    }
    UniqueFd statusRead(statusPipe[0]), statusWrite(statusPipe[1]);
    // Descriptor 3 in the child: the write end must not already be 3, where
    // dup2 would leave it close-on-exec.
    if (statusWrite.get() <= 3) {
        statusWrite.reset(fcntl(statusWrite.get(), F_DUPFD_CLOEXEC, 10));
        if (!statusWrite) {
            error = "cannot move a pipe: " + systemError(errno);
            return -1;
        }
    }
    if (outputWrite.get() <= 3) {
        outputWrite.reset(fcntl(outputWrite.get(), F_DUPFD_CLOEXEC, 10));
        if (!outputWrite) {
            error = "cannot move a pipe: " + systemError(errno);
            return -1;
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, statusWrite.get(), 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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
    const int spawned =
        argv.empty() ? ENOENT
                     : posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    outputWrite.reset();
    statusWrite.reset();
    if (spawned != 0) {
        error = "cannot start " + (argv.empty() ? std::string("the installer") : argv[0]) + ": " +
                systemError(spawned);
        return -1;
    }

    // Both streams until both end; a line too long is cut into pieces.
    struct Stream {
        UniqueFd& fd;
        const std::function<void(const std::string&)>& onLine;
        std::string buffer;
    } streams[] = {{outputRead, onOutput, {}}, {statusRead, onStatus, {}}};
    auto flush = [](Stream& s, bool all) {
        size_t end;
        while ((end = s.buffer.find('\n')) != std::string::npos || s.buffer.size() > kLongestLine ||
               (all && !s.buffer.empty())) {
            const size_t cut =
                end != std::string::npos ? end : std::min(s.buffer.size(), kLongestLine);
            s.onLine(s.buffer.substr(0, cut));
            s.buffer.erase(0, std::min(s.buffer.size(), cut + 1));
        }
    };
    for (;;) {
        pollfd p[2];
        nfds_t count = 0;
        Stream* open[2];
        for (Stream& s : streams)
            if (s.fd) {
                p[count] = {s.fd.get(), POLLIN, 0};
                open[count++] = &s;
            }
        if (count == 0)
            break;
        if (::poll(p, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (!p[i].revents)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(p[i].fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                flush(*open[i], true);
                open[i]->fd.reset();
                continue;
            }
            open[i]->buffer.append(chunk, static_cast<size_t>(n));
            flush(*open[i], false);
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The copy of the package the client handed over, in `folder` (root's own):
// only a regular file, at most `maxBytes`. Empty with `error` set when it
// cannot be taken.
std::string copyPackage(int packageFd, const std::string& folder, int64_t maxBytes,
                        std::string& error) {
    struct stat info {};
    if (fstat(packageFd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "what was handed over is not a file";
        return {};
    }
    if (info.st_size > maxBytes) {
        error = "package larger than [Upgrade] maxPackageBytes (" + std::to_string(maxBytes) +
                " bytes)";
        return {};
    }
    std::string path = folder + "package-XXXXXX";
    UniqueFd copy(mkostemp(path.data(), O_CLOEXEC));
    if (!copy) {
        error = "cannot write in " + folder + ": " + systemError(errno);
        return {};
    }
    // Read from the start, whatever the client's offset, and never more than
    // the bound however the file grows meanwhile.
    char chunk[65536];
    int64_t done = 0;
    for (;;) {
        const ssize_t n = pread(packageFd, chunk, sizeof chunk, done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "cannot read what was handed over: " + systemError(errno);
            break;
        }
        if (n == 0)
            return path;
        done += n;
        if (done > maxBytes) {
            error = "package larger than [Upgrade] maxPackageBytes (" + std::to_string(maxBytes) +
                    " bytes)";
            break;
        }
        for (ssize_t written = 0; written < n;) {
            const ssize_t w =
                ::write(copy.get(), chunk + written, static_cast<size_t>(n - written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                error = "cannot write " + path + ": " + systemError(errno);
                unlink(path.c_str());
                return {};
            }
            written += w;
        }
    }
    unlink(path.c_str());
    return {};
}

std::string userName(uid_t uid) {
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

// Receives the request and the descriptor that comes with it; -1 when the
// client sent anything else or nothing in time.
UniqueFd receiveRequest(int client, std::chrono::milliseconds wait, std::string& error) {
    if (!waitReadable(client, Clock::now() + wait)) {
        error = "no request";
        return {};
    }
    char text[sizeof kRequest] = {};
    iovec part{text, sizeof text - 1};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = ::recvmsg(client, &message, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    // Every descriptor that came is owned here, whatever else is wrong.
    std::vector<UniqueFd> passed;
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
            passed.emplace_back(fd);
        }
    }
    if (n != static_cast<ssize_t>(part.iov_len) || std::string_view(text) != kRequest) {
        error = "not a request";
        return {};
    }
    if ((message.msg_flags & MSG_CTRUNC) || passed.size() != 1) {
        error = "the request must carry exactly one package";
        return {};
    }
    return std::move(passed.front());
}

struct RequestEnd {
    std::string line; // the answer's last line
    bool installed = false;
};

RequestEnd handleRequest(int client, const InstallServiceOptions& options,
                         const std::function<void(const std::string&)>& logLine) {
    std::string error;
    UniqueFd package = receiveRequest(client, options.requestWait, error);
    if (!package)
        return {"refused " + error};
    const std::string copy =
        copyPackage(package.get(), options.workFolder, options.maxPackageBytes, error);
    package.reset();
    if (copy.empty())
        return {"refused " + error};

    LaunchOptions check;
    check.desktopFolder = options.workFolder;
    check.recordFile = options.recordFile;
    check.ownPackage = options.ownPackage;
    check.installedVersion = options.installedVersion ? options.installedVersion() : std::string();
    check.dpkgDeb = options.dpkgDeb;
    check.debianOnly = true;
    PackageAdmission admission = admitUpgradePackage(copy, options.trust, check);
    unlink(copy.c_str());
    if (!admission.admitted()) {
        // The answer's first word already says it was refused.
        std::string_view problem = admission.outcome.problem;
        if (startsWith(problem, "refused: "))
            problem.remove_prefix(9);
        return {"refused " + oneLine(std::string(problem))};
    }
    const std::string installer = admission.outcome.installerPath;
    logLine("package admitted: " + options.ownPackage + " " + admission.debianVersion +
            " (installed " + check.installedVersion + "), signer " +
            admission.outcome.verdict.signer);

    // Recorded before the installer starts: whatever it does, this package
    // is never installed again.
    if (!writeLastSigningTime(options.recordFile, admission.signingTime, error)) {
        unlink(installer.c_str());
        return {"refused " + oneLine(error)};
    }
    sendAll(client, "progress 0 installing\n");
    std::vector<std::string> argv = options.installCommand;
    argv.push_back(installer);
    std::vector<std::string> lastOutput;
    std::string installerError;
    int lastPercent = 0;
    const int status = runInstaller(
        argv,
        [&](const std::string& line) {
            logLine("installer: " + oneLine(line));
            if (line.empty())
                return;
            lastOutput.push_back(oneLine(line));
            if (lastOutput.size() > kKeptOutputLines)
                lastOutput.erase(lastOutput.begin());
        },
        [&](const std::string& line) {
            // apt's status lines: "pmstatus:PACKAGE:PERCENT:TEXT" (also
            // dlstatus:, pmerror:, pmconffile:).
            logLine("installer status: " + oneLine(line));
            const size_t first = line.find(':');
            const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
            const size_t third = second == std::string::npos ? second : line.find(':', second + 1);
            if (third == std::string::npos)
                return;
            const std::string kind = line.substr(0, first);
            if (kind == "pmerror") {
                installerError = oneLine(line.substr(third + 1));
                return;
            }
            // Only the installation's own steps: the download lines
            // (dlstatus:, of dependencies from the archive) count on a scale
            // of their own that ends at 100 before the installation begins.
            if (kind != "pmstatus")
                return;
            const int percent = std::clamp(std::atoi(line.c_str() + second + 1), 0, 100);
            if (percent < lastPercent)
                return;
            lastPercent = percent;
            sendAll(client, "progress " + std::to_string(percent) + " " +
                                oneLine(line.substr(third + 1)) + "\n");
        },
        error);
    unlink(installer.c_str());
    if (status < 0)
        return {"failed " + oneLine(error)};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string reason =
            WIFEXITED(status)
                ? argv.front() + " exited with " + std::to_string(WEXITSTATUS(status))
                : argv.front() + " ended by signal " + std::to_string(WTERMSIG(status));
        if (!installerError.empty())
            reason += ": " + installerError;
        else if (!lastOutput.empty())
            reason += ": " + lastOutput.back();
        return {"failed " + oneLine(reason)};
    }
    // What counts is what dpkg says is installed now.
    const std::string now = options.installedVersion ? options.installedVersion() : std::string();
    if (now != admission.debianVersion)
        return {"failed " + oneLine(argv.front() + " ended, but the installed version is \"" + now +
                                    "\", not " + admission.debianVersion)};
    return {"installed " + now, true};
}

} // namespace

std::string queryInstalledVersion(const std::string& package) {
    std::string error;
    const std::optional<std::string> ran =
        programOutput({"dpkg-query", "-W", "-f=${Status}\\n${Version}\\n", package}, error);
    if (!ran)
        return {};
    const std::string& output = *ran;
    // A removed package whose settings stay is known to dpkg but not
    // installed.
    const size_t end = output.find('\n');
    if (end == std::string::npos || output.substr(0, end) != "install ok installed")
        return {};
    std::string version = output.substr(end + 1);
    while (!version.empty() && (version.back() == '\n' || version.back() == ' '))
        version.pop_back();
    return version;
}

int serveInstallRequests(int listenFd, const InstallServiceOptions& options,
                         const std::function<void(const std::string&)>& logLine) {
    int installed = 0;
    for (;;) {
        pollfd p{listenFd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(options.idleExit.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL)))
            return installed;
        UniqueFd client(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                continue;
            return installed;
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        std::string who = "an unknown user";
        if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
            who = "user " + userName(peer.uid) + ", process " + std::to_string(peer.pid);
        logLine("request from " + who);
        const RequestEnd end = handleRequest(client.get(), options, logLine);
        logLine("request from " + who + ": " + end.line);
        sendAll(client.get(), end.line + "\n");
        installed += end.installed ? 1 : 0;
    }
}

} // namespace marvix
