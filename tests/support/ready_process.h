// A server a test starts that says on a descriptor of its own when it is
// ready, with one line (Xvfb's display number through -displayfd,
// dbus-daemon's address through --print-address). The server is not ours:
// the sanitizer runtime the ASan build preloads for WebKit's processes stays
// out of it.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace marvix::test {

class ReadyProcess {
public:
    // Runs `args` (args[0] looked up in PATH) with `readyFd` open on a pipe,
    // standard input from /dev/null and its output appended to `outputFile`
    // (thrown away when empty), and waits up to `limit` for its ready line.
    ReadyProcess(const std::vector<std::string>& args, int readyFd, const std::string& outputFile,
                 std::chrono::seconds limit);
    // Stops it (SIGTERM, then SIGKILL after 10 s).
    ~ReadyProcess();
    ReadyProcess(const ReadyProcess&) = delete;
    ReadyProcess& operator=(const ReadyProcess&) = delete;

    // True once the ready line came.
    bool ok() const { return !m_line.empty(); }
    // The ready line without its line end; empty when it did not come.
    const std::string& line() const { return m_line; }
    // The program is not installed.
    bool missing() const { return m_missing; }
    // Why it did not start: not installed, ended (with its output), or
    // still starting after the limit.
    const std::string& failure() const { return m_failure; }

private:
    pid_t m_pid = -1;
    bool m_missing = false;
    std::string m_line;
    std::string m_failure;
};

} // namespace marvix::test
