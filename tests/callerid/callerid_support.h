// Helpers of the caller-ID tests: a recorder for message boxes, a client for
// the simulated box's control socket, the software log of a test folder and
// a patient wait.
#pragma once

#include "common/message_box.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace marvix::test {

struct ShownBox {
    std::u16string text;
    MessageCaption caption;
};

class MessageBoxRecorder : public MessageBoxes {
public:
    void show(std::u16string_view text, MessageCaption caption) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_shown.push_back({std::u16string(text), caption});
        }
        m_changed.notify_all();
    }
    std::vector<std::u16string> texts() const {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<std::u16string> out;
        for (const auto& b : m_shown)
            out.push_back(b.text);
        return out;
    }
    std::vector<ShownBox> shown() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_shown;
    }
    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_shown.size() >= count; });
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<ShownBox> m_shown;
};

// Sends one line to the simulated box at `socketPath`; returns its reply
// line without the line end ("" when the box cannot be reached).
std::string boxControl(const std::string& socketPath, const std::string& line);

// A loopback UDP port nobody holds at this moment.
uint16_t freeUdpPort();

// Polls `condition` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace marvix::test
