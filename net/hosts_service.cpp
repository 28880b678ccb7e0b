/*
 * Both ends of a small exchange over a Unix socket, in which connecting is the request and one
 * line with an outcome word is the answer. serveHostsRequests polls the listening socket, gathers
 * clients in a vector, calls the run callback once for the whole group, and then answers and
 * closes them together. The last outcome and its end time live in that loop, so a request soon
 * afterwards gets the stored word without a new run. askHostsService is the client side and turns
 * the word back into an outcome through the same table.
 */
#include "net/hosts_service.h"

#include "common/logging.h"
#include "common/service_settings.h"
#include "common/unique_fd.h"
#include "mailbox/messages.h"
#include "net/hosts_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace marvix {

namespace {

using Clock = std::chrono::steady_clock;

// More waiting requests than this are not held open: they are closed at
// once, unanswered, and their clients carry on without pinning.
constexpr size_t kMostWaiting = 256;
// An answer is one short line; a client that does not take it at once is
// not waited for.
constexpr size_t kLongestAnswer = 32;

struct OutcomeWord {
    RunOutcome outcome;
    const char* word;
};

// Searched from the top in both directions, so each outcome and each word may appear once only. An
// outcome without a row here would be answered as "closed".
const OutcomeWord kWords[] = {
    {RunOutcome::HostsWritten, "written"},
    {RunOutcome::HostsNotWritten, "not-written"},
    {RunOutcome::NothingPinned, "nothing-pinned"},
    {RunOutcome::NoChannelList, "no-channel-list"},
    {RunOutcome::NoChannels, "no-channels"},
    {RunOutcome::NoKey, "no-key"},
    {RunOutcome::Closed, "closed"},
};

// The length test is strict so that a zero byte from the cleared structure still ends the path:
// with a 108-byte sun_path, 107 characters fit and 108 are refused.
bool fillUnixAddress(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Never negative, because poll() takes a negative time-out as "wait without end". Part of a
// millisecond is cut off, so 0.9 ms left gives 0.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Takes every request waiting on the listening socket, without blocking.
void acceptWaiting(int listenFd, std::vector<UniqueFd>& waiting,
                   const std::function<void(const std::string&)>& logLine) {
    // Ends when accept4 finds the queue empty, which needs a non-blocking listenFd; on a blocking
    // one the call would hang here. serveHostsRequests sets that flag before its loop.
    for (;;) {
        UniqueFd client(::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        // Checked after accepting, so that surplus connections leave the queue too; left there,
        // they would make the next poll() return at once.
        if (waiting.size() >= kMostWaiting)
            continue;
        ucred peer{};
        socklen_t size = sizeof peer;
        // A failed lookup costs only the log line; the request is still kept.
        if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
            logLine("request from user " + std::to_string(peer.uid));
        waiting.push_back(std::move(client));
    }
}

// A client that has already gone must not stop the others from being answered: MSG_NOSIGNAL
// prevents SIGPIPE and the send result is ignored. Clearing the vector closes the connections.
void answerAll(std::vector<UniqueFd>& waiting, RunOutcome outcome) {
    const std::string line = std::string(runOutcomeWord(outcome)) + "\n";
    for (UniqueFd& client : waiting)
        (void)::send(client.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    waiting.clear();
}

// Keeps the ResolverSetup's report of CMD_GO_HOME to itself: the clients
// learn the outcome from their answer and reload their own pages.
class NoWindow : public HostLink {
public:
    bool post(uint32_t, uintptr_t, intptr_t) override { return false; }
    intptr_t send(uint32_t, uintptr_t, intptr_t) override { return 0; }
};

} // namespace

std::string hostsServiceSocket() {
    return serviceSetting("Network", "hostsService", "");
}

const char* runOutcomeWord(RunOutcome outcome) {
    for (const OutcomeWord& w : kWords)
        if (w.outcome == outcome)
            return w.word;
    return "closed";
}

std::optional<RunOutcome> runOutcomeFromWord(std::string_view word) {
    for (const OutcomeWord& w : kWords)
        if (word == w.word)
            return w.outcome;
    return std::nullopt;
}

std::optional<RunOutcome> askHostsService(const std::string& socketPath,
                                          std::chrono::milliseconds wait) {
    sockaddr_un address;
    if (!fillUnixAddress(socketPath, address))
        return std::nullopt;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return std::nullopt;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;
    // The request is the connection itself; nothing is sent.
    ::shutdown(fd.get(), SHUT_WR);
    // Fixed once before the loop, so neither signals nor an answer arriving in pieces extend the
    // wait.
    const Clock::time_point deadline = Clock::now() + wait;
    std::string answer;
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buffer[64];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
        // Bounds what a peer that sends no newline can make this side hold: at most 32 bytes are
        // kept before another read of up to 64, so 96 in all.
        if (answer.find('\n') != std::string::npos || answer.size() > kLongestAnswer)
            break;
    }
    const size_t end = answer.find('\n');
    if (end == std::string::npos)
        return std::nullopt;
    return runOutcomeFromWord(std::string_view(answer).substr(0, end));
}

int serveHostsRequests(int listenFd, const std::function<RunOutcome()>& run,
                       const HostsServiceTimes& times,
                       const std::function<void(const std::string&)>& logLine) {
    const int flags = ::fcntl(listenFd, F_GETFL);
    if (flags < 0 || ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK) != 0)
        return 0;
    int runs = 0;
    // Empty until a run has ended, so the first request always starts one and the initial
    // lastOutcome is never sent.
    std::optional<Clock::time_point> lastEnd;
    RunOutcome lastOutcome = RunOutcome::NothingPinned;
    std::vector<UniqueFd> waiting;
    for (;;) {
        pollfd p{listenFd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(times.idleExit.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL)))
            return runs;
        acceptWaiting(listenFd, waiting, logLine);
        if (waiting.empty())
            continue;
        // Counted from the end of the run, and reused answers do not move it. With 60 s, a run
        // ending at second 100 serves requests until just before 160; the next one starts a new
        // run.
        if (lastEnd && Clock::now() - *lastEnd < times.reuseOutcome) {
            answerAll(waiting, lastOutcome);
            continue;
        }
        lastOutcome = run();
        ++runs;
        // Those who asked while the run went on share its outcome.
        acceptWaiting(listenFd, waiting, logLine);
        logLine(std::string("run: ") + runOutcomeWord(lastOutcome));
        answerAll(waiting, lastOutcome);
        lastEnd = Clock::now();
    }
}

int systemdListenSocket() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    // The variables can be inherited from a parent process, so the pid must match before
    // descriptor 3 is taken as a socket. Text that is no number reads as 0 and is refused.
    if (!pid || !fds || std::atol(pid) != static_cast<long>(::getpid()) || std::atoi(fds) < 1)
        return -1;
    constexpr int kFirstPassedFd = 3; // SD_LISTEN_FDS_START
    ::fcntl(kFirstPassedFd, F_SETFD, FD_CLOEXEC);
    return kFirstPassedFd;
}

int listenOnUnixSocket(const std::string& path, unsigned mode) {
    sockaddr_un address;
    if (!fillUnixAddress(path, address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return -1;
    struct stat st;
    // lstat does not follow a symbolic link, and only a socket is removed. Any other file at the
    // path stays and makes bind fail.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path.c_str());
    // The mode is set before listen, so no client can connect while the file still has the
    // permissions the umask gave it.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), mode) != 0 || ::listen(fd.get(), SOMAXCONN) != 0)
        return -1;
    return fd.release();
}

RunOutcome runHostsServiceResolution(std::shared_ptr<NameLookup> lookup) {
    ResolverSetup setup = ResolverSetup::fromSettings();
    if (lookup)
        setup.lookup = std::move(lookup);
    // Must come before setup is moved into the resolver, and reads the same hosts path that the
    // run will use.
    setup.currentPins = pinnedAddresses(setup.hostsPath);
    setup.replaces = PinReplacement::AllDecided;
    ChannelResolver resolver(std::move(setup));
    NoWindow noWindow;
    return resolver.run(noWindow);
}

} // namespace marvix
