/*
 * Starts a D-Bus session bus and then mutter on it, and points this process's environment at the
 * two while the object lives. The constructor saves the old variables, start() launches both
 * programs and polls until an X client can connect, and the destructor stops them and restores
 * what was saved. spawn() puts each program in its own process group so that stopGroup() can end
 * it with its descendants; run() uses spawn() too, for short-lived programs. Failures are recorded
 * in m_failure and m_missing rather than thrown, so ok() has to be asked before the session is
 * used.
 */
#include "tests/shell/mutter_session.h"

#include "tests/support/exec_args.h"

#include <X11/Xlib.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace marvix::test {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr int kNotFound = 127;

// The environment of this process without the variables in `drop`, plus
// `add`; the sanitizer runtime preloaded for WebKit's processes stays out of
// programs that are not ours.
std::vector<std::string> environmentFor(const std::vector<std::string>& drop,
                                        const std::vector<std::string>& add) {
    std::vector<std::string> env;
    // The whole name before '=' is compared, so dropping DISPLAY leaves WAYLAND_DISPLAY alone.
    // Entries of `add` are appended without a search for duplicates: a variable set there belongs
    // in `drop` as well, or the list holds it twice.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool dropped = name == "LD_PRELOAD";
        for (const std::string& d : drop)
            dropped = dropped || name == d;
        if (!dropped)
            env.push_back(entry);
    }
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

// Starts `args` with `env`; standard output to `outFd` (or /dev/null),
// standard error to `errPath` (or /dev/null).
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int outFd,
            const std::string& errPath) {
    // Both arrays are built before fork(), so the child does not have to allocate them while a
    // lock copied from another thread may still be held.
    const std::vector<char*> argv = execArray(args);
    const std::vector<char*> envp = execArray(env);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child leads a new group whose id is its pid; stopGroup() relies on this when it
        // signals -pid.
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        // The copy made by dup2 has no close-on-exec flag, so descriptor 1 survives the exec while
        // the O_CLOEXEC pipe ends close.
        dup2(outFd >= 0 ? outFd : null, 1);
        const int err =
            errPath.empty() ? null : open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(err >= 0 ? err : null, 2);
        execvpe(argv[0], argv.data(), envp.data());
        // Reached only when the exec failed. _exit leaves the parent's atexit handlers and
        // unflushed stdio buffers alone, and start() turns this exit code into m_missing.
        _exit(kNotFound);
    }
    return pid;
}

// Sends SIGTERM, waits about 5 seconds (200 x 25 ms) for the group's leader, then sends SIGKILL.
// The guard matters because a negated 0 would signal the test's own group and a negated -1 would
// name process 1.
void stopGroup(pid_t& pid) {
    if (pid <= 0)
        return;
    kill(-pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            kill(-pid, SIGKILL); // what the leader left behind (Xwayland)
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
}

// Does not block. A true answer also reaps the child, so a later call for the same pid no longer
// reports it.
bool exited(pid_t pid, int& status) {
    return waitpid(pid, &status, WNOHANG) == pid;
}

// The display Xwayland serves, from the command line mutter gave the
// Xwayland it started (its first argument is ":N").
std::string xwaylandDisplayOf(pid_t mutter) {
    DIR* proc = opendir("/proc");
    if (!proc)
        return {};
    std::string display;
    while (dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = readFile("/proc/" + pid + "/stat");
        // The last ')' ends the name, which may contain parentheses itself. In "812 (Xwayland) S
        // 790" close is 13, so close + 4 skips ") S " and atoi reads the parent, 790.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(Xwayland)") == std::string::npos)
            continue;
        // "pid (comm) state ppid ..."
        const pid_t parent = std::atoi(stat.c_str() + close + 4);
        if (parent != mutter)
            continue;
        const std::string cmdline = readFile("/proc/" + pid + "/cmdline");
        // NUL bytes separate the arguments. With "Xwayland", NUL, ":1", NUL, first is 8, the ':'
        // is at 9, and the copy from there stops at the next NUL, giving ":1".
        const size_t first = cmdline.find('\0');
        if (first != std::string::npos && cmdline.size() > first + 1 && cmdline[first + 1] == ':')
            display = cmdline.c_str() + first + 1;
    }
    closedir(proc);
    return display;
}

} // namespace

MutterSession::MutterSession(const std::vector<std::string>& monitors) {
    // Saved before start(), whose connection attempt already overwrites XAUTHORITY. nullopt marks
    // a variable that was unset, so that it is unset again later instead of becoming empty.
    for (const char* name :
         {"WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
        const char* old = getenv(name);
        m_previous[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    chmod(m_runtime.path().c_str(), 0700);
    start(monitors);
    if (!ok())
        return;
    setEnvironment("WAYLAND_DISPLAY", m_wayland);
    setEnvironment("DISPLAY", m_xDisplay);
    setEnvironment("XAUTHORITY", m_xAuthority);
    setEnvironment("DBUS_SESSION_BUS_ADDRESS", m_busAddress);
}

void MutterSession::start(const std::vector<std::string>& monitors) {
    // Xwayland puts its socket in /tmp/.X11-unix and mutter starts it only
    // when that folder is world-writable with the sticky bit, as an X server
    // makes it. A folder left with another mode (seen on fresh machines)
    // is given that mode when this user owns it; otherwise the failure says
    // why.
    struct stat unixSockets {};
    // The mask keeps the sticky bit along with the permissions, so plain 0777 does not pass as
    // 01777. When the folder does not exist, stat() fails and startup goes on.
    if (stat("/tmp/.X11-unix", &unixSockets) == 0 && (unixSockets.st_mode & 07777) != 01777 &&
        (unixSockets.st_uid != geteuid() || chmod("/tmp/.X11-unix", 01777) != 0)) {
        m_failure = "/tmp/.X11-unix is not mode 1777 and cannot be made so; Xwayland needs it";
        return;
    }
    // A session bus of our own: GNOME's display settings live on it.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        m_failure = "pipe failed";
        return;
    }
    m_bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                  environmentFor({}, {}), pipeFds[1], "");
    // While this process held the write end open, the loop below would get no end of file from a
    // dbus-daemon that exits without printing.
    close(pipeFds[1]);
    std::string address;
    pollfd p{pipeFds[0], POLLIN, 0};
    char c;
    // The 10 seconds apply to each byte, not to the whole line. A timeout, end of file or read
    // error ends the loop just as the newline does.
    while (poll(&p, 1, 10000) > 0 && read(pipeFds[0], &c, 1) == 1 && c != '\n')
        address += c;
    close(pipeFds[0]);
    int status = 0;
    if (address.empty()) {
        if (exited(m_bus, status) && WIFEXITED(status) && WEXITSTATUS(status) == kNotFound)
            m_missing = true;
        m_failure = "dbus-daemon gave no address (is dbus installed?)";
        return;
    }
    m_busAddress = address;

    std::vector<std::string> args = {"mutter", "--headless", "--wayland"};
    for (const std::string& m : monitors)
        args.insert(args.end(), {"--virtual-monitor", m});
    m_mutter = spawn(args,
                     environmentFor({"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                                     "DBUS_SESSION_BUS_ADDRESS"},
                                    {"XDG_RUNTIME_DIR=" + m_runtime.path(),
                                     "DBUS_SESSION_BUS_ADDRESS=" + address}),
                     -1, m_runtime.file("mutter.log"));
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    m_wayland = m_runtime.file("wayland-0");
    while (std::chrono::steady_clock::now() < deadline) {
        if (exited(m_mutter, status)) {
            // exited() has reaped this process, so the pid is cleared to keep the destructor from
            // signalling a number that may be in use again.
            m_mutter = -1;
            if (WIFEXITED(status) && WEXITSTATUS(status) == kNotFound)
                m_missing = true;
            m_failure = "mutter ended: " + log();
            return;
        }
        // The display and the authority file can appear in different rounds, so each is looked for
        // until found and then kept.
        if (m_xDisplay.empty())
            m_xDisplay = xwaylandDisplayOf(m_mutter);
        if (m_xAuthority.empty()) {
            if (DIR* dir = opendir(m_runtime.path().c_str())) {
                while (dirent* entry = readdir(dir))
                    if (std::strncmp(entry->d_name, ".mutter-Xwaylandauth.", 21) == 0)
                        m_xAuthority = m_runtime.file(entry->d_name);
                closedir(dir);
            }
        }
        struct stat st {};
        if (!m_xDisplay.empty() && !m_xAuthority.empty() && stat(m_wayland.c_str(), &st) == 0) {
            // Xwayland accepts clients once it has read its authority file.
            setenv("XAUTHORITY", m_xAuthority.c_str(), 1);
            Display* display = XOpenDisplay(m_xDisplay.c_str());
            if (display) {
                XCloseDisplay(display);
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    m_failure = "mutter did not offer Wayland and Xwayland within a minute: " + log();
}

void MutterSession::setEnvironment(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
}

MutterSession::~MutterSession() {
    // mutter goes first, while the bus it is connected to still runs.
    stopGroup(m_mutter);
    stopGroup(m_bus);
    for (const auto& [name, value] : m_previous) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

std::string MutterSession::log() const {
    return readFile(m_runtime.file("mutter.log"));
}

std::optional<std::string> MutterSession::run(const std::vector<std::string>& args) const {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::nullopt;
    const pid_t pid = spawn(args, environmentFor({}, {}), pipeFds[1], "");
    close(pipeFds[1]);
    std::string out;
    char buffer[4096];
    ssize_t got;
    // The output is drained before waitpid(): a program that fills the pipe would otherwise block
    // in its write while this process waits for it to end.
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            out.append(buffer, static_cast<size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

} // namespace marvix::test
