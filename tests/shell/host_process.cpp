/*
 * Runs the host executable as a child process with its own folder, environment and local HTTP
 * servers, and lets a test steer the page in it. The test raises a flag, the page reads it under
 * /flag/ and answers by requesting /report?name=value, and waitReport polls the servers' request
 * lists until that answer is there. The flags and the route handler are shared between the test
 * and the server callbacks under m_flagLock. Host names must be mapped before the start, because a
 * child takes its hosts file when it is spawned.
 */
#include "tests/shell/host_process.h"

#include "tests/support/exec_args.h"

#include "common/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program; environment() walks the array.
extern char** environ;

namespace marvix::test {

namespace {

// An empty body is the sign of a page that could not be read, so an empty page file gives 404 as
// well. Targets outside /page/, reports among them, get a plain "ok": for a report only the
// recorded target matters.
HttpResponse servePage(const HttpRequest& request) {
    HttpResponse response;
    const std::string pagePrefix = "/page/";
    if (request.target.compare(0, pagePrefix.size(), pagePrefix) == 0) {
        std::string name = request.target.substr(pagePrefix.size());
        // The query is for the page's script and no part of the file name: "a.html?x=1" reads
        // a.html.
        name = name.substr(0, name.find('?'));
        if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
            response.status = 404;
            return response;
        }
        response.body = readFile(std::string(MARVIX_SHELL_PAGES) + "/" + name);
        response.contentType = "text/html; charset=utf-8";
        if (response.body.empty())
            response.status = 404;
        return response;
    }
    response.body = "ok";
    return response;
}

// True once the child is gone, also when waitpid has no such child to wait for; `status` is
// written only when the child was reaped here. After that the pid may belong to another process,
// so callers must not signal it again.
bool exitedWithin(pid_t pid, std::chrono::milliseconds timeout, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return true;
        if (done < 0 && errno != EINTR)
            return true;
        // Checked after waitpid, so even a zero timeout looks once.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The kernel takes an id map in a single write, so the text goes out in one call and a short write
// counts as failure.
bool writeProcFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// In a child about to exec: a mount namespace of its own (inside a user
// namespace of its own when it is not root) with `hostsFile` over
// /etc/hosts. Errors as a short text, empty on success; async-signal-safe
// enough for a child of a threaded test (no allocation on the way).
const char* enterPrivateHosts(const char* hostsFile) {
    if (unshare(CLONE_NEWNS) != 0) {
        // Read before the unshare below: in a new user namespace without a map, both calls would
        // return the overflow id.
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return "unshare";
        // One id mapped to itself: user 1000 gives "1000 1000 1", so files keep their owner as the
        // child sees them.
        char map[64];
        std::snprintf(map, sizeof map, "%u %u 1", uid, uid);
        // Without privileges the kernel refuses the gid_map further down unless setgroups has been
        // denied first.
        if (!writeProcFile("/proc/self/setgroups", "deny") ||
            !writeProcFile("/proc/self/uid_map", map))
            return "uid_map";
        std::snprintf(map, sizeof map, "%u %u 1", gid, gid);
        if (!writeProcFile("/proc/self/gid_map", map))
            return "gid_map";
    }
    // Mounts may be shared with the parent namespace; made private first, the bind mount below
    // stays within this child.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "mount --make-rprivate /";
    if (mount(hostsFile, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return "mount --bind over /etc/hosts";
    return nullptr;
}

} // namespace

// Bytes are appended one at a time, so "%E4%B8%AD" becomes the three UTF-8 bytes of one character.
// A % with fewer than two characters after it stays as it is; otherwise hex digits must follow.
std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

// The second server listens on another loopback address with the first one's port, so m_server has
// to be initialized before m_otherServer. A page can thus reach two origins that differ in the
// host alone.
HostProcess::HostProcess()
    : m_server([this](const HttpRequest& request) { return serve(request); }),
      m_otherServer([this](const HttpRequest& request) { return serve(request); }, "127.0.0.2",
                    m_server.port()) {
    // mkdir makes one level at a time, so "app" comes before "app/log". The runtime folder has to
    // be open to its owner only, hence 0700.
    for (const char* folder : {"runtime", "data", "cache", "config", "app", "app/log", "bus"})
        mkdir(m_dir.file(folder).c_str(), 0700);
    // A bus named by the environment is used as it is; the test starts its own only where there is
    // none.
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!session || !*session) {
        m_bus = std::make_unique<SessionBus>(m_dir.file("bus"));
        if (!m_bus->ok())
            ADD_FAILURE() << "no session bus for the host: " << m_bus->failure();
    }
    // The firewall exception counts as added, so no test ever changes the
    // machine's firewall; the channel list is never asked for (no key).
    writeFile(m_dir.file("app/ordex.ini"), "[addFirewall]\nisAdd=1\n");
    writeFile(m_dir.file("app/service.ini"), "[Service]\n");
    writeFile(printerFile(), "");
}

// May be called while the servers are answering. The new handler replaces the one before and gets
// the targets under /t/.
void HostProcess::route(Route handler) {
    std::lock_guard<std::mutex> lock(m_flagLock);
    m_route = std::move(handler);
}

HttpResponse HostProcess::serve(const HttpRequest& request) {
    if (request.target.compare(0, 3, "/t/") == 0) {
        Route route;
        {
            // The handler is copied under the lock and called without it, so it may itself call
            // raiseFlag; the mutex is not recursive and would otherwise deadlock.
            std::lock_guard<std::mutex> lock(m_flagLock);
            route = m_route;
        }
        if (route)
            return route(request);
    }
    const std::string flagPrefix = "/flag/";
    if (request.target.compare(0, flagPrefix.size(), flagPrefix) != 0)
        return servePage(request);
    HttpResponse response;
    std::lock_guard<std::mutex> lock(m_flagLock);
    response.body = m_flags.count(request.target.substr(flagPrefix.size())) ? "1" : "0";
    return response;
}

// Reading a flag does not lower it, so a step repeated within one test takes a new name each time,
// such as enter1 and enter2.
void HostProcess::raiseFlag(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_flagLock);
    m_flags.insert(name);
}

// The host goes first, while the servers can still answer its pages. The servers stop next, before
// the flags and the route that their callbacks use are destroyed.
HostProcess::~HostProcess() {
    if (m_pid > 0)
        stop();
    m_server.stop();
    m_otherServer.stop();
    // What the hosts and their web processes wrote (WebKit's warnings, a
    // sanitizer's report) goes to the test's own output before the folder
    // is removed, so a failed test shows it.
    const std::string output = readFile(m_dir.file("host-output.txt"));
    if (!output.empty())
        std::fprintf(stderr, "--- host output\n%s--- end of host output\n", output.c_str());
}

// Inherited HOME and XDG_ entries are dropped, not just followed by new ones, since a lookup
// usually takes the first of two equal names. The first host and a later runAgain get the same
// folders.
std::vector<std::string> HostProcess::environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("XDG_", 0) == 0 || entry.rfind("HOME=", 0) == 0 ||
            entry.rfind("WEBKIT_INSPECTOR", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + m_dir.path());
    env.push_back("XDG_RUNTIME_DIR=" + m_dir.file("runtime"));
    env.push_back("XDG_DATA_HOME=" + m_dir.file("data"));
    env.push_back("XDG_CACHE_HOME=" + m_dir.file("cache"));
    env.push_back("XDG_CONFIG_HOME=" + m_dir.file("config"));
    if (m_bus && m_bus->ok())
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_bus->address());
    return env;
}

void HostProcess::mapHostNames(
    const std::vector<std::pair<std::string, std::string>>& nameToAddress) {
    // The file hides the whole of /etc/hosts, so localhost has to be listed again. Pairs hold the
    // name first, lines the address first.
    std::string lines = "127.0.0.1 localhost\n";
    for (const auto& [name, address] : nameToAddress)
        lines += address + " " + name + "\n";
    m_hostsFile = m_dir.file("hosts");
    writeFile(m_hostsFile, lines);
}

bool HostProcess::hostNamesCanBeMapped(std::string& why) {
    TempDir dir;
    const std::string hosts = dir.file("hosts");
    writeFile(hosts, "127.0.0.9 probe.marvix.test\n");
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        why = "pipe";
        return false;
    }
    // Tried in a child, because the namespaces entered would otherwise stay with the test process.
    // The child sends the reason for a failure through the pipe and nothing on success.
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        const char* failed = enterPrivateHosts(hosts.c_str());
        std::string answer = failed ? std::string(failed) + ": " + std::strerror(errno) : "";
        // A mount that reports success is still checked by reading the probe name back through
        // /etc/hosts.
        if (!failed && readFile("/etc/hosts").find("probe.marvix.test") == std::string::npos)
            answer = "the file over /etc/hosts is not seen";
        if (write(pipeFds[1], answer.data(), answer.size()) < 0)
            _exit(2);
        // _exit leaves out the exit handlers and the stdio buffers copied from the test process.
        _exit(0);
    }
    // With the parent's write end still open, the read below would never see the end of the pipe
    // after a silent success.
    close(pipeFds[1]);
    char buffer[256];
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    why = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    // Silence alone is not enough: a child that died before writing also leaves `why` empty, so
    // the exit status must be 0 too.
    return why.empty() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pid_t HostProcess::spawn(const std::vector<std::string>& args) {
    std::vector<std::string> env = environment();
    // Both arrays are built before the fork: in a child of a threaded process another thread's
    // allocator lock may be held for good.
    const std::vector<char*> argv = execArray(args);
    const std::vector<char*> envp = execArray(env);
    const std::string output = m_dir.file("host-output.txt");
    const pid_t pid = fork();
    if (pid == 0) {
        // Hosts started one after the other or side by side share this file; O_APPEND puts each
        // write at its end.
        const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (!m_hostsFile.empty()) {
            if (const char* failed = enterPrivateHosts(m_hostsFile.c_str())) {
                dprintf(2, "no hosts file of the test's own: %s: %s\n", failed,
                        std::strerror(errno));
                // 126 tells a failed hosts file from 127, a failed exec.
                _exit(126);
            }
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

void HostProcess::start(const std::string& page, const std::vector<std::string>& extraSwitches) {
    startUrl(m_server.url("/page/" + page), extraSwitches);
}

// Returns without waiting for the page; waitReport does that. m_pid holds one host, so an earlier
// one must have been stopped or waited for before the next start.
void HostProcess::startUrl(const std::string& url, const std::vector<std::string>& extraSwitches) {
    std::vector<std::string> args = {MARVIX_HOST_EXE, "--app-dir=" + appDir(), "--start-url=" + url,
                                     "--printer=" + printerFile(),
                                     "--message-log=" + m_dir.file("messages.log")};
    args.insert(args.end(), extraSwitches.begin(), extraSwitches.end());
    m_pid = spawn(args);
}

namespace {

// The log is read as UTF-16, low byte first: the bytes 2D 4E give U+4E2D. `folder` must end with a
// slash.
std::string todaysLog(const std::string& folder, const char* prefix) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &local);
    const std::string bytes = readFile(folder + prefix + date + ".txt");
    std::u16string text;
    // An odd last byte is left out. The unsigned casts below keep a byte above 7F from being
    // sign-extended into the other half of the unit.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    if (!text.empty() && text[0] == 0xFEFF)
        text.erase(0, 1);
    return toUtf8(text);
}

} // namespace

std::string HostProcess::pageLog() const {
    return todaysLog(appDir() + "log/", "网页日志");
}

std::string HostProcess::softwareLog() const {
    return todaysLog(appDir() + "log/", "软件日志");
}

// Starts a second process on the same app folder and leaves m_pid alone, so stop() still means the
// first host. -1 stands for a timeout or an end by a signal.
int HostProcess::runAgain(std::chrono::seconds timeout) {
    const pid_t pid = spawn({MARVIX_HOST_EXE, "--app-dir=" + appDir(),
                             "--start-url=" + m_server.url("/page/none.html")});
    int status = 0;
    if (!exitedWithin(pid, timeout, status)) {
        kill(pid, SIGKILL);
        // Blocks only briefly after SIGKILL and reaps the child, so no zombie is left.
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Empty means no host or one still running, which keeps its m_pid for a later stop(). A finished
// host clears it, so its old pid is never signalled; -1 then means it ended by a signal.
std::optional<int> HostProcess::waitForExit(std::chrono::seconds timeout) {
    int status = 0;
    if (m_pid <= 0 || !exitedWithin(m_pid, timeout, status))
        return std::nullopt;
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0 needs a host that handles SIGTERM and exits by itself: death by the signal gives -1, as does a
// host that had to be killed after 20 seconds.
int HostProcess::stop() {
    if (m_pid <= 0)
        return -1;
    const pid_t pid = m_pid;
    m_pid = -1;
    int status = 0;
    kill(pid, SIGTERM);
    if (!exitedWithin(pid, std::chrono::seconds(20), status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first server's reports all come before the second's, so the order across the two says
// nothing about time.
std::vector<std::string> HostProcess::reports() const {
    std::vector<std::string> out;
    const std::string prefix = "/report?";
    for (const HttpServer* server : {&m_server, &m_otherServer})
        for (const std::string& target : server->requests())
            if (target.compare(0, prefix.size(), prefix) == 0)
                out.push_back(percentDecode(target.substr(prefix.size())));
    return out;
}

// Looks through all reports so far, so one that came before the call counts and a reused name
// gives its first match again. The "=" in the comparison keeps "copy" from matching
// "copyUnicode=false".
std::optional<std::string> HostProcess::waitReport(const std::string& name,
                                                   std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        for (const std::string& r : reports())
            if (r.compare(0, name.size() + 1, name + "=") == 0)
                return r.substr(name.size() + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

bool HostProcess::waitMessage(const std::string& prefix, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        // The added newline lets a prefix match at the start of the first line too, while text in
        // the middle of a line does not count.
        const std::string log = "\n" + messageLog();
        if (log.find("\n" + prefix) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

} // namespace marvix::test
