#include "tests/printers/fake_network_printer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace marvix::test {

namespace {

// The port stays 0 for bind, so the system picks a free one, and getsockname reads back which. The
// caller owns the returned descriptor; if a step fails it is closed here before the throw.
int loopbackListener(int backlog, uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("listen");
    }
    port = ntohs(address.sin_port);
    return fd;
}

} // namespace

FakeNetworkPrinter::FakeNetworkPrinter(Behaviour behaviour) : m_behaviour(behaviour) {
    m_listener = loopbackListener(4, m_port);
    if (m_behaviour.hangUpAfter) {
        // Inherited by the connections: the sender's bytes pile up soon.
        const int small = 4096;
        ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    // Started last, because serve() uses the listener, which must be open and have its buffer size
    // set by then.
    m_thread = std::thread([this] { serve(); });
}

FakeNetworkPrinter::~FakeNetworkPrinter() {
    // Set before the shutdown that wakes a waiting poll, so the thread finds it set at its next
    // check. The listener is closed after the join, since serve() uses the descriptor until it
    // returns.
    m_stop = true;
    ::shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    ::close(m_listener);
}

std::vector<std::string> FakeNetworkPrinter::jobs() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_jobs;
}

size_t FakeNetworkPrinter::connections() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_connections;
}

bool FakeNetworkPrinter::waitForJobs(size_t count) const {
    std::unique_lock<std::mutex> guard(m_lock);
    // The predicate is tested before any wait, so jobs finished earlier count.
    return m_changed.wait_for(guard, std::chrono::seconds(30),
                              [&] { return m_jobs.size() >= count; });
}

void FakeNetworkPrinter::serve() {
    while (!m_stop) {
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_connections;
        }
        std::string received;
        // Kept across recv calls, because a request may be split between two reads.
        int state = 0; // 1: after DLE, 2: after DLE EOT
        for (;;) {
            char buffer[4096];
            size_t want = sizeof buffer;
            // Asks for no more than is left before the limit: with closeAfter 49 and 9 bytes
            // received, want is 40. The checks after the append leave the loop at the limit, so
            // the subtraction cannot wrap around.
            if (m_behaviour.closeAfter)
                want = std::min(want, m_behaviour.closeAfter - received.size());
            if (m_behaviour.hangUpAfter)
                want = std::min(want, m_behaviour.hangUpAfter - received.size());
            const ssize_t n = ::recv(connection, buffer, want, 0);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i) {
                const auto b = uint8_t(buffer[i]);
                if (state == 2) {
                    const std::optional<uint8_t>& answer = b == 1   ? m_behaviour.answer1
                                                           : b == 2 ? m_behaviour.answer2
                                                           : b == 4 ? m_behaviour.answer4
                                                                    : std::nullopt;
                    if (answer)
                        ::send(connection, &*answer, 1, MSG_NOSIGNAL);
                    state = 0;
                } else {
                    // A second DLE keeps state 1, so 10 10 04 01 still counts as a request.
                    state = b == 0x10 ? 1 : (state == 1 && b == 0x04) ? 2 : 0;
                }
            }
            received.append(buffer, size_t(n));
            if (m_behaviour.closeAfter && received.size() >= m_behaviour.closeAfter)
                break;
            if (m_behaviour.hangUpAfter && received.size() >= m_behaviour.hangUpAfter) {
                ::shutdown(connection, SHUT_WR);
                // Waits here until the destructor sets m_stop, so the job is filed only then and
                // waitForJobs() does not see it before.
                while (!m_stop)
                    ::poll(nullptr, 0, 20);
                break;
            }
        }
        // Closing with bytes unread makes the system reset the connection,
        // as a printer that drops a job does.
        ::close(connection);
        std::lock_guard<std::mutex> guard(m_lock);
        m_jobs.push_back(std::move(received));
        m_changed.notify_all();
    }
}

StalledListener::StalledListener() {
    // With a backlog of 0 the queue holds one connection; the filler takes
    // that place and nobody is ever accepted, so later attempts get no answer.
    m_listener = loopbackListener(0, m_port);
    // The kernel completes this connect without an accept, which is what fills the queue.
    m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    if (::connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("filler connect");
}

StalledListener::~StalledListener() {
    ::close(m_filler);
    ::close(m_listener);
}

uint16_t refusedPort() {
    // A port that was just listened on and closed again is refused.
    uint16_t port = 0;
    ::close(loopbackListener(1, port));
    return port;
}

} // namespace marvix::test
