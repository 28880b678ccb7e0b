// The installation service's conversation with its clients
// (install_service.h): connections accepted and read without waiting for
// any of them, each request's deadline, the bounds beyond which "busy" is
// answered, and the hand-over of whole requests to the installation thread.
#include "upgrade/install_service.h"

#include "common/unique_fd.h"
#include "upgrade/install_service_internal.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <string_view>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace marvix {

namespace {

using upgrade_internal::Clock;
using upgrade_internal::Installer;
using upgrade_internal::LogLine;
using upgrade_internal::remainingMs;
using upgrade_internal::removeLeftovers;
using upgrade_internal::Request;
using upgrade_internal::systemError;

constexpr std::string_view kInstallRequest = "install\n";
constexpr std::string_view kOutcomeRequest = "outcome\n";
// Both requests are this long; nothing beyond it is read.
constexpr size_t kRequestBytes = 8;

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
