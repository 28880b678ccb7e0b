// A network receipt printer on the loopback interface, started by a test: it
// takes connections one after the other, keeps what each brings, and answers
// the real-time status requests (DLE EOT n) the way it is told to.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace marvix::test {

class FakeNetworkPrinter {
public:
    struct Behaviour {
        // The byte answered to DLE EOT 1, 2 and 4; none: the request goes
        // unanswered.
        std::optional<uint8_t> answer1 = 0x12, answer2 = 0x12, answer4 = 0x12;
        // Close the connection after this many bytes (with the rest of the
        // job unread, so the system resets it); 0: read to the end.
        size_t closeAfter = 0;
        // Hang up after this many bytes: close its sending side and read no
        // more, keeping the connection (and the job's rest) until the
        // printer goes; 0: never. Its receive window is kept small.
        size_t hangUpAfter = 0;
    };

    FakeNetworkPrinter() : FakeNetworkPrinter(Behaviour{}) {}
    explicit FakeNetworkPrinter(Behaviour behaviour);
    ~FakeNetworkPrinter();

    uint16_t port() const { return m_port; }
    std::string device() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }
    // The bytes of every finished connection, in order.
    std::vector<std::string> jobs() const;
    // Connections accepted so far (finished or not).
    size_t connections() const;
    // Waits (up to 30 s) until `count` connections have finished.
    bool waitForJobs(size_t count) const;

private:
    void serve();

    Behaviour m_behaviour;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_jobs;
    size_t m_connections = 0;
    std::thread m_thread;
};

// A port on the loopback where a listener sits whose backlog is full: a
// connection attempt is never accepted and waits until the caller gives up.
class StalledListener {
public:
    StalledListener();
    ~StalledListener();
    uint16_t port() const { return m_port; }
    std::string device() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_listener = -1;
    int m_filler = -1;
    uint16_t m_port = 0;
};

// A port nobody listens on: a connection is refused at once.
uint16_t refusedPort();

} // namespace marvix::test
