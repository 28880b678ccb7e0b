#include "net/channel_resolver.h"

#include "common/logging.h"
#include "common/service_settings.h"
#include "mailbox/messages.h"
#include "net/hosts_file.h"
#include "net/http_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <json/json.h>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>

namespace marvix {

namespace {

constexpr char kChannelListPath[] = "/home/index/getAllChannelByAppId?app=6";
constexpr size_t kKeyLength = 32;

// Lookup: 4 echoes 200 ms apart; alternatives: 2 echoes each.
constexpr int kLookupPingCount = 4;
constexpr int kAlternativePingCount = 2;
constexpr int kPingPauseMs = 200;
constexpr int kPingTimeoutMs = 2000;

bool isBase64Space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The reader reports most faults by its result but throws for some, such as
// nesting deeper than its limit (1000): both texts come from outside.
bool parseJson(const std::string& text, Json::Value& root) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    std::string errors;
    try {
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        root = Json::Value();
        return false;
    }
}

// A member of `object`, or null when `object` is not an object or lacks it.
const Json::Value& member(const Json::Value& object, const char* name) {
    static const Json::Value null;
    if (!object.isObject())
        return null;
    const Json::Value* found = object.find(name, name + strlen(name));
    return found ? *found : null;
}

std::string trimSpaces(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// At least 7 characters, digits at both ends, digits and dots between.
bool looksLikeAddress(const std::string& address) {
    if (address.size() < 7 || !isDigit(address.front()) || !isDigit(address.back()))
        return false;
    for (char c : address)
        if (!isDigit(c) && c != '.')
            return false;
    return true;
}

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The domain ends up in a line of the hosts file and decides which of our
// lines the clean-up removes: only a real host name is taken. Letters,
// digits, hyphens and dots; labels of 1 to 63 characters that neither start
// nor end with a hyphen; at least two labels and a letter somewhere, so that
// neither "localhost" nor "1" nor an address passes.
bool isHostName(const std::string& domain) {
    if (domain.empty() || domain.size() > 253)
        return false;
    bool letter = false, dot = false;
    size_t labelStart = 0;
    for (size_t i = 0; i <= domain.size(); ++i) {
        const char c = i < domain.size() ? domain[i] : '.';
        if (c == '.') {
            const size_t length = i - labelStart;
            if (length == 0 || length > 63 || domain[labelStart] == '-' || domain[i - 1] == '-')
                return false;
            dot = dot || i < domain.size();
            labelStart = i + 1;
        } else if (isLetter(c)) {
            letter = true;
        } else if (!isDigit(c) && c != '-') {
            return false;
        }
    }
    return letter && dot;
}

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

ChannelKeyStatus checkChannelKey(const std::optional<std::string>& key) {
    if (!key || key->empty())
        return ChannelKeyStatus::Missing;
    if (key->size() != kKeyLength)
        return ChannelKeyStatus::Invalid;
    for (char c : *key)
        if (!isDigit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return ChannelKeyStatus::Invalid;
    return ChannelKeyStatus::Usable;
}

std::string channelListUrl(const std::string& serviceUrl) {
    std::string base = serviceUrl;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + kChannelListPath;
}

std::string decodeBase64(std::string_view text) {
    size_t end = text.size();
    bool metPad = false;
    while (end > 2) {
        const char c = text[end - 1];
        if (c == '=')
            metPad = true;
        else if (!isBase64Space(c) || metPad)
            break;
        --end;
    }

    std::string bytes;
    bytes.reserve(end / 4 * 3 + 2);
    uint32_t group = 0;
    int filled = 0;
    for (size_t i = 0; i < end; ++i) {
        const char c = text[i];
        if (isBase64Space(c))
            continue;
        const int value = base64Value(c);
        if (value < 0) {
            writeSoftwareLog(u"server encode fail");
            return {};
        }
        group = (group << 6) | static_cast<uint32_t>(value);
        if (++filled == 4) {
            bytes += static_cast<char>((group >> 16) & 0xFF);
            bytes += static_cast<char>((group >> 8) & 0xFF);
            bytes += static_cast<char>(group & 0xFF);
            group = 0;
            filled = 0;
        }
    }
    if (filled == 2) {
        bytes += static_cast<char>((group >> 4) & 0xFF);
    } else if (filled == 3) {
        bytes += static_cast<char>((group >> 10) & 0xFF);
        bytes += static_cast<char>((group >> 2) & 0xFF);
    }
    return bytes;
}

void decipher(std::string& bytes, const std::string& key) {
    if (key.empty())
        return;
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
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
    Json::Value root;
    if (!parseJson(body, root)) {
        writeSoftwareLog(u"json data parse exception 1");
        return false;
    }
    // A member of an unexpected type counts as missing: the reply comes from
    // outside and must never end the program.
    const Json::Value& code = member(root, "code");
    if (code.isNull() || !code.isConvertibleTo(Json::intValue)) {
        writeSoftwareLog(u"code is null 1");
        return false;
    }
    if (code.asInt() != 100) {
        writeSoftwareLog(u"request exception 1");
        return false;
    }
    const Json::Value& text = member(root, "data");
    if (text.isNull() || !text.isString()) {
        writeSoftwareLog(u"data is null 1");
        return false;
    }
    data = text.asString();
    return true;
}

bool ChannelResolver::parseChannels(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_channels.clear();
    Json::Value root;
    if (!parseJson(text, root)) {
        writeSoftwareLog(u"json data parse exception 11");
        return false;
    }
    if (!root.isArray())
        return false;
    for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
        const Json::Value& element = root[i];
        const Json::Value& domainValue = member(element, "domain");
        if (!domainValue.isString())
            continue;
        const std::string domain = trimSpaces(domainValue.asString());
        if (domain.empty())
            continue;
        if (!isHostName(domain)) {
            writeSoftwareLog(u"channel domain rejected");
            continue;
        }
        const Json::Value& ipValue = member(element, "ip");
        const std::string address = ipValue.isString() ? trimSpaces(ipValue.asString()) : "";

        auto known = std::find_if(m_channels.begin(), m_channels.end(),
                                  [&](const Channel& c) { return c.domain == domain; });
        if (known != m_channels.end()) {
            if (!address.empty())
                known->addresses.push_back(address);
            continue;
        }
        m_managedDomains.push_back(domain);
        if (looksLikeAddress(address))
            m_channels.push_back(Channel{domain, {address}});
    }
    return !m_channels.empty();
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

ResolutionStart startChannelResolution(HostLink& host) {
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

} // namespace marvix
