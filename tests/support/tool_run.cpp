/*
 * Spawns a tool with its output on one or two pipes, empties them while it runs, and reaps it once
 * they have closed. The order matters: a tool that fills a pipe nobody reads would block, and
 * waiting for it first would not end. The text and status come back in a ToolRun, which lines()
 * then splits; words() prepares arguments for such a run.
 */
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace marvix::test {

std::vector<std::string> ToolRun::lines() const {
    std::vector<std::string> result;
    size_t start = 0;
    // Empty lines are kept: "a\n\n" gives "a" and "".
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(out.substr(start, end - start));
    return result;
}

ToolRun runTool(std::vector<std::string> args, ErrorOutput errors) {
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn.
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const bool apart = errors == ErrorOutput::Apart;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends themselves out of the tool; it gets just the copies that
    // dup2 makes at 1 and 2.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    if (apart) {
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (apart)
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    else if (errors == ErrorOutput::WithOutput)
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // As with out[1] above, an open write end here would keep the read loop from reaching end of
    // file.
    if (apart)
        ::close(err[1]);
    ToolRun run;
    if (spawned != 0) {
        ::close(out[0]);
        if (apart)
            ::close(err[0]);
        ADD_FAILURE() << "cannot start " << args[0];
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool killed = false;
    // poll ignores an entry with a negative descriptor, which serves both for an unused error pipe
    // and for one already closed.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {apart ? err[0] : -1, POLLIN, 0}};
    std::string* into[2] = {&run.out, &run.err};
    int open = apart ? 2 : 1;
    while (open > 0) {
        if (::poll(fds, 2, 200) > 0) {
            for (int i = 0; i < 2; ++i) {
                // POLLHUP can come without POLLIN once the tool has ended; the read that follows
                // then returns 0 and closes this end.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char chunk[4096];
                const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                } else {
                    into[i]->append(chunk, static_cast<size_t>(n));
                }
            }
        }
        // The loop goes on after the kill to collect what is still in the pipes; the flag keeps
        // the signal from being sent twice.
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> result;
    size_t start = 0;
    while (start < line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos)
            end = line.size();
        // Neighbouring spaces give no empty word: "a  b" gives "a" and "b".
        if (end > start)
            result.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

} // namespace marvix::test
