#include "browser/mailbox_server.h"

#include "browser/main_context_link.h"

#include "common/logging.h"
#include "common/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <vector>

namespace marvix {

namespace {

// A GSource watching one descriptor whose condition can change: a connection
// stops reading while a reply waits for room in the peer's buffer.
struct FdSource {
    GSource base;
    gpointer tag;
    gboolean (*handler)(void* owner, GIOCondition events);
    void* owner;
};

gboolean dispatchFdSource(GSource* source, GSourceFunc, gpointer) {
    auto* self = reinterpret_cast<FdSource*>(source);
    GIOCondition events = self->tag ? g_source_query_unix_fd(source, self->tag) : GIOCondition(0);
    return self->handler(self->owner, events);
}

GSourceFuncs kFdSourceFuncs = {nullptr, nullptr, dispatchFdSource, nullptr, nullptr, nullptr};

GSource* newFdSource(int fd, GIOCondition events, gboolean (*handler)(void*, GIOCondition),
                     void* owner, GMainContext* context) {
    GSource* source = g_source_new(&kFdSourceFuncs, sizeof(FdSource));
    auto* self = reinterpret_cast<FdSource*>(source);
    self->tag = g_source_add_unix_fd(source, fd, events);
    self->handler = handler;
    self->owner = owner;
    g_source_attach(source, context);
    return source;
}

void setSourceEvents(GSource* source, GIOCondition events) {
    auto* self = reinterpret_cast<FdSource*>(source);
    if (self->tag)
        g_source_modify_unix_fd(source, self->tag, events);
}

// Stops polling the descriptor altogether. Asking for no events is not
// enough: a hung-up socket is reported whatever the events, and would wake
// the loop again at once for as long as the source lives.
void stopWatching(GSource* source) {
    auto* self = reinterpret_cast<FdSource*>(source);
    if (self->tag)
        g_source_remove_unix_fd(source, self->tag);
    self->tag = nullptr;
}

} // namespace

struct MailboxServer::Impl {
    struct Connection {
        Impl* server = nullptr;
        UniqueFd fd;
        GSource* source = nullptr;
        // A copy-data block arriving over several packets.
        bool inBlock = false;
        RequestHeader header{};
        std::vector<uint8_t> block;
        // Replies the peer had no room for yet; reading waits until they left.
        std::deque<int64_t> replies;
        // How deep this connection's dispatch is nested: a message box opened
        // by the window procedure runs a nested loop, which may dispatch the
        // same connection again. A connection that ends there is only marked
        // closed; the outermost dispatch lets go of it.
        int depth = 0;
        bool closed = false;
    };

    WindowProcedure& procedure;
    GMainContext* context;
    std::string path;
    UniqueFd lockFd;
    UniqueFd listenFd;
    ino_t socketInode = 0;
    GSource* listenSource = nullptr;
    std::map<Connection*, std::unique_ptr<Connection>> connections;
    std::shared_ptr<MainContextLink> link;
    std::vector<uint8_t> packet = std::vector<uint8_t>(kMaxPacket);

    Impl(WindowProcedure& p, GMainContext* c, std::string socketPath)
        : procedure(p), context(g_main_context_ref(c)), path(std::move(socketPath)),
          link(std::make_shared<MainContextLink>(p, c)) {}

    ~Impl() {
        link->close();
        while (!connections.empty())
            closeConnection(connections.begin()->first);
        if (listenSource) {
            g_source_destroy(listenSource);
            g_source_unref(listenSource);
        }
        // Remove the socket file only while it is still the one we made.
        struct stat st {};
        if (listenFd && lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_ino == socketInode)
            unlink(path.c_str());
        g_main_context_unref(context);
    }

    bool listen() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof(address.sun_path))
            return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

        // The lock decides who is the host: whoever holds it owns the socket
        // path, so a socket file found while holding it is stale.
        lockFd.reset(
            open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lockFd || flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0)
            return false;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode) || unlink(path.c_str()) != 0)
                return false;
        }

        listenFd.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!listenFd)
            return false;
        if (bind(listenFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listenFd.get(), 64) != 0) {
            listenFd.reset();
            return false;
        }
        if (lstat(path.c_str(), &st) == 0)
            socketInode = st.st_ino;
        listenSource = newFdSource(listenFd.get(), G_IO_IN, &Impl::onListen, this, context);
        return true;
    }

    static gboolean onListen(void* owner, GIOCondition) {
        auto* self = static_cast<Impl*>(owner);
        for (;;) {
            int fd = accept4(self->listenFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                break; // EAGAIN: all taken; anything else: try again next time
            }
            UniqueFd peer(fd);
            ucred credentials{};
            socklen_t length = sizeof(credentials);
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
                credentials.uid != geteuid()) {
                writeSoftwareLogUtf8("mailbox: refused a peer of user " +
                                     std::to_string(credentials.uid));
                continue;
            }
            auto connection = std::make_unique<Connection>();
            connection->server = self;
            connection->fd = std::move(peer);
            connection->source = newFdSource(connection->fd.get(), G_IO_IN, &Impl::onConnection,
                                             connection.get(), self->context);
            // The page goes on while a message it posted has a message box
            // open (a nested loop inside the window procedure): its next
            // sends, print requests among them, are answered meanwhile, as
            // sent messages always were during a modal loop.
            g_source_set_can_recurse(connection->source, TRUE);
            Connection* key = connection.get();
            self->connections.emplace(key, std::move(connection));
        }
        return G_SOURCE_CONTINUE;
    }

    void closeConnection(Connection* connection) {
        g_source_destroy(connection->source);
        g_source_unref(connection->source);
        connections.erase(connection);
    }

    static gboolean onConnection(void* owner, GIOCondition) {
        auto* connection = static_cast<Connection*>(owner);
        Impl* self = connection->server;
        if (connection->closed)
            return G_SOURCE_CONTINUE;
        ++connection->depth;
        const bool alive = connection->replies.empty() ? self->readPackets(*connection)
                                                       : self->flushReplies(*connection);
        --connection->depth;
        if (alive && !connection->closed)
            return G_SOURCE_CONTINUE;
        if (connection->depth > 0) {
            // An outer dispatch of this connection is still running.
            connection->closed = true;
            stopWatching(connection->source);
            return G_SOURCE_CONTINUE;
        }
        self->closeConnection(connection);
        return G_SOURCE_REMOVE;
    }

    // A page that posts block after block keeps its socket readable; the
    // loop's other sources (print results, the page's feedback, drawing)
    // get their turn after this many packets.
    static constexpr int kPacketsPerDispatch = 64;

    // Reads until the socket is empty, a reply has to wait or the dispatch
    // has had its share. False when the connection is finished: closed by
    // the peer, broken or misbehaving.
    bool readPackets(Connection& connection) {
        for (int taken = 0; taken < kPacketsPerDispatch; ++taken) {
            iovec io{packet.data(), packet.size()};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            ssize_t got = recvmsg(connection.fd.get(), &message, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            if (got == 0 || (message.msg_flags & MSG_TRUNC))
                return false;
            if (!handlePacket(connection, packet.data(), static_cast<size_t>(got)) ||
                connection.closed)
                return false;
            if (!connection.replies.empty()) {
                setSourceEvents(connection.source, G_IO_OUT);
                return true;
            }
        }
        return true;
    }

    bool handlePacket(Connection& connection, const uint8_t* data, size_t size) {
        if (connection.inBlock) {
            if (size > connection.header.size - connection.block.size())
                return false;
            connection.block.insert(connection.block.end(), data, data + size);
            if (connection.block.size() == connection.header.size)
                finishBlock(connection);
            return true;
        }
        if (size < sizeof(RequestHeader))
            return false;
        RequestHeader header;
        std::memcpy(&header, data, sizeof(header));
        size_t payload = size - sizeof(header);
        switch (static_cast<MailboxKind>(header.kind)) {
        case MailboxKind::Post:
            if (payload != 0)
                return false;
            guarded([&] {
                procedure.handlePost(header.message, static_cast<uintptr_t>(header.wParam),
                                     static_cast<intptr_t>(header.lParam));
                return intptr_t{0};
            });
            return true;
        case MailboxKind::Send:
            if (payload != 0)
                return false;
            return reply(connection, guarded([&] {
                             return procedure.handleSend(header.message,
                                                         static_cast<uintptr_t>(header.wParam),
                                                         static_cast<intptr_t>(header.lParam));
                         }));
        case MailboxKind::Activate: {
            if (payload != header.size || payload > kMaxActivationToken)
                return false;
            const std::string token(reinterpret_cast<const char*>(data + sizeof(header)), payload);
            guarded([&] {
                procedure.handleActivate(token);
                return intptr_t{0};
            });
            return reply(connection, 1);
        }
        case MailboxKind::CopyData:
        case MailboxKind::PostCopyData:
            if (header.size > kMaxBlockSize || header.wParam > UINT32_MAX || payload > header.size)
                return false;
            connection.header = header;
            connection.block.assign(data + sizeof(header), data + size);
            connection.inBlock = true;
            if (connection.block.size() == header.size)
                finishBlock(connection);
            return true;
        }
        return false;
    }

    void finishBlock(Connection& connection) {
        connection.inBlock = false;
        std::vector<uint8_t> block;
        block.swap(connection.block);
        const RequestHeader header = connection.header;
        intptr_t result = guarded([&] {
            return procedure.handleCopyData(header.message, static_cast<uint32_t>(header.wParam),
                                            block.data(), block.size());
        });
        if (static_cast<MailboxKind>(header.kind) == MailboxKind::CopyData)
            reply(connection, result);
    }

    template <typename Call> intptr_t guarded(Call call) {
        try {
            return call();
        } catch (...) {
            writeSoftwareLogUtf8("mailbox: the window procedure threw");
            return 0;
        }
    }

    // Queues the reply behind any that wait, then writes what the peer has
    // room for. A peer that never reads only ever blocks itself.
    bool reply(Connection& connection, intptr_t value) {
        connection.replies.push_back(static_cast<int64_t>(value));
        return flushReplies(connection);
    }

    bool flushReplies(Connection& connection) {
        while (!connection.replies.empty()) {
            int64_t value = connection.replies.front();
            ssize_t sent =
                ::send(connection.fd.get(), &value, sizeof(value), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    setSourceEvents(connection.source, G_IO_OUT);
                    return true;
                }
                return false;
            }
            connection.replies.pop_front();
        }
        setSourceEvents(connection.source, G_IO_IN);
        return true;
    }
};

MailboxServer::MailboxServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
MailboxServer::~MailboxServer() = default;

std::unique_ptr<MailboxServer>
MailboxServer::start(WindowProcedure& procedure, const std::string& path, GMainContext* context) {
    if (!context)
        context = g_main_context_default();
    auto impl = std::make_unique<Impl>(procedure, context, path);
    if (!impl->listen())
        return nullptr;
    return std::unique_ptr<MailboxServer>(new MailboxServer(std::move(impl)));
}

HostLink& MailboxServer::link() {
    return *m_impl->link;
}
std::shared_ptr<HostLink> MailboxServer::sharedLink() {
    return m_impl->link;
}
const std::string& MailboxServer::path() const {
    return m_impl->path;
}

} // namespace marvix
