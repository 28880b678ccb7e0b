// A host for mailbox tests: a GLib main context run by its own thread, a
// window procedure that records what arrives, and the server between them.
#pragma once

#include "browser/mailbox_server.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace marvix::test {

struct Delivery {
    enum Kind { Post, Send, CopyData, Activate } kind;
    uint32_t message = 0; // or the tag
    uint64_t wParam = 0;  // or dwData
    int64_t lParam = 0;
    std::vector<uint8_t> block;
    bool onLoopThread = false;
};

class RecordingProcedure : public WindowProcedure {
public:
    // Replies of handleSend and handleCopyData; 0 by default.
    std::function<intptr_t(const Delivery&)> reply;
    std::thread::id loopThread;
    // Runs inside handlePost after the post is recorded (a message box, say).
    std::function<void(const Delivery&)> duringPost;

    void handlePost(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        const Delivery d{Delivery::Post, message, wParam, lParam, {}, isLoop()};
        record(d);
        if (duringPost)
            duringPost(d);
    }
    intptr_t handleSend(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        return record({Delivery::Send, message, wParam, lParam, {}, isLoop()});
    }
    intptr_t handleCopyData(uint32_t tag, uint32_t dwData, const uint8_t* data,
                            size_t size) override {
        return record({Delivery::CopyData, tag, dwData, 0, {data, data + size}, isLoop()});
    }
    void handleActivate(const std::string& token) override {
        record({Delivery::Activate, 0, 0, 0, {token.begin(), token.end()}, isLoop()});
    }

    std::vector<Delivery> deliveries() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_deliveries;
    }
    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_deliveries.size() >= count; });
    }

private:
    bool isLoop() const { return std::this_thread::get_id() == loopThread; }
    intptr_t record(const Delivery& d) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_deliveries.push_back(d);
        }
        m_changed.notify_all();
        return reply ? reply(d) : 0;
    }
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Delivery> m_deliveries;
};

// Runs a private main context on a thread; the server is made before the
// thread starts and destroyed after it stopped, as the header asks.
class HostLoop {
public:
    explicit HostLoop(const std::string& path) {
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        server = MailboxServer::start(procedure, path, m_context);
        if (server)
            run();
    }
    ~HostLoop() {
        stop();
        server.reset();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }
    void stop() {
        if (!m_thread.joinable())
            return;
        g_main_context_invoke(
            m_context,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            m_loop);
        m_thread.join();
    }
    GMainContext* context() const { return m_context; }

    RecordingProcedure procedure;
    std::unique_ptr<MailboxServer> server;

private:
    void run() {
        std::promise<std::thread::id> started;
        auto id = started.get_future();
        m_thread = std::thread([this, &started] {
            started.set_value(std::this_thread::get_id());
            g_main_loop_run(m_loop);
        });
        procedure.loopThread = id.get();
    }
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
};

} // namespace marvix::test
