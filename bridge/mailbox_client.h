// The web process's (and a second instance's) end of the host mailbox
// (mailbox/mailbox_protocol.h). A HostWindow is what a window handle was: a
// connection to the running host, found by the mailbox path.
//
// A HostWindow and a HostChannel belong to one thread at a time (the web
// process's script thread); they are not locked.
#pragma once

#include "common/unique_fd.h"
#include "mailbox/mailbox_protocol.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace marvix {

class HostWindow {
public:
    HostWindow(std::string path, UniqueFd connection);

    // Queues a message for the host window; false when it could not be handed
    // over.
    bool post(uint32_t message, uintptr_t wParam, intptr_t lParam);
    // A sent message and its reply; 0 when the host is gone.
    intptr_t send(uint32_t message, uintptr_t wParam, intptr_t lParam);
    // A sent copy-data block and its reply; 0 when the host is gone.
    intptr_t sendBlock(uint32_t tag, uint32_t dwData, const uint8_t* data, size_t size);
    // A copy-data block handed over without waiting for the host to handle
    // it (MailboxKind::PostCopyData). Waits only while the connection is
    // full, so no block is dropped. False when it could not be handed over.
    bool postBlock(uint32_t tag, uint32_t dwData, const uint8_t* data, size_t size);
    // Asks the host to show its window and bring it forward, passing the
    // activation token or start-up id of this start (empty: none; one
    // longer than kMaxActivationToken is not passed); true when it answered.
    bool activate(const std::string& token = {});

    const std::string& path() const { return m_path; }

private:
    // Writes one request; reconnects once when the host closed the old
    // connection (it was restarted), since then nothing of it was delivered.
    bool write(const RequestHeader& header, const uint8_t* payload, size_t size);
    bool writeOnce(const RequestHeader& header, const uint8_t* payload, size_t size);
    // Waits for the reply; 0 (and the connection dropped) when the host went.
    intptr_t readReply();

    std::string m_path;
    UniqueFd m_fd;
};

// Connects to the host's mailbox at `path` and checks that the host runs as
// this user. nullptr when nobody listens there.
std::unique_ptr<HostWindow> FindHostWindow(const std::string& path = mailboxPath());

// The web process's stored host window: looked up once when made and again by
// each sender while it is still empty; once found it is kept.
class HostChannel {
public:
    explicit HostChannel(std::string path);
    // The stored window, looked up first when still empty; nullptr when none.
    HostWindow* window();
    bool known() const { return m_window != nullptr; }

private:
    std::string m_path;
    std::unique_ptr<HostWindow> m_window;
};

// Posts `message` with `wParam` and lParam 0; false when no host window is
// known or posting failed.
bool PostToHost(HostChannel& channel, uint32_t message, uintptr_t wParam);
// Sends a copy-data block; the host's reply, or 0 when no host window is known.
intptr_t SendBlockToHost(HostChannel& channel, uint32_t tag, uint32_t dwData,
                         const std::vector<uint8_t>& block);
// Posts a copy-data block (HostWindow::postBlock); false when no host window
// is known or it could not be handed over.
bool PostBlockToHost(HostChannel& channel, uint32_t tag, uint32_t dwData,
                     const std::vector<uint8_t>& block);

// Asks a running host at `path` to show its window. True when a host answered;
// false when nobody listens there (the caller is then the first instance).
bool activateRunningHost(const std::string& path = mailboxPath(), const std::string& token = {});

} // namespace marvix
