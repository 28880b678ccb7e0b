#include "tests/shell/session_bus.h"

#include "tests/support/temp_dir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace marvix::test {

namespace {

// How long the daemon may take to come up on a loaded machine.
constexpr auto kStartLimit = std::chrono::seconds(60);

// The exit status of a child whose program could not be run.
constexpr int kNotFound = 127;

// A session bus that lets every client talk to every other and lists no
// service folder: nothing is ever started on a client's behalf.
std::string configuration(const std::string& socketPath) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" +
           socketPath +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

} // namespace

SessionBus::SessionBus(const std::string& folder) {
    const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    const std::string config = base + "bus.conf";
    writeFile(config, configuration(base + "bus"));
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        m_failure = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // The daemon writes its address to this descriptor once it listens.
    const int readyFd = 100;
    std::vector<std::string> args = {"dbus-daemon", "--config-file=" + config,
                                     "--nofork",    "--nopidfile",
                                     "--nosyslog",  "--print-address=" + std::to_string(readyFd)};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The daemon is not ours: the sanitizer runtime the ASan build preloads
    // for WebKit's processes stays out of it.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            envp.push_back(*e);
    }
    envp.push_back(nullptr);
    const std::string output = base + "bus-output.txt";
    m_pid = fork();
    if (m_pid == 0) {
        // dup2 clears close-on-exec on the copy the daemon keeps.
        if (dup2(ready[1], readyFd) < 0)
            _exit(kNotFound - 1);
        const int null = open("/dev/null", O_RDONLY);
        const int log = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(kNotFound);
    }
    close(ready[1]);
    if (m_pid < 0) {
        close(ready[0]);
        m_failure = std::string("fork: ") + std::strerror(errno);
        return;
    }
    std::string address;
    bool ended = false;
    pollfd entry{ready[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        if (poll(&entry, 1, 200) <= 0)
            continue;
        char c;
        const ssize_t got = read(ready[0], &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        ended = got != 1 || c == '\n';
        if (!ended)
            address += c;
    }
    close(ready[0]);
    if (ended && !address.empty()) {
        m_address = address;
        return;
    }
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        const bool missing = WIFEXITED(status) && WEXITSTATUS(status) == kNotFound;
        m_failure = missing ? std::string("dbus-daemon is not installed")
                            : "dbus-daemon ended at start with status " +
                                  std::to_string(WIFEXITED(status) ? WEXITSTATUS(status)
                                                                   : 128 + WTERMSIG(status)) +
                                  ": " + readFile(output);
        return;
    }
    m_failure = "dbus-daemon did not come up within " + std::to_string(kStartLimit.count()) + " s";
}

SessionBus::~SessionBus() {
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(m_pid, &status, WNOHANG) == 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
}

} // namespace marvix::test
