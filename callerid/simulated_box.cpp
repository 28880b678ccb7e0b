/*
 * Plays a caller-ID box in memory: text commands change its state or fire events, and the
 * LandlineBox calls read that same state. One thread started by listen() polls the socket, cuts
 * what arrives into lines and passes each to control(), which answers with one line. Options, the
 * open and plugged flags and the callbacks sit under m_lock, which is released before a callback
 * runs because the callback may call back into the box. An event gets through only after
 * setCallback() for its channel and a successful open(), in either order.
 */
#include "callerid/simulated_box.h"

#include "common/logging.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace marvix {

namespace {

// Limit in bytes for the unfinished line a client may leave waiting.
constexpr size_t kMaxLine = 4096;

// Leaves value alone unless the whole text is a number that fits 32 bits. Eleven characters are
// enough for the longest one, -2147483648; "12x" fails because strtol stops at the x.
bool parseInt(std::string_view text, int32_t& value) {
    if (text.empty() || text.size() > 11)
        return false;
    std::string s(text);
    char* end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (errno || *end || v < INT32_MIN || v > INT32_MAX)
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

bool parseSwitch(std::string_view text, bool& value) {
    if (text == "on")
        value = true;
    else if (text == "off")
        value = false;
    else
        return false;
    return true;
}

// The path must be shorter than sun_path, so that the zeroed structure still ends it with a null
// byte.
bool fillAddress(const std::string& path, sockaddr_un& address) {
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return false;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}

// True when a socket file at `path` has nobody listening behind it.
bool isStaleSocket(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link is never taken for a stale socket and stays
    // in place.
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    sockaddr_un address;
    if (!fillAddress(path, address))
        return false;
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe)
        return false;
    // Only a refused connection proves that nobody listens. Other errors, such as missing
    // permission, leave the file alone, and bind then fails on it.
    return connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 &&
           errno == ECONNREFUSED;
}

// The kernel supplies the peer's user id for the connection, so the client cannot choose what is
// compared here.
bool sameUser(int fd) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == getuid();
}

} // namespace

SimulatedBox::SimulatedBox(SimulatedBoxOptions options) : m_options(options) {}

// The write makes the eventfd readable, which ends serve(). The join comes before the members go,
// since the thread uses them; a callback runs on that thread and so must not destroy the box.
SimulatedBox::~SimulatedBox() {
    if (m_thread.joinable()) {
        uint64_t one = 1;
        if (write(m_wakeFd.get(), &one, sizeof(one)) < 0) {
            // The eventfd cannot be full after one write; nothing else to do.
        }
        m_thread.join();
    }
    if (m_listenFd && !m_socketPath.empty())
        unlink(m_socketPath.c_str());
}

bool SimulatedBox::listen(const std::string& socketPath) {
    // A box listens once: the thread stays joinable until destruction, even if serve() has already
    // returned.
    if (m_thread.joinable())
        return false;
    sockaddr_un address;
    if (!fillAddress(socketPath, address)) {
        writeSoftwareLogUtf8("simulated box: socket path too long: " + socketPath);
        return false;
    }
    if (isStaleSocket(socketPath))
        unlink(socketPath.c_str());
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        writeSoftwareLogUtf8(std::string("simulated box: socket: ") + strerror(errno));
        return false;
    }
    // Nobody else may connect: the socket file is made with mode 0600 from the start.
    mode_t oldMask = umask(0177);
    // bind creates the file with 0777 less the mask: 0777 & ~0177 = 0600. The mask belongs to the
    // whole process, so it is put back at once, and errno is kept for the log.
    int bound = bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    int bindError = errno;
    umask(oldMask);
    if (bound != 0 || ::listen(fd.get(), 4) != 0) {
        writeSoftwareLogUtf8("simulated box: cannot listen on " + socketPath + ": " +
                             strerror(bound != 0 ? bindError : errno));
        return false;
    }
    UniqueFd wake(eventfd(0, EFD_CLOEXEC));
    if (!wake) {
        unlink(socketPath.c_str());
        return false;
    }
    // serve() reads these members without a lock, so they are set before the thread starts.
    m_listenFd = std::move(fd);
    m_wakeFd = std::move(wake);
    m_socketPath = socketPath;
    try {
        m_thread = std::thread([this] { serve(); });
    } catch (...) {
        unlink(socketPath.c_str());
        // With no listening descriptor left, the destructor will not unlink a path this box no
        // longer owns.
        m_listenFd.reset();
        return false;
    }
    return true;
}

void SimulatedBox::serve() {
    struct Client {
        UniqueFd fd;
        std::string pending;
    };
    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> fds;
        // Slot 0 is the wake descriptor, slot 1 the listener, and client i has slot i + 2.
        fds.push_back({m_wakeFd.get(), POLLIN, 0});
        fds.push_back({m_listenFd.get(), POLLIN, 0});
        for (auto& c : clients)
            fds.push_back({c.fd.get(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            writeSoftwareLogUtf8(std::string("simulated box: poll: ") + strerror(errno));
            return;
        }
        if (fds[0].revents)
            return;
        // Clients first: the indexes in `fds` follow `clients` as it is now.
        for (size_t i = clients.size(); i-- > 0;) {
            // Going backwards, erasing client i moves only clients already handled, so the
            // remaining indexes still match. Hang-ups and errors also set revents, and the read
            // then reports them.
            if (!fds[i + 2].revents)
                continue;
            Client& c = clients[i];
            char buffer[1024];
            ssize_t n = read(c.fd.get(), buffer, sizeof(buffer));
            bool drop = n <= 0;
            if (n > 0) {
                c.pending.append(buffer, static_cast<size_t>(n));
                size_t end;
                // One read may hold part of a line or several. "ring 5" followed by "55\nplug\n"
                // runs "ring 555" and "plug" and leaves nothing pending.
                while ((end = c.pending.find('\n')) != std::string::npos) {
                    std::string line = c.pending.substr(0, end);
                    c.pending.erase(0, end + 1);
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    std::string reply = control(line) + "\n";
                    // MSG_NOSIGNAL turns a vanished client into an error return instead of a
                    // SIGPIPE that would end the process. Lines already received still run.
                    if (send(c.fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL) < 0)
                        drop = true;
                }
                if (c.pending.size() > kMaxLine)
                    drop = true;
            }
            if (drop)
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (fds[1].revents & POLLIN) {
            UniqueFd client(accept4(m_listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // A client of another user is closed when the UniqueFd goes out of scope, before
            // anything is read from it.
            if (client && sameUser(client.get()))
                clients.push_back({std::move(client), {}});
        }
    }
}

std::string SimulatedBox::control(std::string_view line) {
    size_t space = line.find(' ');
    std::string_view command = line.substr(0, space);
    std::string_view argument = space == std::string_view::npos ? "" : line.substr(space + 1);
    int32_t number = 0;
    bool flag = false;
    // Event commands come before the lock at the end of this method, because deliver() takes
    // m_lock itself and the mutex is not recursive.
    if (command == "ring")
        return deliver(0, kLandlineEventNumber, 0, argument) ? "ok" : "idle";
    if (command == "unplug") {
        // The box is gone before the library notices and reports it, so the
        // event finds a box that no longer answers.
        LandlineEventCallback callback = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Looked up before the flags change, since callbackFor() returns null for a box that
            // is closed or unplugged.
            callback = callbackFor(0);
            m_plugged = false;
            m_open = false;
        }
        if (!callback)
            return "idle";
        invoke(callback, 0, kLandlineEventUnplugged, 0, {});
        return "ok";
    }
    if (command == "plug") {
        std::lock_guard<std::mutex> lock(m_lock);
        // Plugging in does not reopen the box: after an unplug, events stay idle until open() is
        // called again.
        m_plugged = true;
        return "ok";
    }
    if (command == "error" && parseInt(argument, number))
        return deliver(0, kLandlineEventError, number, {}) ? "ok" : "idle";
    std::lock_guard<std::mutex> lock(m_lock);
    // An argument that does not parse or is out of range fails its condition and falls through to
    // the error reply, so "channels -1" changes nothing.
    if (command == "channels" && parseInt(argument, number) && number >= 0) {
        m_options.channels = number;
    } else if (command == "display" && parseSwitch(argument, flag)) {
        m_options.callerDisplay = flag;
    } else if (command == "open-result" && argument == "normal") {
        m_options.openResult.reset();
    } else if (command == "open-result" && parseInt(argument, number)) {
        m_options.openResult = number;
    } else if (command == "open-throws" && parseSwitch(argument, flag)) {
        m_options.throwOnOpen = flag;
    } else if (command == "last-error" && parseInt(argument, number)) {
        m_options.lastError = number;
    } else {
        return "error unknown command";
    }
    return "ok";
}

LandlineEventCallback SimulatedBox::callbackFor(int32_t channel) const {
    if (!m_open || !m_plugged)
        return nullptr;
    auto it = m_callbacks.find(channel);
    return it == m_callbacks.end() ? nullptr : it->second;
}

void SimulatedBox::invoke(LandlineEventCallback callback, int32_t channel, int32_t type,
                          int32_t result, std::string_view text) {
    // Both buffers live only during the call, so a callback must copy what it wants to keep.
    // Longer text is cut to leave a final null byte.
    char buffer[kLandlineTextBytes] = {};
    // An event without text (unplug, device error) has no data pointer at all.
    if (!text.empty())
        std::memcpy(buffer, text.data(), std::min(text.size(), kLandlineTextBytes - 1));
    unsigned char block[kLandlineBlockBytes] = {};
    callback(channel, 0, type, 0, result, 0, buffer, block);
}

bool SimulatedBox::deliver(int32_t channel, int32_t type, int32_t result, std::string_view text) {
    LandlineEventCallback callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        callback = callbackFor(channel);
    }
    if (!callback)
        return false;
    // Called without the lock: the callback may start threads that drive the box.
    invoke(callback, channel, type, result, text);
    return true;
}

int32_t SimulatedBox::open(int32_t, int32_t, int32_t) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_options.throwOnOpen)
        throw std::runtime_error("simulated box failed inside open");
    // A plugged-in box opens even with 0 channels: open returns 1 while readValue() reports 0. A
    // forced result replaces the returned number, but the box counts as open only if that is
    // positive and the box is plugged in.
    int32_t result = m_plugged ? std::max(m_options.channels, 1) : 0;
    if (m_options.openResult)
        result = *m_options.openResult;
    m_open = result > 0 && m_plugged;
    // The configured code is copied on a failed open, so a later "last-error" command shows only
    // after the next failure.
    if (!m_open)
        m_lastError = m_options.lastError;
    return result;
}

void SimulatedBox::close(int32_t, int32_t) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_open = false;
}

int32_t SimulatedBox::readValue(int32_t channel, int32_t item) {
    std::lock_guard<std::mutex> lock(m_lock);
    bool present = m_open && m_plugged;
    if (item == kLandlineValueChannels)
        return present ? m_options.channels : 0;
    if (item == kLandlineValueCapabilities) {
        // Valid channels run from 0 to channels - 1; with 2 channels, channel 2 reads as 0.
        if (!present || channel < 0 || channel >= m_options.channels)
            return 0;
        return 0x1 | (m_options.callerDisplay ? kLandlineCallerDisplayBit : 0);
    }
    return 0;
}

void SimulatedBox::setCallback(int32_t channel, int32_t mode, int32_t,
                               LandlineEventCallback callback, int32_t, int32_t) {
    std::lock_guard<std::mutex> lock(m_lock);
    // One callback is kept per channel, and a new one replaces it. Registering null changes
    // nothing; removal needs its own mode. The control commands raise events on channel 0 only.
    if (mode == kLandlineRegisterCallback && callback)
        m_callbacks[channel] = callback;
    else if (mode == kLandlineRemoveCallback)
        m_callbacks.erase(channel);
}

void SimulatedBox::setParameter(int32_t, int32_t, int32_t) {}

int32_t SimulatedBox::lastError() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lastError;
}

} // namespace marvix
