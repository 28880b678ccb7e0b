// A HostLink that records what threads hand to the host window, so tests can
// wait for and check the messages.
#pragma once

#include "mailbox/host_link.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace marvix::test {

struct HostMessage {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    bool sent; // true for send(), false for post()
    bool operator==(const HostMessage& o) const {
        return message == o.message && wParam == o.wParam && lParam == o.lParam && sent == o.sent;
    }
};

class HostRecorder : public HostLink {
public:
    // What send() replies; by default 0. May be replaced before use.
    std::function<intptr_t(const HostMessage&)> onSend;
    // When false, post() reports that no host window exists.
    bool windowPresent = true;

    bool post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        if (!windowPresent)
            return false;
        record({message, wParam, lParam, false});
        return true;
    }
    intptr_t send(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        if (!windowPresent)
            return 0;
        HostMessage m{message, wParam, lParam, true};
        record(m);
        return onSend ? onSend(m) : 0;
    }

    std::vector<HostMessage> messages() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_messages;
    }
    // Waits until at least `count` messages arrived; false on time-out.
    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_messages.size() >= count; });
    }

private:
    // Notifies under the lock: a test that saw its message may destroy the
    // recorder at once, while a notify after the unlock would still be
    // touching the condition variable.
    void record(const HostMessage& m) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_messages.push_back(m);
        m_changed.notify_all();
    }
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<HostMessage> m_messages;
};

} // namespace marvix::test
