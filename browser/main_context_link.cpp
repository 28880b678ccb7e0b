#include "browser/main_context_link.h"

#include "common/handover.h"
#include "common/logging.h"

namespace marvix {

MainContextLink::MainContextLink(WindowProcedure& procedure, GMainContext* context)
    : m_procedure(procedure), m_context(g_main_context_ref(context)) {}

MainContextLink::~MainContextLink() {
    g_main_context_unref(m_context);
}

bool MainContextLink::post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_open)
        return false;
    m_queue.push_back({message, wParam, lParam, false, nullptr});
    scheduleLocked();
    return true;
}

intptr_t MainContextLink::send(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // Waiting on our own thread would never end; a window procedure
    // sending to itself is a plain call, as it always was.
    if (g_main_context_is_owner(m_context)) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_open)
                return 0;
        }
        return deliver({message, wParam, lParam, true, nullptr});
    }
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_open)
            return 0;
        m_queue.push_back({message, wParam, lParam, true, waiter});
        scheduleLocked();
    }
    std::unique_lock<std::mutex> lock(waiter->lock);
    waiter->changed.wait(lock, [&] { return waiter->done; });
    return waiter->result;
}

void MainContextLink::close() {
    std::deque<Item> left;
    GSource* pending = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = false;
        left.swap(m_queue);
        pending = m_pending;
        m_pending = nullptr;
    }
    // A dispatch still waiting holds this link (and its context) until
    // the loop runs it, which after shutdown it never does.
    if (pending) {
        g_source_destroy(pending);
        g_source_unref(pending);
    }
    for (auto& item : left)
        complete(item, 0);
}

void MainContextLink::scheduleLocked() {
    if (m_scheduled)
        return;
    m_scheduled = true;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // A modal dialog opened by the procedure runs a nested loop; messages
    // keep flowing through it, as they did through a modal message loop.
    g_source_set_can_recurse(source, TRUE);
    auto* holder = new std::shared_ptr<MainContextLink>(shared_from_this());
    g_source_set_callback(source, &MainContextLink::dispatchOne, holder, [](gpointer data) {
        takeOver(data);
        delete static_cast<std::shared_ptr<MainContextLink>*>(data);
    });
    handOver(holder);
    g_source_attach(source, m_context);
    m_pending = source;
}

gboolean MainContextLink::dispatchOne(gpointer data) {
    takeOver(data);
    MainContextLink& self = **static_cast<std::shared_ptr<MainContextLink>*>(data);
    Item item;
    {
        std::lock_guard<std::mutex> lock(self.m_lock);
        if (self.m_queue.empty() || !self.m_open) {
            self.m_scheduled = false;
            if (self.m_pending) {
                // The loop holds its own reference while it dispatches.
                g_source_unref(self.m_pending);
                self.m_pending = nullptr;
            }
            return G_SOURCE_REMOVE;
        }
        item = std::move(self.m_queue.front());
        self.m_queue.pop_front();
    }
    complete(item, self.deliver(item));
    return G_SOURCE_CONTINUE;
}

intptr_t MainContextLink::deliver(const Item& item) {
    try {
        if (!item.sent) {
            m_procedure.handlePost(item.message, item.wParam, item.lParam);
            return 0;
        }
        return m_procedure.handleSend(item.message, item.wParam, item.lParam);
    } catch (...) {
        writeSoftwareLogUtf8("mailbox: the window procedure threw");
        return 0;
    }
}

void MainContextLink::complete(Item& item, intptr_t result) {
    if (!item.waiter)
        return;
    {
        std::lock_guard<std::mutex> lock(item.waiter->lock);
        item.waiter->done = true;
        item.waiter->result = result;
    }
    item.waiter->changed.notify_all();
}

} // namespace marvix
