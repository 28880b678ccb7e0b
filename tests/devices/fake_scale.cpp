#include "tests/devices/fake_scale.h"

#include <chrono>
#include <fcntl.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace marvix::test {

std::string scaleFrame(const std::string& weight, const std::string& price,
                       const std::string& total) {
    return "\n\r" + weight + "  " + price + "  " + total;
}

FakeScale::FakeScale() {
    int master = -1, slave = -1;
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    m_master.reset(master);
    m_slave.reset(slave);
    m_path = name;
    // Raw from the start, so that no CR becomes LF before the reader has
    // configured the port itself.
    termios settings{};
    ::tcgetattr(slave, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(slave, TCSANOW, &settings);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    m_thread = std::thread([this] { run(); });
}

FakeScale::~FakeScale() {
    m_stop = true;
    m_thread.join();
}

void FakeScale::setFrame(const std::string& frame) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_frame = frame;
}

void FakeScale::hangUp() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_frame.clear();
    m_master.reset();
}

void FakeScale::run() {
    while (!m_stop) {
        {
            // Written under the lock, so that setFrame() never overlaps a
            // write of the old frame.
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_frame.empty() && m_master)
                (void)!::write(m_master.get(), m_frame.data(), m_frame.size());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace marvix::test
