// UDP datagrams as the companion phone (or anything on the shop's network)
// sends them: each input is one datagram to a real phone listener on the
// loopback interface, followed by a marker datagram; the target waits for the
// marker's message, so every input has been taken apart before the next.
#include "callerid/phone_listener.h"
#include "common/message_box.h"
#include "fuzz/fuzz_support.h"
#include "mailbox/host_link.h"
#include "mailbox/messages.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace marvix;

namespace {

constexpr char kMarker[] = "tel:marker";

class CountingHost : public HostLink {
public:
    bool post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        if (message != MSG_INCOMING_CALL || lParam != kMobileRingSelector)
            fuzz::fail("the phone listener posted something else than a call");
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_slots.push_back(wParam);
        }
        m_changed.notify_all();
        return true;
    }
    intptr_t send(uint32_t, uintptr_t, intptr_t) override {
        fuzz::fail("the phone listener sent a message");
    }
    // The slots of the calls posted after the first `seen`, once at least
    // `count` more arrived; fails after a generous wait.
    std::vector<uintptr_t> waitFor(size_t seen, size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_changed.wait_for(lock, std::chrono::seconds(5),
                                [&] { return m_slots.size() >= seen + count; }))
            fuzz::fail("a datagram was not handled within 5 s");
        return std::vector<uintptr_t>(m_slots.begin() + std::ptrdiff_t(seen), m_slots.end());
    }
    size_t posted() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_slots.size();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<uintptr_t> m_slots;
};

class NoBoxes : public MessageBoxes {
public:
    void show(std::u16string_view, MessageCaption) override {
        fuzz::fail("the phone listener could not start on the loopback port");
    }
};

uint16_t freeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fuzz::fail("no free UDP port");
    close(fd);
    return ntohs(address.sin_port);
}

struct Setup {
    CountingHost host;
    NoBoxes boxes;
    uint16_t port = freeUdpPort();
    PhoneListener listener{host, boxes, port};
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};

    Setup() {
        if (sender < 0 || !listener.start())
            fuzz::fail("cannot start the phone listener");
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The listener binds on its own thread: wait until a marker comes through.
        for (int attempt = 0; host.posted() == 0; ++attempt) {
            if (attempt == 500)
                fuzz::fail("the phone listener does not answer");
            sendDatagram(kMarker, sizeof(kMarker) - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Setup() { close(sender); }

    void sendDatagram(const void* data, size_t size) {
        if (sendto(sender, data, size, 0, reinterpret_cast<const sockaddr*>(&target),
                   sizeof(target)) != ssize_t(size))
            fuzz::fail("sendto failed");
    }
};

Setup* g_setup = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useScratchAsClientFolder();
    g_setup = new Setup;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A datagram larger than UDP carries is not something a peer can send.
    if (size > 65507)
        return 0;
    Setup& s = *g_setup;
    const size_t seen = s.host.posted();
    s.sendDatagram(data, size);
    s.sendDatagram(kMarker, sizeof(kMarker) - 1);
    const bool isCall = size >= 4 && std::memcmp(data, "tel:", 4) == 0;
    const std::vector<uintptr_t> slots = s.host.waitFor(seen, isCall ? 2 : 1);
    if (slots.size() != (isCall ? 2u : 1u))
        fuzz::fail("a datagram gave the wrong number of calls");
    for (uintptr_t slot : slots) {
        if (slot >= uintptr_t(MobileNumberRing::kSlots))
            fuzz::fail("a call names a slot outside the ring");
    }
    if (s.listener.number(int64_t(slots.back())) != "marker")
        fuzz::fail("the marker's number was not read back");
    if (isCall) {
        const std::string number = s.listener.number(int64_t(slots.front()));
        if (number.size() > MobileNumberRing::kMaxText || number.find('\0') != std::string::npos)
            fuzz::fail("a number that does not fit its slot");
        // The number comes from the datagram, after "tel:" and maybe "+86".
        const std::string_view datagram(reinterpret_cast<const char*>(data), size);
        if (!number.empty() && datagram.find(number, 4) == std::string_view::npos)
            fuzz::fail("a number that is not in the datagram");
    }
    return 0;
}
