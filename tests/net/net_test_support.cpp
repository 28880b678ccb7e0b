#include "tests/net/net_test_support.h"

#include "common/paths.h"
#include "common/text.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace marvix::test {

SoftwareLog::SoftwareLog() {
    mkdir(m_dir.file("log").c_str(), 0755);
    setExecutableFolder(m_dir.path());
}

SoftwareLog::~SoftwareLog() {
    // Runs before m_dir is destroyed, so the executable folder stops pointing there while the
    // folder still exists.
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
    // readdir gives no particular order; messages come out in sequence only as far as the file
    // names sort that way.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const std::string& name : files) {
        const std::string bytes = readFile(m_dir.file("log/" + name));
        std::u16string units;
        // Skips the first two bytes, then joins low byte and high byte: 6F 8F becomes 0x8F6F. An
        // odd last byte is dropped, and an empty file gives no text.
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
            // Steps over the line break. After an unterminated last line this passes the end of
            // the text, which also ends the loop.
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
    // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5, 46, so "TWFu".
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left over gives two characters and "==" ("M" becomes "TQ=="); two give three and
    // "=".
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
    // The key repeats after 32 bytes and must be at least that long. XOR undoes itself, so the
    // same pass with the same key decodes.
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
        // m_open is never reset, so after release() blocked names answer without waiting.
        m_released.wait(guard, [&] { return m_open; });
    }
    auto found = addresses.find(domain);
    return found == addresses.end() ? std::string() : found->second;
}

void FakeLookup::release() {
    {
        // Changing the flag under the lock keeps a waiter from missing the notification between
        // its check and its sleep.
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
        // The peak never falls, so a waiter that wakes after others have left still sees that
        // enough calls overlapped. With gatherAtLeast 3, the third call frees the first two.
        m_mostAtOnce = std::max(m_mostAtOnce, m_inFlight);
        m_changed.notify_all();
        if (gatherAtLeast > 0)
            m_changed.wait_for(guard, std::chrono::seconds(10),
                               [&] { return m_mostAtOnce >= gatherAtLeast; });
    }
    // Sleeps without the lock so that delays of parallel calls overlap; the call still counts as
    // in flight.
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

pid_t spawnWithJournal(std::vector<std::string> args, const std::string& journal,
                       const std::string& socket) {
    std::vector<char*> argv;
    // The pointers refer to this function's own copy of the strings, which must stay alive until
    // posix_spawn returns.
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    // Doesn't search PATH, so the first argument must be a path. Failure comes back as the return
    // value.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    // 250 waits of 20 ms make the 5 s. A leftover file at this path ends the wait at once, and the
    // process id is returned even if the socket never appears; the caller has to reap the process.
    for (int i = 0; i < 250 && access(socket.c_str(), F_OK) != 0; ++i)
        usleep(20000);
    return pid;
}

} // namespace marvix::test
