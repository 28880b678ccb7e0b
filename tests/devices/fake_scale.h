// A price scale on a pseudo-terminal: the reader opens the slave side, a
// thread writes frames into the master side over and over, as a real scale
// sends them at the counter.
#pragma once

#include "common/unique_fd.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace marvix::test {

// "\n\r" + weight (5) + "  " + price (5) + "  " + total (6): one 22-byte frame.
std::string scaleFrame(const std::string& weight, const std::string& price,
                       const std::string& total);

class FakeScale {
public:
    FakeScale();
    ~FakeScale();
    FakeScale(const FakeScale&) = delete;
    FakeScale& operator=(const FakeScale&) = delete;

    // The slave's path, /dev/pts/N.
    const std::string& path() const { return m_path; }

    // What the scale sends from now on; empty makes it silent. Once this
    // returns, no byte of the previous frame is written any more.
    void setFrame(const std::string& frame);

    // Closes the master side, as when an adapter is pulled out.
    void hangUp();

private:
    void run();

    UniqueFd m_master;
    UniqueFd m_slave; // kept open so that the terminal outlives the reader's reopening
    std::string m_path;
    std::mutex m_lock;
    std::string m_frame;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace marvix::test
