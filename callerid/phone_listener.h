// The mobile phone call listener: the companion application on the shop's
// phone sends "tel:" and the caller's number as one UDP datagram to port
// 53526; each number goes into the MobileNumberRing and, while reporting is
// enabled, reaches the host window as MSG_INCOMING_CALL (lParam 0).
//
// start() and stop() belong to the host window's thread; number() and the
// flags may be read from any thread. The listener thread runs until the
// listener is destroyed, or ends by itself when the port cannot be bound
// (after telling the user who holds it), so that the next start() retries.
#pragma once

#include "callerid/number_ring.h"
#include "common/unique_fd.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace marvix {

class HostLink;
class MessageBoxes;

inline constexpr uint16_t kPhoneListenerPort = 53526;
// lParam of MSG_INCOMING_CALL for a number in the mobile ring.
inline constexpr intptr_t kMobileRingSelector = 0;

// The applications holding local UDP port `port` (IPv4 or IPv6), one name per
// line, each followed by "\n", without duplicates; empty when none is found
// or the system cannot be read. Names are the processes' command names as
// /proc/<pid>/comm gives them. Processes of other users are only seen with
// the rights to read their descriptors. `procRoot` is the proc file system.
std::string findPortHolders(uint16_t port, const std::string& procRoot = "/proc");

// True for a datagram sender on the shop's own network: loopback, private
// and link-local IPv4 addresses, and any address on the subnet of one of this
// computer's interfaces. `address` is in host byte order.
bool isLocalNetworkSender(uint32_t address);

class PhoneListener {
public:
    // `host` and `boxes` must outlive the listener.
    PhoneListener(HostLink& host, MessageBoxes& boxes, uint16_t port = kPhoneListenerPort);
    // Ends the listener thread and waits for it (after any message box it
    // shows has been closed).
    ~PhoneListener();
    PhoneListener(const PhoneListener&) = delete;
    PhoneListener& operator=(const PhoneListener&) = delete;

    // MSG_START_PHONE_LISTENER: reporting on; starts the listener thread
    // unless it runs. False only when the thread cannot be started (the user
    // is told, and later starts do nothing until the program restarts).
    bool start();
    // MSG_STOP_PHONE_LISTENER: reporting off. Numbers are still received and
    // stored; the thread keeps running.
    void stop();

    std::string number(int64_t slot) const { return m_ring.number(slot); }
    const MobileNumberRing& ring() const { return m_ring; }
    bool enabled() const { return m_enabled.load(); }
    bool listenerRunning() const { return m_running.load(); }

private:
    void run() noexcept;
    void receive(int socketFd);
    void onBindFailure();

    HostLink& m_host;
    MessageBoxes& m_boxes;
    const uint16_t m_port;
    MobileNumberRing m_ring;
    std::atomic<bool> m_enabled{true};
    std::atomic<bool> m_running{false};
    UniqueFd m_wakeFd; // readable when the listener must end
    std::thread m_thread;
};

} // namespace marvix
