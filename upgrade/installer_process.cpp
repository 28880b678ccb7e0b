// The installer (or dpkg's repair) run detached from the service with its
// output followed, and the record of the last run that outlives the
// service's process.
#include "upgrade/install_service_internal.h"

#include "upgrade/session_spawn.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace marvix::upgrade_internal {

namespace {

// How often the installer's output is looked at while it runs.
constexpr std::chrono::milliseconds kInstallerTick{50};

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

} // namespace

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

} // namespace marvix::upgrade_internal
