/*
 * Starts a program by fork and exec with the write end of a pipe on a chosen descriptor, then
 * blocks in the constructor until a line comes through, the pipe closes or the limit passes. The
 * outcome is left in m_line or m_failure. m_pid is what the destructor goes by: it holds a child
 * still to be stopped, and -1 once there is none.
 */
#include "tests/support/ready_process.h"

#include "tests/support/exec_args.h"
#include "tests/support/temp_dir.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace marvix::test {

namespace {

// The exit status of a child whose program could not be run.
constexpr int kNotFound = 127;

} // namespace

ReadyProcess::ReadyProcess(const std::vector<std::string>& args, int readyFd,
                           const std::string& outputFile, std::chrono::seconds limit) {
    const std::string program = args.empty() ? std::string() : args[0];
    int ready[2];
    if (program.empty() || pipe2(ready, O_CLOEXEC) != 0) {
        m_failure = program.empty() ? "no program" : std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // Both arrays are built before fork, so the child has no need to allocate them between fork
    // and exec.
    const std::vector<char*> argv = execArray(args);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        // The 11 characters compared include the "=", so a variable such as LD_PRELOAD_X=1 is
        // kept.
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            envp.push_back(*e);
    }
    envp.push_back(nullptr);
    const char* output = outputFile.empty() ? "/dev/null" : outputFile.c_str();
    m_pid = fork();
    if (m_pid == 0) {
        // dup2 clears close-on-exec on the copy the server keeps.
        if (dup2(ready[1], readyFd) < 0)
            _exit(kNotFound - 1);
        const int null = open("/dev/null", O_RDONLY);
        const int log = open(output, O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        execvpe(argv[0], argv.data(), envp.data());
        // Reached only when exec fails. The parent turns 127 into m_missing; the 126 of a failed
        // dup2 above is reported as an ordinary early end.
        _exit(kNotFound);
    }
    // With the parent's own write end open, read would not see end of file when the child dies
    // without a line.
    close(ready[1]);
    if (m_pid < 0) {
        close(ready[0]);
        m_failure = std::string("fork: ") + std::strerror(errno);
        return;
    }
    std::string line;
    bool ended = false;
    pollfd entry{ready[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        // Waiting in slices of 200 ms lets the loop look at the deadline again while the child
        // stays silent.
        if (poll(&entry, 1, 200) <= 0)
            continue;
        char c;
        const ssize_t got = read(ready[0], &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file or a read error ends the wait just as a newline does, and the text before it
        // still counts: "99" and then a closed pipe gives the line "99".
        ended = got != 1 || c == '\n';
        if (!ended)
            line += c;
    }
    close(ready[0]);
    if (ended && !line.empty()) {
        m_line = line;
        return;
    }
    // It ended without a line, or it is still starting after the limit.
    int status = 0;
    // A child that is still running gives 0 here and keeps m_pid, so the destructor stops it.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        m_missing = WIFEXITED(status) && WEXITSTATUS(status) == kNotFound;
        if (m_missing) {
            m_failure = program + " is not installed";
            return;
        }
        // Death by a signal is shown the way a shell does it: SIGKILL, 9, becomes 137.
        m_failure =
            program + " ended at start with status " +
            std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        if (!outputFile.empty())
            m_failure += ": " + readFile(outputFile);
        return;
    }
    m_failure = program + " did not come up within " + std::to_string(limit.count()) + " s";
}

ReadyProcess::~ReadyProcess() {
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // If the loop already reaped the child, this call returns -1 instead of 0, so SIGKILL cannot
    // go to a process id that is no longer ours.
    if (waitpid(m_pid, &status, WNOHANG) == 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
}

} // namespace marvix::test
