// The host side of the mailbox (mailbox/mailbox_protocol.h): listens on the
// socket, refuses peers of another user, and hands every message to the host
// window's procedure on the GLib main context's thread.
#pragma once

#include "mailbox/host_link.h"
#include "mailbox/mailbox_protocol.h"

#include <glib.h>

#include <cstdint>
#include <memory>
#include <string>

namespace marvix {

// Implemented by the host window; all calls on the GLib main context's thread.
class WindowProcedure {
public:
    virtual ~WindowProcedure() = default;
    // MSG_* and WM_COMMAND with a CMD_* identifier.
    virtual void handlePost(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
    // A sent message (MSG_LANDLINE_DEVICE); the result goes back to the sender.
    virtual intptr_t handleSend(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
    // A sent copy-data block; the bytes are valid only during the call. Return
    // the reply (0 when not handled).
    virtual intptr_t handleCopyData(uint32_t tag, uint32_t dwData, const uint8_t* data,
                                    size_t size) = 0;
    // A second instance asks to show the window; `token` is its activation
    // token or start-up id (UTF-8, maybe empty), not checked here.
    virtual void handleActivate(const std::string& token) = 0;
};

class MailboxServer {
public:
    // Listens at `path` on `context` (nullptr: the global default context).
    // A stale socket file nobody listens on is replaced. Returns nullptr when
    // another host holds the mailbox or the socket cannot be made. Call on
    // the context's thread, or before that thread runs the context.
    static std::unique_ptr<MailboxServer> start(WindowProcedure& procedure,
                                                const std::string& path = mailboxPath(),
                                                GMainContext* context = nullptr);
    // Stops listening, closes every connection and removes the socket file.
    // Call on the context's thread, not from inside a call of the procedure.
    // Senders still waiting get 0.
    ~MailboxServer();
    MailboxServer(const MailboxServer&) = delete;
    MailboxServer& operator=(const MailboxServer&) = delete;

    // Thread-safe post/send into the window procedure, for the host's worker
    // threads. post queues and returns; send waits for the procedure's reply
    // (when called on the context's own thread while it runs, it calls the
    // procedure directly instead of waiting on itself). After the server is
    // gone, post returns false and send 0. The reference is valid while the
    // server lives; sharedLink() outlives it.
    HostLink& link();
    std::shared_ptr<HostLink> sharedLink();

    const std::string& path() const;

    struct Impl;

private:
    explicit MailboxServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace marvix
