// The link from the host's worker threads to the window procedure: messages
// wait in a queue until the GLib main context's thread hands them to the
// procedure, one per dispatch and in the order they came. The mailbox server
// owns one and gives it out as the host's HostLink.
#pragma once

#include "browser/mailbox_server.h"
#include "mailbox/host_link.h"

#include <glib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace marvix {

class MainContextLink : public HostLink, public std::enable_shared_from_this<MainContextLink> {
public:
    MainContextLink(WindowProcedure& procedure, GMainContext* context);
    ~MainContextLink() override;
    MainContextLink(const MainContextLink&) = delete;
    MainContextLink& operator=(const MainContextLink&) = delete;

    // Any thread. False once closed.
    bool post(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    // Any thread; waits for the procedure's reply. On the context's own
    // thread the procedure is called directly. 0 once closed.
    intptr_t send(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

    // The server is going: nothing reaches the procedure any more, and
    // senders still waiting are released with 0. Call on the context's thread.
    void close();

private:
    struct Waiter {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        intptr_t result = 0;
    };
    struct Item {
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
        bool sent;
        std::shared_ptr<Waiter> waiter; // null for a post and a direct send
    };

    void scheduleLocked();
    static gboolean dispatchOne(gpointer data);
    intptr_t deliver(const Item& item);
    static void complete(Item& item, intptr_t result);

    WindowProcedure& m_procedure;
    GMainContext* m_context;
    std::mutex m_lock;
    std::deque<Item> m_queue;
    bool m_open = true;
    bool m_scheduled = false;
    GSource* m_pending = nullptr; // the scheduled dispatch, while there is one
};

} // namespace marvix
