// Channel and domain resolution: at start-up the service's domains and their
// alternative server addresses are fetched from the channel-list service;
// every domain whose ordinary lookup is too slow, or gives an address that
// does not answer ping, is pinned to the best answering alternative with a
// line in the hosts file. Afterwards the host window is told to reload the
// start page (CMD_GO_HOME). At exit the lines are removed again.
//
// Threads: the resolution thread runs ChannelResolver::run; it starts one
// probe thread per channel, each probe a lookup thread and one ping thread
// per alternative. A run has a time limit (ResolverSetup::runLimit): the
// probe threads stop waiting then, and the lookup and ping threads, which
// own copies of what they use, are left to end on their own. The shell calls
// startChannelResolution once at start-up and cleanUpChannelHosts once at
// exit, from its main thread.
#pragma once

#include "mailbox/host_link.h"
#include "net/channel_list.h"
#include "net/ping.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marvix {

// The system resolver. Called on a lookup thread; may block for long.
class NameLookup {
public:
    virtual ~NameLookup() = default;
    // The first IPv4 address of `domain`, dotted; empty when the lookup
    // fails or gives no IPv4 address.
    virtual std::string firstIPv4(const std::string& domain) = 0;
};
std::shared_ptr<NameLookup> makeSystemNameLookup();

// ICMP echo as Ping does it. Called on lookup and ping threads, in parallel.
class EchoPing {
public:
    virtual ~EchoPing() = default;
    virtual PingStats ping(const std::string& address, int count, int pauseMs, int timeoutMs) = 0;
};
std::shared_ptr<EchoPing> makeIcmpEchoPing();

// Which pinned lines the rewrite at the end of a run replaces.
enum class PinReplacement {
    // Those of the domains the run pins (the client's own run: its lines
    // go again at exit).
    RunDomains,
    // Every pinned line of the file, except those of domains whose probe had
    // not ended within the run's time limit (the hosts service: its lines
    // stay between runs, and a domain the list no longer names loses its).
    AllDecided,
};

// Everything a resolver works with.
struct ResolverSetup {
    std::string serviceUrl;                // base address of the channel-list service
    std::optional<std::string> channelKey; // the key shared with the service
    std::string hostsPath;
    std::shared_ptr<NameLookup> lookup;
    std::shared_ptr<EchoPing> ping;
    std::function<bool()> flushDnsCache;
    // How long a probe waits for the lookup before trying the alternatives.
    std::chrono::milliseconds lookupWait{4000};
    // The longest a run takes from its start to the hosts rewrite, whatever
    // the network does: the run then ends with the domains decided so far.
    // An ordinary run takes about 15 seconds at most.
    std::chrono::milliseconds runLimit{30000};
    // The address the hosts file pins each domain to as the run starts (the
    // hosts service's run, which keeps those lines until it has decided).
    // The system resolver answers with the pin while it is there, which says
    // nothing about the domain's own resolution: such a domain is judged by
    // its alternatives.
    std::map<std::string, std::string> currentPins;
    PinReplacement replaces = PinReplacement::RunDomains;

    // service.ini ([Service] channelService and channelKey, [Network]
    // hostsFile), the system resolver, ICMP and resolvectl.
    static ResolverSetup fromSettings();
};

enum class LookupOutcome {
    Fine,        // failed, or the address answers: the domain is left alone
    Unreachable, // the address does not answer
    TimedOut,    // slower than ResolverSetup::lookupWait
    OwnPin,      // gave the address the hosts file pins the domain to
};

// What one channel's probe found (for the tool and the tests).
struct ProbeReport {
    std::string domain;
    LookupOutcome lookup = LookupOutcome::Fine;
    std::vector<std::pair<std::string, PingStats>> alternatives; // those pinged
    std::string chosen;                                          // empty: none
    // False when the run's time limit came before the probe ended: nothing
    // was chosen, and the domain keeps the line it had.
    bool decided = true;
};

enum class RunOutcome {
    NoKey,           // no usable channel key: nothing fetched
    NoChannelList,   // fetch failed, or "data" empty
    NoChannels,      // the list decoded to no channel
    NothingPinned,   // every domain resolved fine or nothing answered
    HostsWritten,    // lines written, CMD_GO_HOME posted
    HostsNotWritten, // the hosts file could not be changed; CMD_GO_HOME posted
    Closed,          // the exit clean-up ran meanwhile; hosts file left alone
};

class ChannelResolver;

// The work of one channel during a run. Ping threads offer answering
// addresses; the best one is kept under the probe's lock.
class ChannelProbe {
public:
    using Clock = std::chrono::steady_clock;

    // `deadline`: the end of the run's time limit; none: the owner's
    // runLimit from the start of probeChannel.
    ChannelProbe(const Channel& channel, ChannelResolver& owner,
                 std::optional<Clock::time_point> deadline = std::nullopt);

    // The selection: more replies win; with as many replies a smaller total
    // time (above 0) wins; otherwise the earlier offer stays. Thread-safe.
    void offer(const std::string& address, int replies, int total);

    std::string bestAddress() const;
    int bestReplies() const;
    int bestTotal() const;
    const std::string& domain() const { return m_domain; }
    const std::vector<std::string>& addresses() const { return m_addresses; }
    ChannelResolver& owner() const { return m_owner; }
    std::optional<Clock::time_point> deadline() const { return m_deadline; }

private:
    int m_bestTotal = 0;
    int m_bestReplies = 0;
    std::string m_bestAddress;
    const std::string m_domain;
    const std::vector<std::string> m_addresses;
    mutable std::mutex m_lock;
    ChannelResolver& m_owner;
    const std::optional<Clock::time_point> m_deadline;
};

class ChannelResolver {
public:
    explicit ChannelResolver(ResolverSetup setup);
    ChannelResolver(const ChannelResolver&) = delete;
    ChannelResolver& operator=(const ChannelResolver&) = delete;

    // The process's resolver, made from the settings on first use and kept
    // until the process ends.
    static ChannelResolver& instance();

    // One resolution run; blocks until every probe ended or the run's time
    // limit passed (the resolution thread's body). Posts WM_COMMAND /
    // CMD_GO_HOME to `host` when it pinned a domain.
    RunOutcome run(HostLink& host);

    // The exit clean-up: removes the lines of the managed domains from the
    // hosts file, and keeps a run still going from writing after it.
    void cleanUp();

    // The steps of a run, open for tests and the tool.
    // Fetches and checks the list; true with a non-empty "data" text.
    bool fetchChannelList(std::string& data);
    // Replaces the channels; records the domains; true when any channel.
    bool parseChannels(const std::string& text);
    // The body of a probe thread. Returns by the probe's deadline at the
    // latest, with a report that says whether it decided.
    void probeChannel(ChannelProbe& probe);

    std::vector<Channel> channels() const;
    std::vector<std::string> managedDomains() const;
    std::vector<std::string> hostsLines() const;
    std::vector<ProbeReport> reports() const;
    const ResolverSetup& setup() const { return m_setup; }

private:
    friend class ChannelProbe;
    void publish(const ChannelProbe& probe, ProbeReport report);

    const ResolverSetup m_setup;
    std::vector<Channel> m_channels;
    std::vector<std::string> m_managedDomains;
    std::vector<std::string> m_hostsLines;
    std::vector<ProbeReport> m_reports;
    mutable std::mutex m_lock; // the four lists above

    // Serialises the run's hosts update and the exit clean-up.
    std::mutex m_hostsFileLock;
    bool m_closed = false;
};

enum class ResolutionStart {
    Started,          // the resolution thread runs
    MissingKey,       // no channel key: nothing started
    InvalidKey,       // a key that is not 32 hexadecimal digits: nothing started
    ThreadFailed,     // no thread could be had
    AskedService,     // a thread asks the hosts service (hosts_service.h)
    HostsNotWritable, // the hosts file is not ours to write: nothing started
};

// Start-up: with a hosts service set ([Network] hostsService), a thread asks
// it for a run and posts CMD_GO_HOME to `host` when the answer says a domain
// was pinned; the service keeps the lines. Otherwise starts the resolution
// thread of ChannelResolver::instance(), which reports to `host` (it must
// live until the process ends). Without a usable channel key, or when this
// user may not write the hosts file, nothing starts and one line of the log
// says why (never the key).
ResolutionStart startChannelResolution(HostLink& host);

// Exit: ChannelResolver::instance().cleanUp(), when a resolver was made.
void cleanUpChannelHosts();

// The service's domains this process knows of: those of the channel list a
// resolver of this process read, and those pinned in the hosts file (by this
// process or by the hosts service). Any thread.
std::vector<std::string> knownChannelDomains();

} // namespace marvix
