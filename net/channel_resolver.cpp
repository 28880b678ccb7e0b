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
#include <fstream>
#include <iterator>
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

ChannelProbe::ChannelProbe(const Channel& channel, ChannelResolver& owner)
    : m_domain(channel.domain), m_addresses(channel.addresses), m_owner(owner) {}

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
    ProbeReport report;
    report.domain = probe.domain();

    // The lookup thread owns copies of everything it touches: when it
    // outlives the wait below, the probe is gone by the time it ends.
    auto state = std::make_shared<LookupState>();
    {
        auto lookup = m_setup.lookup;
        auto ping = m_setup.ping;
        std::string domain = probe.domain();
        std::thread worker = startOrRun([state, lookup, ping, domain] {
            LookupOutcome outcome = LookupOutcome::Fine;
            try {
                const std::string address = lookup ? lookup->firstIPv4(domain) : std::string();
                if (!address.empty() && ping) {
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
        std::unique_lock<std::mutex> guard(state->lock);
        if (!state->done.wait_for(guard, m_setup.lookupWait, [&] { return state->finished; }))
            report.lookup = LookupOutcome::TimedOut;
        else
            report.lookup = state->outcome;
    }

    if (report.lookup != LookupOutcome::Fine && m_setup.ping) {
        const std::vector<std::string>& addresses = probe.addresses();
        std::vector<PingStats> results(addresses.size());
        std::vector<std::thread> pings;
        for (size_t i = 0; i < addresses.size(); ++i) {
            auto work = [&, i] {
                try {
                    results[i] = m_setup.ping->ping(addresses[i], kAlternativePingCount,
                                                    kPingPauseMs, kPingTimeoutMs);
                } catch (...) {
                    results[i] = PingStats{};
                }
                if (results[i].replies > 0)
                    probe.offer(addresses[i], results[i].replies, results[i].total);
            };
            std::thread t = startOrRun(work);
            if (t.joinable())
                pings.push_back(std::move(t));
        }
        for (std::thread& t : pings)
            t.join();
        for (size_t i = 0; i < addresses.size(); ++i)
            report.alternatives.emplace_back(addresses[i], results[i]);
    }
    report.chosen = probe.bestAddress();
    publish(probe, std::move(report));
}

void ChannelResolver::publish(const ChannelProbe& probe, ProbeReport report) {
    const std::string best = report.chosen;
    std::lock_guard<std::mutex> guard(m_lock);
    if (!best.empty() && !probe.domain().empty()) {
        m_managedDomains.push_back(probe.domain());
        m_hostsLines.push_back(pinnedHostsLine(best, probe.domain()));
    }
    m_reports.push_back(std::move(report));
}

RunOutcome ChannelResolver::run(HostLink& host) {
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
        probes.push_back(std::make_unique<ChannelProbe>(channel, *this));
        ChannelProbe* probe = probes.back().get();
        std::thread t = startOrRun([this, probe] { probeChannel(*probe); });
        if (t.joinable())
            threads.push_back(std::move(t));
    }
    for (std::thread& t : threads)
        t.join();

    std::vector<std::string> domains, lines;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        domains = m_managedDomains;
        lines = m_hostsLines;
    }
    if (domains.empty())
        return RunOutcome::NothingPinned;

    RunOutcome outcome = RunOutcome::HostsNotWritten;
    {
        std::lock_guard<std::mutex> guard(m_hostsFileLock);
        if (m_closed)
            return RunOutcome::Closed;
        const HostsResult written = rewriteHostsFile(m_setup.hostsPath, domains, lines);
        if (written == HostsResult::Written) {
            outcome = RunOutcome::HostsWritten;
            if (m_setup.flushDnsCache)
                m_setup.flushDnsCache();
        }
    }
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

// A run of the hosts service takes at most about 15 seconds (the list's
// time limit, the lookup wait, two rounds of pings); its answer is waited for
// well beyond that.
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
    std::ifstream file(hostsFilePath(), std::ios::binary);
    const std::string contents((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    if (file.good() || file.eof())
        for (std::string& domain : pinnedHostsDomains(contents))
            if (std::find(domains.begin(), domains.end(), domain) == domains.end())
                domains.push_back(std::move(domain));
    return domains;
}

} // namespace marvix
