#include "net/channel_resolver.h"

#include "net/channel_list.h"

#include "common/logging.h"
#include "common/service_settings.h"
#include "mailbox/messages.h"
#include "net/hosts_file.h"
#include "net/hosts_service.h"
#include "net/http_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>

namespace marvix {

namespace {

// Lookup: 4 echoes 200 ms apart; alternatives: 2 echoes each.
constexpr int kLookupPingCount = 4;
constexpr int kAlternativePingCount = 2;
constexpr int kPingPauseMs = 200;
constexpr int kPingTimeoutMs = 2000;

class SystemNameLookup : public NameLookup {
public:
    std::string firstIPv4(const std::string& domain) override {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        if (getaddrinfo(domain.c_str(), nullptr, &hints, &result) != 0 || !result)
            return {};
        std::string address;
        for (addrinfo* a = result; a; a = a->ai_next) {
            if (a->ai_family != AF_INET || !a->ai_addr)
                continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
                address = text;
            break;
        }
        freeaddrinfo(result);
        return address;
    }
};

class IcmpEchoPing : public EchoPing {
public:
    PingStats ping(const std::string& address, int count, int pauseMs, int timeoutMs) override {
        PingStats stats;
        Ping(address, count, pauseMs, timeoutMs, &stats);
        return stats;
    }
};

// Shared by a probe and its lookup thread, which may outlive the probe.
struct LookupState {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    LookupOutcome outcome = LookupOutcome::Fine;

    void finish(LookupOutcome result) {
        {
            std::lock_guard<std::mutex> guard(lock);
            finished = true;
            outcome = result;
        }
        done.notify_all();
    }
};

// The alternatives of one probe, shared with their ping threads, which may
// outlive the probe when the run's time limit comes first.
struct PingRound {
    std::mutex lock;
    std::condition_variable done;
    std::vector<PingStats> results;
    std::vector<size_t> finished; // indexes, in the order the pings ended

    explicit PingRound(size_t count) : results(count) {}

    void finish(size_t index, PingStats stats) {
        {
            std::lock_guard<std::mutex> guard(lock);
            results[index] = stats;
            finished.push_back(index);
        }
        done.notify_all();
    }
};

// Runs `work` on a new thread; when no thread can be had, on this one.
template <typename Work> std::thread startOrRun(Work work) {
    try {
        return std::thread(work);
    } catch (const std::system_error&) {
        work();
        return {};
    }
}

std::atomic<ChannelResolver*> g_instance{nullptr};

} // namespace

std::shared_ptr<NameLookup> makeSystemNameLookup() {
    return std::make_shared<SystemNameLookup>();
}

std::shared_ptr<EchoPing> makeIcmpEchoPing() {
    return std::make_shared<IcmpEchoPing>();
}

ResolverSetup ResolverSetup::fromSettings() {
    const ServiceSettings settings = loadServiceSettings();
    ResolverSetup setup;
    setup.serviceUrl = settings.channelService;
    setup.channelKey = settings.channelKey;
    setup.hostsPath = hostsFilePath();
    setup.lookup = makeSystemNameLookup();
    setup.ping = makeIcmpEchoPing();
    setup.flushDnsCache = [] { return marvix::flushDnsCache(); };
    return setup;
}

ChannelProbe::ChannelProbe(const Channel& channel, ChannelResolver& owner,
                           std::optional<Clock::time_point> deadline)
    : m_domain(channel.domain), m_addresses(channel.addresses), m_owner(owner),
      m_deadline(deadline) {}

void ChannelProbe::offer(const std::string& address, int replies, int total) {
    if (replies <= 0)
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    if (replies > m_bestReplies) {
        m_bestAddress = address;
        m_bestReplies = replies;
        m_bestTotal = total;
    } else if (replies == m_bestReplies && total > 0 && total < m_bestTotal) {
        m_bestAddress = address;
        m_bestTotal = total;
    }
}

std::string ChannelProbe::bestAddress() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bestAddress;
}

int ChannelProbe::bestReplies() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bestReplies;
}

int ChannelProbe::bestTotal() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bestTotal;
}

ChannelResolver::ChannelResolver(ResolverSetup setup) : m_setup(std::move(setup)) {}

ChannelResolver& ChannelResolver::instance() {
    // Never destroyed: a lookup thread may still run when the process ends.
    static ChannelResolver* resolver = [] {
        auto* made = new ChannelResolver(ResolverSetup::fromSettings());
        g_instance = made;
        return made;
    }();
    return *resolver;
}

bool ChannelResolver::fetchChannelList(std::string& data) {
    data.clear();
    const std::string body = HttpGetText(channelListUrl(m_setup.serviceUrl));
    if (body.empty()) {
        writeSoftwareLog(u"respone is null 1");
        return false;
    }
    return readChannelListReply(body, data);
}

bool ChannelResolver::parseChannels(const std::string& text) {
    ChannelList list = decodeChannelList(text);
    std::lock_guard<std::mutex> guard(m_lock);
    m_channels = std::move(list.channels);
    m_managedDomains.insert(m_managedDomains.end(), list.domains.begin(), list.domains.end());
    return list.parsed && !m_channels.empty();
}

void ChannelResolver::probeChannel(ChannelProbe& probe) {
    using Clock = ChannelProbe::Clock;
    const Clock::time_point deadline =
        probe.deadline() ? *probe.deadline() : Clock::now() + m_setup.runLimit;
    ProbeReport report;
    report.domain = probe.domain();
    auto undecided = [&] {
        report.decided = false;
        publish(probe, std::move(report));
    };

    // The lookup thread owns copies of everything it touches: when it
    // outlives the wait below, the probe is gone by the time it ends.
    auto state = std::make_shared<LookupState>();
    {
        auto lookup = m_setup.lookup;
        auto ping = m_setup.ping;
        std::string domain = probe.domain();
        const auto pin = m_setup.currentPins.find(domain);
        std::string pinned = pin == m_setup.currentPins.end() ? std::string() : pin->second;
        std::thread worker = startOrRun([state, lookup, ping, domain, pinned] {
            LookupOutcome outcome = LookupOutcome::Fine;
            try {
                const std::string address = lookup ? lookup->firstIPv4(domain) : std::string();
                if (!address.empty() && address == pinned) {
                    outcome = LookupOutcome::OwnPin;
                } else if (!address.empty() && ping) {
                    const PingStats stats =
                        ping->ping(address, kLookupPingCount, kPingPauseMs, kPingTimeoutMs);
                    outcome = stats.replies > 0 ? LookupOutcome::Fine : LookupOutcome::Unreachable;
                }
            } catch (...) {
                outcome = LookupOutcome::Fine;
            }
            state->finish(outcome);
        });
        if (worker.joinable())
            worker.detach();
    }
    {
        const Clock::time_point lookupUntil = std::min(Clock::now() + m_setup.lookupWait, deadline);
        std::unique_lock<std::mutex> guard(state->lock);
        if (state->done.wait_until(guard, lookupUntil, [&] { return state->finished; })) {
            report.lookup = state->outcome;
        } else if (Clock::now() < deadline) {
            report.lookup = LookupOutcome::TimedOut;
        } else {
            guard.unlock();
            undecided();
            return;
        }
    }

    if (report.lookup != LookupOutcome::Fine && m_setup.ping) {
        // Like the lookup thread, each ping thread owns what it uses: the
        // probe stops waiting for it at the run's deadline.
        const std::vector<std::string>& addresses = probe.addresses();
        auto round = std::make_shared<PingRound>(addresses.size());
        for (size_t i = 0; i < addresses.size(); ++i) {
            std::thread t = startOrRun([round, ping = m_setup.ping, address = addresses[i], i] {
                PingStats stats;
                try {
                    stats =
                        ping->ping(address, kAlternativePingCount, kPingPauseMs, kPingTimeoutMs);
                } catch (...) {
                    stats = PingStats{};
                }
                round->finish(i, stats);
            });
            if (t.joinable())
                t.detach();
        }
        std::unique_lock<std::mutex> guard(round->lock);
        if (!round->done.wait_until(guard, deadline,
                                    [&] { return round->finished.size() == addresses.size(); })) {
            guard.unlock();
            undecided();
            return;
        }
        // Offered in the order the pings ended: with as many replies and the
        // same time, the first to end stays chosen.
        for (size_t i : round->finished)
            if (round->results[i].replies > 0)
                probe.offer(addresses[i], round->results[i].replies, round->results[i].total);
        for (size_t i = 0; i < addresses.size(); ++i)
            report.alternatives.emplace_back(addresses[i], round->results[i]);
    }
    report.chosen = probe.bestAddress();
    publish(probe, std::move(report));
}

void ChannelResolver::publish(const ChannelProbe& probe, ProbeReport report) {
    const std::string best = report.chosen;
    std::lock_guard<std::mutex> guard(m_lock);
    if (report.decided && !best.empty() && !probe.domain().empty()) {
        m_managedDomains.push_back(probe.domain());
        m_hostsLines.push_back(pinnedHostsLine(best, probe.domain()));
    }
    m_reports.push_back(std::move(report));
}

RunOutcome ChannelResolver::run(HostLink& host) {
    // The limit counts from here: the fetch of the list is part of it.
    const ChannelProbe::Clock::time_point deadline = ChannelProbe::Clock::now() + m_setup.runLimit;
    const ChannelKeyStatus keyStatus = checkChannelKey(m_setup.channelKey);
    if (keyStatus == ChannelKeyStatus::Missing) {
        writeSoftwareLog(u"channel key is not set");
        return RunOutcome::NoKey;
    }
    if (keyStatus == ChannelKeyStatus::Invalid) {
        writeSoftwareLog(u"channel key is not 32 hexadecimal digits");
        return RunOutcome::NoKey;
    }

    std::string data;
    if (!fetchChannelList(data) || data.empty())
        return RunOutcome::NoChannelList;
    std::string text = decodeBase64(data);
    decipher(text, *m_setup.channelKey);
    if (!parseChannels(text))
        return RunOutcome::NoChannels;

    std::vector<Channel> channels;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_managedDomains.clear();
        channels = m_channels;
    }
    std::vector<std::unique_ptr<ChannelProbe>> probes;
    std::vector<std::thread> threads;
    for (const Channel& channel : channels) {
        probes.push_back(std::make_unique<ChannelProbe>(channel, *this, deadline));
        ChannelProbe* probe = probes.back().get();
        std::thread t = startOrRun([this, probe] { probeChannel(*probe); });
        if (t.joinable())
            threads.push_back(std::move(t));
    }
    // Each probe returns by the deadline at the latest.
    for (std::thread& t : threads)
        t.join();

    std::vector<std::string> domains, lines, undecided;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        domains = m_managedDomains;
        lines = m_hostsLines;
        for (const ProbeReport& report : m_reports)
            if (!report.decided)
                undecided.push_back(report.domain);
    }
    if (!undecided.empty())
        writeSoftwareLogUtf8("domain resolution: time limit reached, " +
                             std::to_string(undecided.size()) + " domain(s) left as they were");
    if (domains.empty() && m_setup.replaces == PinReplacement::RunDomains)
        return RunOutcome::NothingPinned;

    RunOutcome outcome = RunOutcome::HostsNotWritten;
    HostsResult written = HostsResult::OpenFailed;
    {
        std::lock_guard<std::mutex> guard(m_hostsFileLock);
        if (m_closed)
            return RunOutcome::Closed;
        // One rewrite: the lines this run replaces go in the same step as
        // the new ones come, so a domain is never without its pin between.
        written = m_setup.replaces == PinReplacement::AllDecided
                      ? replacePinnedLines(m_setup.hostsPath, lines, undecided)
                      : rewriteHostsFile(m_setup.hostsPath, domains, lines);
        if (written == HostsResult::Written) {
            outcome = RunOutcome::HostsWritten;
            if (m_setup.flushDnsCache)
                m_setup.flushDnsCache();
        }
    }
    // A run that pinned nothing has at most taken out lines of an earlier
    // one: the page stays as it is. One that could not change the hosts
    // file (a missing one) says so all the same: the shop's file is not in
    // order.
    if (domains.empty())
        return written == HostsResult::Written || written == HostsResult::Unchanged
                   ? RunOutcome::NothingPinned
                   : RunOutcome::HostsNotWritten;
    host.post(WM_COMMAND, CMD_GO_HOME, 0);
    return outcome;
}

void ChannelResolver::cleanUp() {
    std::lock_guard<std::mutex> guard(m_hostsFileLock);
    m_closed = true;
    std::vector<std::string> domains = managedDomains();
    if (domains.empty())
        return;
    if (rewriteHostsFile(m_setup.hostsPath, domains, {}) == HostsResult::Written &&
        m_setup.flushDnsCache)
        m_setup.flushDnsCache();
}

std::vector<Channel> ChannelResolver::channels() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_channels;
}

std::vector<std::string> ChannelResolver::managedDomains() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_managedDomains;
}

std::vector<std::string> ChannelResolver::hostsLines() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_hostsLines;
}

std::vector<ProbeReport> ChannelResolver::reports() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_reports;
}

namespace {

// A run of the hosts service takes about 15 seconds at most (the list's
// time limit, the lookup wait, two rounds of pings) and ends within its 30 s
// limit whatever the network does; its answer is waited for well beyond that.
constexpr std::chrono::seconds kHostsServiceWait{60};

// The installed client: the hosts service does the run, and the page goes
// home when the run pinned a domain, as after a run of our own.
ResolutionStart askServiceToResolve(HostLink& host, const std::string& socket) {
    try {
        std::thread([&host, socket] {
            const std::optional<RunOutcome> outcome = askHostsService(socket, kHostsServiceWait);
            if (!outcome) {
                writeSoftwareLogUtf8("hosts service " + socket +
                                     " did not answer: domains not pinned");
                return;
            }
            if (*outcome == RunOutcome::HostsWritten || *outcome == RunOutcome::HostsNotWritten)
                host.post(WM_COMMAND, CMD_GO_HOME, 0);
            if (*outcome != RunOutcome::HostsWritten && *outcome != RunOutcome::NothingPinned)
                writeSoftwareLogUtf8(std::string("hosts service: ") + runOutcomeWord(*outcome));
        }).detach();
    } catch (const std::system_error&) {
        writeSoftwareLog(u"domain resolution thread not started");
        return ResolutionStart::ThreadFailed;
    }
    return ResolutionStart::AskedService;
}

} // namespace

ResolutionStart startChannelResolution(HostLink& host) {
    if (const std::string socket = hostsServiceSocket(); !socket.empty())
        return askServiceToResolve(host, socket);
    ChannelResolver& resolver = ChannelResolver::instance();
    switch (checkChannelKey(resolver.setup().channelKey)) {
    case ChannelKeyStatus::Missing:
        writeSoftwareLog(u"channel key is not set");
        return ResolutionStart::MissingKey;
    case ChannelKeyStatus::Invalid:
        writeSoftwareLog(u"channel key is not 32 hexadecimal digits");
        return ResolutionStart::InvalidKey;
    case ChannelKeyStatus::Usable:
        break;
    }
    // A user who may not write the hosts file (the counter's ordinary user,
    // without a hosts service) would only ping for nothing and reload the
    // page; one calm line says why nothing is pinned.
    if (!hostsFileWritable(resolver.setup().hostsPath)) {
        writeSoftwareLogUtf8("domain pinning off: " + resolver.setup().hostsPath +
                             " is not writable for this user and no hosts service is set");
        return ResolutionStart::HostsNotWritable;
    }
    try {
        // The process never waits for this thread: at exit the clean-up
        // keeps it from writing, and the process's end stops it.
        std::thread([&resolver, &host] {
            try {
                resolver.run(host);
            } catch (...) {
                writeSoftwareLog(u"domain resolution stopped by an error");
            }
        }).detach();
    } catch (const std::system_error&) {
        writeSoftwareLog(u"domain resolution thread not started");
        return ResolutionStart::ThreadFailed;
    }
    return ResolutionStart::Started;
}

void cleanUpChannelHosts() {
    if (ChannelResolver* resolver = g_instance.load())
        resolver->cleanUp();
}

std::vector<std::string> knownChannelDomains() {
    std::vector<std::string> domains;
    if (ChannelResolver* resolver = g_instance.load())
        domains = resolver->managedDomains();
    for (const auto& [domain, address] : pinnedAddresses(hostsFilePath()))
        if (std::find(domains.begin(), domains.end(), domain) == domains.end())
            domains.push_back(domain);
    return domains;
}

} // namespace marvix
