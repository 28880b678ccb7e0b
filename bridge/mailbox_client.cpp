/*
 * Carries requests from a client process to the host over a Unix seqpacket socket and, for the
 * kinds that are answered, blocks until an eight-byte reply arrives. The post, send, block and
 * activate calls of HostWindow each build a RequestHeader and pass it through write, which alone
 * decides on reconnecting. Those that expect an answer then call readReply on whatever connection
 * write left in place. The free functions at the end go through a HostChannel or a short-lived
 * HostWindow and turn a missing host into false or 0.
 */
#include "bridge/mailbox_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace marvix {

namespace {

UniqueFd connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating zero: where sun_path holds 108 bytes, as on Linux,
    // 107 is the longest accepted. A longer one is refused here, since the copy below would run
    // past the array.
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return {};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd)
        return {};
    int result;
    do {
        result = connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        return {};
    // Only a host of our own user may receive what the page sends.
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != geteuid())
        return {};
    return fd;
}

// Waits until `fd` is ready for `events`; the descriptor may have been made
// non-blocking by someone else (GLib does so to the sockets it touches).
bool waitFor(int fd, short events) {
    pollfd entry{fd, events, 0};
    int result;
    do {
        result = poll(&entry, 1, -1);
    } while (result < 0 && errno == EINTR);
    // An error or hang-up also makes poll return above zero, so true means only that the caller
    // should try again; its next call then reports the actual error.
    return result > 0;
}

// One packet made of `count` pieces, in order.
bool sendPacket(int fd, const iovec* pieces, size_t count) {
    size_t size = 0;
    for (size_t i = 0; i < count; ++i)
        size += pieces[i].iov_len;
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = count;
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a host that has gone would raise SIGPIPE and by default
        // end the process; this way it is an ordinary EPIPE failure that write can answer by
        // reconnecting.
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<size_t>(sent) == size;
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT))
            continue;
        return false;
    }
}

} // namespace

HostWindow::HostWindow(std::string path, UniqueFd connection)
    : m_path(std::move(path)), m_fd(std::move(connection)) {}

bool HostWindow::writeOnce(const RequestHeader& header, const uint8_t* payload, size_t size) {
    if (!m_fd)
        return false;
    // The header and the start of the payload go out as one packet, taken
    // from where they are.
    size_t first = std::min(size, kMaxPacket - sizeof(header));
    const iovec head[2] = {{const_cast<RequestHeader*>(&header), sizeof(header)},
                           {const_cast<uint8_t*>(payload), first}};
    // An empty payload sends the header as the only piece.
    if (!sendPacket(m_fd.get(), head, first ? 2 : 1))
        return false;
    // The header takes room in the first packet only. A payload of exactly kMaxPacket bytes
    // therefore needs two packets, the second carrying the last sizeof(header) bytes.
    for (size_t done = first; done < size;) {
        size_t chunk = std::min(size - done, kMaxPacket);
        const iovec piece{const_cast<uint8_t*>(payload + done), chunk};
        if (!sendPacket(m_fd.get(), &piece, 1)) {
            // Half a block cannot be taken back; the host drops the
            // connection when this one closes.
            m_fd.reset();
            return false;
        }
        done += chunk;
    }
    return true;
}

bool HostWindow::write(const RequestHeader& header, const uint8_t* payload, size_t size) {
    if (writeOnce(header, payload, size))
        return true;
    // The host took nothing of a request that failed to write (a block cut
    // short dies with its connection), so a host that was restarted gets it
    // whole on a fresh connection.
    m_fd = connectTo(m_path);
    // If connecting failed, m_fd is empty and this returns false at once, so there is no third
    // attempt.
    return writeOnce(header, payload, size);
}

intptr_t HostWindow::readReply() {
    int64_t value = 0;
    for (;;) {
        ssize_t got = recv(m_fd.get(), &value, sizeof(value), 0);
        if (got == static_cast<ssize_t>(sizeof(value)))
            return static_cast<intptr_t>(value);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(m_fd.get(), POLLIN))
            continue;
        // Reached on end of stream (recv gives 0), a reply of the wrong length or a real error.
        // The request is not sent again, because the host may already have acted on it. Dropping
        // the connection makes the next write start on a new one.
        m_fd.reset();
        return 0;
    }
}

bool HostWindow::post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    RequestHeader header{static_cast<uint32_t>(MailboxKind::Post), message, wParam,
                         static_cast<int64_t>(lParam), 0};
    return write(header, nullptr, 0);
}

intptr_t HostWindow::send(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    RequestHeader header{static_cast<uint32_t>(MailboxKind::Send), message, wParam,
                         static_cast<int64_t>(lParam), 0};
    return write(header, nullptr, 0) ? readReply() : 0;
}

intptr_t HostWindow::sendBlock(uint32_t tag, uint32_t dwData, const uint8_t* data, size_t size) {
    // Checked before anything is written, so an oversized block leaves the connection usable.
    if (size > kMaxBlockSize)
        return 0;
    RequestHeader header{static_cast<uint32_t>(MailboxKind::CopyData), tag, dwData, 0, size};
    return write(header, data, size) ? readReply() : 0;
}

bool HostWindow::postBlock(uint32_t tag, uint32_t dwData, const uint8_t* data, size_t size) {
    if (size > kMaxBlockSize)
        return false;
    RequestHeader header{static_cast<uint32_t>(MailboxKind::PostCopyData), tag, dwData, 0, size};
    return write(header, data, size);
}

bool HostWindow::activate(const std::string& token) {
    // An overlong token is replaced by an empty one rather than cut, and the activation still goes
    // out.
    const std::string passed = token.size() <= kMaxActivationToken ? token : std::string();
    RequestHeader header{static_cast<uint32_t>(MailboxKind::Activate), 0, 0, 0, passed.size()};
    return write(header, reinterpret_cast<const uint8_t*>(passed.data()), passed.size()) &&
           readReply() == 1;
}

std::unique_ptr<HostWindow> FindHostWindow(const std::string& path) {
    UniqueFd fd = connectTo(path);
    if (!fd)
        return nullptr;
    return std::make_unique<HostWindow>(path, std::move(fd));
}

// m_path is declared before m_window, so it is already filled when the lookup reads it; the
// parameter has been moved from by then.
HostChannel::HostChannel(std::string path)
    : m_path(std::move(path)), m_window(FindHostWindow(m_path)) {}

HostWindow* HostChannel::window() {
    // A found window is never cleared, even after its connection drops; HostWindow::write
    // reconnects inside the same object, so the returned pointer stays valid while the channel
    // lives.
    if (!m_window)
        m_window = FindHostWindow(m_path);
    return m_window.get();
}

bool PostToHost(HostChannel& channel, uint32_t message, uintptr_t wParam) {
    HostWindow* window = channel.window();
    return window && window->post(message, wParam, 0);
}

intptr_t SendBlockToHost(HostChannel& channel, uint32_t tag, uint32_t dwData,
                         const std::vector<uint8_t>& block) {
    HostWindow* window = channel.window();
    // A 0 can also be the host's own reply, so callers cannot tell it from a failure by this value
    // alone.
    return window ? window->sendBlock(tag, dwData, block.data(), block.size()) : 0;
}

bool PostBlockToHost(HostChannel& channel, uint32_t tag, uint32_t dwData,
                     const std::vector<uint8_t>& block) {
    HostWindow* window = channel.window();
    return window && window->postBlock(tag, dwData, block.data(), block.size());
}

bool activateRunningHost(const std::string& path, const std::string& token) {
    // This connection serves the one request and closes when the function returns.
    auto window = FindHostWindow(path);
    return window && window->activate(token);
}

} // namespace marvix
