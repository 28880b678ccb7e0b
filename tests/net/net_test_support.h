// Helpers of the network tests: the software log of a temporary executable
// folder, fakes for the system resolver and ping, and the service's encoding
// of a channel array.
#pragma once

#include "net/channel_resolver.h"
#include "tests/support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace marvix::test {

// Points the executable folder at a temporary one with a "log" folder, so
// the software log can be read back; restores the real one afterwards.
class SoftwareLog {
public:
    SoftwareLog();
    ~SoftwareLog();
    // The messages written so far, in order (UTF-8, without the time lines).
    std::vector<std::string> messages() const;
    const TempDir& folder() const { return m_dir; }

private:
    TempDir m_dir;
};

// Starts `args` (the tool and its arguments) with its standard error in the
// file `journal` (what the system's journal would keep), and waits up to 5 s
// for `socket` to appear. The process id, or -1 when it could not start.
pid_t spawnWithJournal(std::vector<std::string> args, const std::string& journal,
                       const std::string& socket);

inline constexpr char kTestKey[] = "0123456789abcdef0123456789abcdef";

std::string base64(const std::string& bytes);
// The "data" text the service sends for `channelsJson` with kTestKey.
std::string encodeChannels(const std::string& channelsJson, const std::string& key = kTestKey);
// A whole successful channel-list reply.
std::string channelListReply(const std::string& channelsJson);

// A file of tests/net/fixtures: inputs that once broke the client.
std::string fixture(const std::string& name);
// The channel lists of channel-list-deep-nesting.bin: the file as found, and
// its text after the first byte. That byte (01) stops the JSON reader at
// once; the rest, 1001 nested arrays, is what made the reader throw.
std::vector<std::string> deeplyNestedChannelLists();

// Whether this process may open an ICMP echo socket (raw or datagram).
bool echoSocketsAvailable();

// The system resolver: names not listed fail; a blocked name answers only
// once release() is called.
class FakeLookup : public NameLookup {
public:
    std::map<std::string, std::string> addresses;
    std::map<std::string, bool> blocked;

    std::string firstIPv4(const std::string& domain) override;
    void release();

private:
    std::mutex m_lock;
    std::condition_variable m_released;
    bool m_open = false;
};

struct PingCall {
    std::string address;
    int count, pauseMs, timeoutMs;
};

// Ping: listed addresses answer with their stats, others never answer.
// With `gatherAtLeast` > 0 every call waits (up to 10 s) until that many
// calls are in progress at once, which only parallel callers achieve.
class FakePing : public EchoPing {
public:
    std::map<std::string, PingStats> answers;
    std::map<std::string, int> delayMs;
    int gatherAtLeast = 0;

    PingStats ping(const std::string& address, int count, int pauseMs, int timeoutMs) override;
    std::vector<PingCall> calls() const;
    int mostAtOnce() const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<PingCall> m_calls;
    int m_inFlight = 0;
    int m_mostAtOnce = 0;
};

} // namespace marvix::test
