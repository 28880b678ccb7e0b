// Sending to the client of the request being served: progress as far as
// the connection takes it, never holding up the installation.
#include "upgrade/install_service_internal.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace marvix::upgrade_internal {

// Only the newest line not yet started is kept: with A half sent and B waiting, C replaces B,
// while the rest of A still goes out first so that lines do not mix.
void ClientChannel::progress(std::string line) {
    if (m_dropped)
        return;
    // An idle channel starts its wait afresh; otherwise the quiet time since the last line would
    // count as a stall.
    if (m_sending.empty() && m_next.empty())
        m_lastTaken = Clock::now();
    m_next = std::move(line);
    pump();
}

void ClientChannel::pump() {
    while (!m_dropped) {
        if (m_sending.empty()) {
            if (m_next.empty())
                return;
            m_sending.swap(m_next);
            m_next.clear();
        }
        const ssize_t n =
            ::send(m_fd, m_sending.data(), m_sending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_sending.erase(0, static_cast<size_t>(n));
            m_lastTaken = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full socket buffer is a failure only when m_wait has passed since the last byte was
        // taken; a partial send restarts that wait.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Clock::now() - m_lastTaken >= m_wait)
                drop("it took nothing for " + std::to_string(m_wait.count()) + " ms");
            return;
        }
        drop("it closed the connection");
    }
}

bool ClientChannel::finish(const std::string& line) {
    if (m_dropped)
        return false;
    // Takes the place of a waiting progress line but follows the one already being sent.
    m_next = line;
    if (m_sending.empty())
        m_lastTaken = Clock::now();
    for (;;) {
        pump();
        if (m_dropped)
            return false;
        if (m_sending.empty() && m_next.empty())
            return true;
        pollfd p{m_fd, POLLOUT, 0};
        // Sleeps at most for what is left of m_wait. A hang-up also wakes poll(), and the next
        // pump() meets it in send().
        const int ready = ::poll(&p, 1, remainingMs(m_lastTaken + m_wait));
        if (ready < 0 && errno != EINTR) {
            drop("the connection failed");
            return false;
        }
        if (ready == 0 && Clock::now() - m_lastTaken >= m_wait) {
            drop("it took nothing for " + std::to_string(m_wait.count()) + " ms");
            return false;
        }
    }
}

void ClientChannel::drop(std::string why) {
    m_dropped = true;
    m_why = std::move(why);
    m_sending.clear();
    m_next.clear();
    ::shutdown(m_fd, SHUT_RDWR);
}

} // namespace marvix::upgrade_internal
