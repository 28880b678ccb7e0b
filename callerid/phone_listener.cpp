/*
 * Listens on a UDP port for datagrams of the form "tel:" plus a number, stores each number in a
 * ring and posts its slot index to the host window. start() launches one thread, which binds the
 * socket in run() and then loops in receive() until the destructor signals m_wakeFd. stop() only
 * clears m_enabled: the thread keeps the port and goes on storing numbers, but no longer posts
 * them. When the bind fails, the programs holding the port are looked up under /proc and named to
 * the user, and m_running is cleared so that start() can launch a new thread.
 */
#include "callerid/phone_listener.h"

#include "common/logging.h"
#include "common/message_box.h"
#include "common/text.h"
#include "mailbox/host_link.h"
#include "mailbox/messages.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ifaddrs.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace marvix {

namespace {

// The 4-byte prefix leaves 64 bytes for the number; recvfrom() drops whatever a longer datagram
// holds beyond this.
constexpr size_t kReceiveBytes = 68;
constexpr char kTelPrefix[] = "tel:";
constexpr char kCountryPrefix[] = "+86";

constexpr char16_t kStartFailed[] = u"手机来电捕捉启动失败，请重启软件";
constexpr char16_t kThreadFailedLog[] = u"接收手机来电线程启动失败";
constexpr char16_t kSocketFailed[] = u"创建UDP套接字失败";
constexpr char16_t kCloseHolders[] = u"请关闭以下应用后，再次启动手机捕捉功能\n\n";

// The socket inodes bound to local port `port` in one /proc/net/udp* table.
void collectInodes(const std::string& table, uint16_t port, std::set<std::string>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string field;
        while (f.size() < 10 && fields >> field)
            f.push_back(field);
        if (f.size() < 10)
            continue;
        // The local address has the form address:port in hexadecimal, so port 8080 shows as 1F90.
        // Taking the last colon serves both the IPv4 and the IPv6 table.
        size_t colon = f[1].rfind(':');
        if (colon == std::string::npos)
            continue;
        char* end = nullptr;
        unsigned long local = strtoul(f[1].c_str() + colon + 1, &end, 16);
        // Field 9 is the inode; "0" names no socket that a process could hold.
        if (*end || local != port || f[9] == "0")
            continue;
        inodes.insert(f[9]);
    }
}

// Keeps the entries of /proc whose whole name is a positive number, which leaves out names such as
// "self" and "net". Sorting makes the order of the names shown to the user follow the process ids.
std::vector<long> processIds(const std::string& procRoot) {
    std::vector<long> pids;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(procRoot.c_str()), closedir);
    if (!dir)
        return pids;
    while (dirent* entry = readdir(dir.get())) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (*entry->d_name && !*end && pid > 0)
            pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// An open socket appears in the fd folder as a link to "socket:[12345]". The 9 subtracted is the 8
// characters in front plus the closing bracket: 14 characters leave the 5 of "12345". A folder
// that cannot be opened, as with another user's process, counts as not holding the socket.
bool holdsSocket(const std::string& fdFolder, const std::set<std::string>& inodes) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(fdFolder.c_str()), closedir);
    if (!dir)
        return false;
    while (dirent* entry = readdir(dir.get())) {
        char target[64];
        std::string link = fdFolder + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        std::string text(target, static_cast<size_t>(n));
        if (text.compare(0, 8, "socket:[") == 0 && text.back() == ']' &&
            inodes.count(text.substr(8, text.size() - 9)))
            return true;
    }
    return false;
}

// Takes the address in host byte order. For the /12 range, 172.31 is 0xAC1F and its top 12 bits
// give 0xAC1, a match; 172.32 is 0xAC20 and gives 0xAC2.
bool privateOrLoopback(uint32_t address) {
    return (address >> 24) == 127 ||    // 127.0.0.0/8
           (address >> 24) == 10 ||     // 10.0.0.0/8
           (address >> 20) == 0xAC1 ||  // 172.16.0.0/12
           (address >> 16) == 0xC0A8 || // 192.168.0.0/16
           (address >> 16) == 0xA9FE;   // 169.254.0.0/16
}

// Covers networks that use addresses outside the private ranges, by comparing the sender with each
// IPv4 interface under that interface's mask. A zero mask is refused because it would match every
// sender.
bool onLocalSubnet(uint32_t address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET)
            continue;
        uint32_t own = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        found = mask != 0 && (own & mask) == (address & mask);
    }
    freeifaddrs(list);
    return found;
}

} // namespace

bool isLocalNetworkSender(uint32_t address) {
    return privateOrLoopback(address) || onLocalSubnet(address);
}

std::string findPortHolders(uint16_t port, const std::string& procRoot) {
    std::string root = procRoot.empty() || procRoot.back() == '/' ? procRoot : procRoot + "/";
    std::set<std::string> inodes;
    collectInodes(root + "net/udp", port, inodes);
    collectInodes(root + "net/udp6", port, inodes);
    std::string list;
    // With no socket on the port there is nothing to look for, and the walk through all processes
    // is spared.
    if (inodes.empty())
        return list;
    std::vector<std::string> names;
    for (long pid : processIds(root)) {
        std::string folder = root + std::to_string(pid) + "/";
        if (!holdsSocket(folder + "fd/", inodes))
            continue;
        std::ifstream comm(folder + "comm");
        std::string name;
        std::getline(comm, name);
        // Cuts the name from ".exe" on, so "till.exe" is listed as "till".
        size_t exe = name.find(".exe");
        if (exe != std::string::npos)
            name.erase(exe);
        // Whole names are compared, so that "python" still shows beside
        // "python3"; the same program holding the port twice shows once.
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
            list += name + "\n";
        }
    }
    return list;
}

PhoneListener::PhoneListener(HostLink& host, MessageBoxes& boxes, uint16_t port)
    : m_host(host), m_boxes(boxes), m_port(port), m_wakeFd(eventfd(0, EFD_CLOEXEC)) {}

PhoneListener::~PhoneListener() {
    if (m_thread.joinable()) {
        uint64_t one = 1;
        // The counter is never read back, so the descriptor stays readable and the thread sees the
        // signal even if it reaches poll() only later.
        if (write(m_wakeFd.get(), &one, sizeof(one)) < 0) {
            // A fresh eventfd always takes one write.
        }
        m_thread.join();
    }
}

bool PhoneListener::start() {
    // Set before the running test, so that a start() after stop() just turns posting on again for
    // the thread that is still listening.
    m_enabled.store(true);
    if (m_running.exchange(true))
        return true;
    // A listener that ended after a failed bind is finished apart from its
    // last instruction; take it before launching the next one.
    if (m_thread.joinable())
        m_thread.join();
    try {
        // Without the eventfd the destructor could not wake the thread from its endless poll().
        if (!m_wakeFd)
            throw std::runtime_error("no eventfd");
        m_thread = std::thread([this] { run(); });
    } catch (...) {
        m_boxes.show(kStartFailed, MessageCaption::Prompt);
        writeSoftwareLog(kThreadFailedLog);
        return false;
    }
    return true;
}

void PhoneListener::stop() {
    m_enabled.store(false);
}

void PhoneListener::run() noexcept {
    try {
        UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!sock) {
            m_boxes.show(kSocketFailed, MessageCaption::None);
            return;
        }
        int on = 1;
        setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        // Has to be set before bind(). On Linux the bind still fails when the socket already on
        // the port was opened without this option.
        setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            writeSoftwareLogUtf8("phone listener: bind udp port " + std::to_string(m_port) + ": " +
                                 strerror(errno));
            onBindFailure();
            return;
        }
        receive(sock.get());
    } catch (...) {
        writeSoftwareLogUtf8("phone listener: unexpected failure");
    }
}

void PhoneListener::receive(int socketFd) {
    for (;;) {
        pollfd fds[2] = {{socketFd, POLLIN, 0}, {m_wakeFd.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            writeSoftwareLogUtf8(std::string("phone listener: poll: ") + strerror(errno));
            return;
        }
        // Looked at before the socket, so shutdown does not wait for queued datagrams.
        if (fds[1].revents)
            return;
        // Zeroed on every round: a short datagram is then followed by zero bytes, which end the
        // number, and nothing of the previous one remains.
        char buffer[kReceiveBytes] = {};
        sockaddr_storage from{};
        socklen_t fromLength = sizeof(from);
        // The datagram poll() announced may be gone by now, for instance after a bad checksum. A
        // blocking call would then hang here and miss the wake signal.
        ssize_t n = recvfrom(socketFd, buffer, sizeof(buffer), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
        // The companion phone is on the shop's own network. Datagrams from
        // anywhere else could put any number in front of the staff.
        if (n < 0 || from.ss_family != AF_INET ||
            !isLocalNetworkSender(
                ntohl(reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr)))
            continue;
        // clearNext(), write() and advance() lock separately, so this sequence relies on a single
        // writing thread. Text without the prefix clears the slot but does not use it up.
        int32_t slot = m_ring.clearNext();
        if (std::memcmp(buffer, kTelPrefix, 4) == 0) {
            // For "tel:+8613012345678" the pointer ends at offset 7, 61 bytes remain to be
            // searched, and the length found is 11.
            const char* number = buffer + 4;
            if (std::memcmp(number, kCountryPrefix, 3) == 0)
                number += 3;
            // The buffer holds 68 bytes and the number is read to its first
            // zero byte or the end of the buffer, whichever comes first.
            size_t length = strnlen(number, static_cast<size_t>(buffer + kReceiveBytes - number));
            m_ring.write(slot, std::string_view(number, length));
            if (m_enabled.load())
                m_host.post(MSG_INCOMING_CALL, static_cast<uintptr_t>(slot), kMobileRingSelector);
            m_ring.advance();
        }
        std::this_thread::yield();
    }
}

void PhoneListener::onBindFailure() {
    // The result is also empty when the holder's fd folder cannot be read or the port has been
    // freed since; the general message is shown then.
    std::string holders = findPortHolders(m_port);
    if (!holders.empty()) {
        std::u16string names = ToWide(holders);
        if (names.empty())
            names = toUtf16(holders);
        m_boxes.show(kCloseHolders + names, MessageCaption::Prompt);
    } else {
        m_boxes.show(kStartFailed, MessageCaption::Prompt);
    }
    // Comes last because start() joins this thread once it finds the flag clear; cleared earlier,
    // it could leave start() waiting for the message box.
    m_running.store(false);
}

} // namespace marvix
