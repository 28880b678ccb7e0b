#include "tests/net/net_test_support.h"

#include "common/paths.h"
#include "common/text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace marvix::test {

SoftwareLog::SoftwareLog() {
    mkdir(m_dir.file("log").c_str(), 0755);
    setExecutableFolder(m_dir.path());
}

SoftwareLog::~SoftwareLog() {
    setExecutableFolder({});
}

std::vector<std::string> SoftwareLog::messages() const {
    std::vector<std::string> files;
    if (DIR* dir = opendir(m_dir.file("log").c_str())) {
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.rfind("软件日志", 0) == 0)
                files.push_back(name);
        }
        closedir(dir);
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const std::string& name : files) {
        const std::string bytes = readFile(m_dir.file("log/" + name));
        std::u16string units;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8));
        const std::string text = toUtf8(units);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find("\r\n", start);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(start, end - start);
            if (line.rfind("datetime:", 0) != 0)
                out.push_back(line);
            start = end + 2;
        }
    }
    return out;
}

std::string base64(const std::string& bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i + 1 == bytes.size()) {
        const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string encodeChannels(const std::string& channelsJson, const std::string& key) {
    std::string bytes = channelsJson;
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ key[i % 32]);
    return base64(bytes);
}

std::string channelListReply(const std::string& channelsJson) {
    return R"({"code":100,"data":")" + encodeChannels(channelsJson) + "\"}";
}

std::string FakeLookup::firstIPv4(const std::string& domain) {
    auto b = blocked.find(domain);
    if (b != blocked.end() && b->second) {
        std::unique_lock<std::mutex> guard(m_lock);
        m_released.wait(guard, [&] { return m_open; });
    }
    auto found = addresses.find(domain);
    return found == addresses.end() ? std::string() : found->second;
}

void FakeLookup::release() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_open = true;
    }
    m_released.notify_all();
}

PingStats FakePing::ping(const std::string& address, int count, int pauseMs, int timeoutMs) {
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_calls.push_back({address, count, pauseMs, timeoutMs});
        ++m_inFlight;
        m_mostAtOnce = std::max(m_mostAtOnce, m_inFlight);
        m_changed.notify_all();
        if (gatherAtLeast > 0)
            m_changed.wait_for(guard, std::chrono::seconds(10),
                               [&] { return m_mostAtOnce >= gatherAtLeast; });
    }
    auto delay = delayMs.find(address);
    if (delay != delayMs.end())
        std::this_thread::sleep_for(std::chrono::milliseconds(delay->second));
    std::lock_guard<std::mutex> guard(m_lock);
    --m_inFlight;
    auto found = answers.find(address);
    return found == answers.end() ? PingStats{} : found->second;
}

std::vector<PingCall> FakePing::calls() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
}

int FakePing::mostAtOnce() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_mostAtOnce;
}

SocketServer::SocketServer(Answer answer) : m_answer(std::move(answer)) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_listen, 8) != 0 || pipe2(m_wake, O_CLOEXEC) != 0)
        throw std::runtime_error("test socket server: cannot listen");
    socklen_t len = sizeof addr;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
}

SocketServer::~SocketServer() {
    stop();
    close(m_listen);
    close(m_wake[0]);
    close(m_wake[1]);
}

std::string SocketServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void SocketServer::stop() {
    if (m_stopping.exchange(true))
        return;
    (void)!write(m_wake[1], "x", 1);
    if (m_thread.joinable())
        m_thread.join();
}

bool SocketServer::sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void SocketServer::serve() {
    const Wait wait = [this](int ms) {
        pollfd p{m_wake[0], POLLIN, 0};
        return poll(&p, 1, ms) == 0 && !m_stopping;
    };
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents || m_stopping)
            return;
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (poll(p, 2, 5000) <= 0 || p[1].revents)
                break;
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        if (request.find("\r\n\r\n") != std::string::npos)
            m_answer(fd, wait);
        close(fd);
    }
}

std::string fixture(const std::string& name) {
    return readFile(std::string(MARVIX_NET_FIXTURES) + "/" + name);
}

std::vector<std::string> deeplyNestedChannelLists() {
    const std::string found = fixture("channel-list-deep-nesting.bin");
    return {found, found.substr(1)};
}

bool echoSocketsAvailable() {
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0)
        fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

} // namespace marvix::test
