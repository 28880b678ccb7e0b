/*
 * Drives the channel resolver from the fetched list to the lines it leaves in a hosts file, with a
 * loopback HTTP server and fakes standing in for name lookup and ping. The first tests take the
 * stages one by one: Base64, cipher, key check, list URL, parsing, then the choice of an address
 * by a single probe. The later ones call run() and compare its outcome, the log, the hosts file,
 * the count of DNS flushes and the messages posted to the host. A run parses the list, probes the
 * channels in parallel, writes marked lines for the chosen addresses and posts the go-home
 * command; cleanUp() takes those lines out again, using the managed domains the resolver
 * remembers.
 */
#include "mailbox/messages.h"
#include "net/channel_resolver.h"
#include "tests/net/net_test_support.h"
#include "tests/support/host_recorder.h"
#include "tests/support/http_server.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <json/json.h>
#include <thread>

namespace marvix {
namespace {

using namespace std::chrono_literals;
using test::channelListReply;
using test::encodeChannels;
using test::FakeLookup;
using test::FakePing;
using test::HostMessage;
using test::HostRecorder;
using test::HttpResponse;
using test::HttpServer;
using test::kTestKey;
using test::readFile;
using test::SoftwareLog;
using test::TempDir;
using test::writeFile;

// Expected from runs that have something to pin, whether or not the hosts file could be written.
// Tests compare the whole message list with it, so a second post would fail them as well.
const HostMessage kGoHome{WM_COMMAND, CMD_GO_HOME, 0, false};

// A resolver on fakes, a hosts file in a temporary folder and a channel-list
// server on the loopback whose reply each test sets.
struct Fixture {
    SoftwareLog log;
    TempDir dir;
    // Declared before the server, whose handler reads it on each request: members are destroyed in
    // reverse order, so the server goes first and cannot read a dead string.
    std::string reply;
    HttpServer server{[this](const test::HttpRequest&) {
        return HttpResponse{200, "application/json", reply};
    }};
    // Shared ownership, because a lookup or a ping may still be going on after the probe that
    // started it has been given up and its resolver destroyed.
    std::shared_ptr<FakeLookup> lookup = std::make_shared<FakeLookup>();
    std::shared_ptr<FakePing> ping = std::make_shared<FakePing>();
    std::atomic<int> flushes{0};
    HostRecorder host;

    Fixture() { writeFile(hostsPath(), "127.0.0.1 localhost\n"); }
    // Lets go of lookups a test has blocked, so that none stays stuck in the fake once the test is
    // over.
    ~Fixture() { lookup->release(); }
    std::string hostsPath() const { return dir.file("hosts"); }

    // The short default wait makes a blocked lookup time out quickly. Pins, replacement mode and
    // run limit keep the defaults of ResolverSetup unless a test sets them on the returned copy.
    ResolverSetup setup(std::chrono::milliseconds lookupWait = 300ms) {
        ResolverSetup s;
        s.serviceUrl = server.url("");
        s.channelKey = kTestKey;
        s.hostsPath = hostsPath();
        s.lookup = lookup;
        s.ping = ping;
        // The callback holds a pointer to the fixture, so the fixture has to outlive the resolver.
        // Tests declare it first, which makes it go last.
        s.flushDnsCache = [this] {
            ++flushes;
            return true;
        };
        s.lookupWait = lookupWait;
        return s;
    }
};

TEST(ChannelBase64, TrimmingAndDecoding) {
    SoftwareLog log;
    struct Case {
        std::string text;
        std::string bytes;
        bool valid;
    };
    // A character carries 6 bits, so a full group of four gives 3 bytes. A final group of three
    // has 18 bits, enough for 2 bytes, and a group of two has 12, enough for 1. A single one has 6
    // bits, less than a byte.
    const Case cases[] = {
        {"QUJD", "ABC", true},
        {"QUI=", "AB", true},
        {"QQ==", "A", true},
        {"QQ==\r\n", "A", true}, // white space before the padding, from the end
        {"QQ== \t", "A", true},
        {"QUI=\n=", "", false}, // white space met after a "=" stops the trim
        {"QQ= =", "", false},
        {"QU\nJD\r\nQQ", "ABCA", true}, // white space inside is skipped
        {"QUJDQUI", "ABCAB", true},     // final group of three
        {"QUJDQ", "ABC", true},         // a single leftover character yields nothing
        {"QU=D", "", false},            // "=" not at the end
        {"Q==", "", false},             // the trim never goes below index 2
        {"QUJ*", "", false},
        {"QUJ\xC3\xA9", "", false}, // non-ASCII
        {"", "", true},
    };
    size_t failures = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(decodeBase64(c.text), c.bytes) << test::hex(c.text);
        failures += c.valid ? 0 : 1;
    }
    // Invalid text and empty text both decode to an empty string; what tells them apart is the
    // log, which gets one line for each of the six invalid cases and none for the others.
    EXPECT_EQ(log.messages(), std::vector<std::string>(failures, "server encode fail"));
}

TEST(ChannelCipher, KeyRepeatsEvery32Bytes) {
    // Zero bytes come out as the key stream itself: the 32 characters of the key as they stand,
    // not the bytes their hex digits spell, then its first 8 again to fill 40. The second pass
    // gives the zeros back, so one function both enciphers and deciphers.
    std::string bytes(40, '\0');
    decipher(bytes, kTestKey);
    EXPECT_EQ(bytes, std::string(kTestKey) + std::string(kTestKey).substr(0, 8));
    decipher(bytes, kTestKey);
    EXPECT_EQ(bytes, std::string(40, '\0'));
}

TEST(ChannelKey, OnlyThirtyTwoHexDigitsAreUsable) {
    EXPECT_EQ(checkChannelKey(std::nullopt), ChannelKeyStatus::Missing);
    // An empty key counts as not set, not as malformed; the two statuses lead to different log
    // texts in a run.
    EXPECT_EQ(checkChannelKey(std::string()), ChannelKeyStatus::Missing);
    EXPECT_EQ(checkChannelKey(std::string(kTestKey)), ChannelKeyStatus::Usable);
    // The first bad key has the right digits but is 31 long; the second has the right length but
    // ends in a character that is not a hex digit.
    EXPECT_EQ(checkChannelKey(std::string(kTestKey).substr(1)), ChannelKeyStatus::Invalid);
    EXPECT_EQ(checkChannelKey(std::string(31, 'a') + "g"), ChannelKeyStatus::Invalid);
}

TEST(ChannelList, UrlFromTheServiceAddress) {
    // With or without a closing slash the service address gives the same URL, so no double slash
    // gets into the path.
    EXPECT_EQ(channelListUrl("https://c.example"),
              "https://c.example/home/index/getAllChannelByAppId?app=6");
    EXPECT_EQ(channelListUrl("https://c.example/"),
              "https://c.example/home/index/getAllChannelByAppId?app=6");
}

// Every way the list can fail ends the run with its log text, the hosts file
// untouched and nothing posted.
TEST(ChannelResolver, ListFailuresEndTheRun) {
    struct Case {
        const char* name;
        std::string reply;
        RunOutcome outcome;
        std::vector<std::string> logged;
    };
    // The outcome tells how far the run got: NoChannelList until a non-empty "data" text has been
    // taken from the reply, NoChannels once the text inside it was tried. The logged numbers
    // follow the same split, 1 for the reply and 11 for the channel array. Bad Base64 does not
    // stop at its own error: the empty result still goes to the JSON parser, hence two lines.
    const Case cases[] = {
        {"empty", "", RunOutcome::NoChannelList, {"respone is null 1"}},
        {"not JSON", "<html>", RunOutcome::NoChannelList, {"json data parse exception 1"}},
        {"no code", R"({"data":"x"})", RunOutcome::NoChannelList, {"code is null 1"}},
        {"null code", R"({"code":null,"data":"x"})", RunOutcome::NoChannelList, {"code is null 1"}},
        {"code as text",
         R"({"code":"100","data":"x"})",
         RunOutcome::NoChannelList,
         {"code is null 1"}},
        {"not an object", R"([100])", RunOutcome::NoChannelList, {"code is null 1"}},
        {"code not 100",
         R"({"code":101,"data":"x"})",
         RunOutcome::NoChannelList,
         {"request exception 1"}},
        {"no data", R"({"code":100})", RunOutcome::NoChannelList, {"data is null 1"}},
        {"data not text",
         R"({"code":100,"data":[1]})",
         RunOutcome::NoChannelList,
         {"data is null 1"}},
        {"empty data", R"({"code":100,"data":""})", RunOutcome::NoChannelList, {}},
        {"invalid Base64",
         R"({"code":100,"data":"W3si$ZG9t"})",
         RunOutcome::NoChannels,
         {"server encode fail", "json data parse exception 11"}},
        {"deciphered text not JSON",
         R"({"code":100,"data":")" + encodeChannels("[{\"domain\":") + "\"}",
         RunOutcome::NoChannels,
         {"json data parse exception 11"}},
        {"no channel", channelListReply("[]"), RunOutcome::NoChannels, {}},
        // The JSON reader throws past its nesting limit: the reply and the
        // channel array are both outside input.
        {"reply nested past the reader's limit",
         std::string(1200, '[') + std::string(1200, ']'),
         RunOutcome::NoChannelList,
         {"json data parse exception 1"}},
        {"channel array as found by the fuzzer",
         channelListReply(test::deeplyNestedChannelLists()[0]),
         RunOutcome::NoChannels,
         {"json data parse exception 11"}},
        {"channel array nested past the reader's limit",
         channelListReply(test::deeplyNestedChannelLists()[1]),
         RunOutcome::NoChannels,
         {"json data parse exception 11"}},
        {"comments allowed",
         "/* list */ {\"code\":101 // old\n,\"data\":\"x\"}",
         RunOutcome::NoChannelList,
         {"request exception 1"}},
    };
    for (const Case& c : cases) {
        // A new fixture per case, so that log lines, requests and flushes from one reply cannot
        // count towards the next.
        Fixture f;
        f.reply = c.reply;
        ChannelResolver resolver(f.setup());
        EXPECT_EQ(resolver.run(f.host), c.outcome) << c.name;
        EXPECT_EQ(f.log.messages(), c.logged) << c.name;
        // Exactly one request: a bad reply is not fetched again.
        EXPECT_EQ(f.server.requests(),
                  std::vector<std::string>{"/home/index/getAllChannelByAppId?app=6"});
        EXPECT_EQ(readFile(f.hostsPath()), "127.0.0.1 localhost\n") << c.name;
        EXPECT_TRUE(f.host.messages().empty()) << c.name;
        EXPECT_EQ(f.flushes, 0) << c.name;
        EXPECT_TRUE(f.ping->calls().empty()) << c.name;
    }
}

TEST(ChannelResolver, UnreachableServiceEndsTheRun) {
    Fixture f;
    // The setup is made while the server still runs, so it holds a well-formed address at which
    // nothing listens after the stop.
    ResolverSetup setup = f.setup();
    f.server.stop();
    ChannelResolver resolver(setup);
    EXPECT_EQ(resolver.run(f.host), RunOutcome::NoChannelList);
    const auto messages = f.log.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "request fail 1 error code:7");
    // After a failed transfer the run goes on as with an empty reply, which is where the second
    // line comes from.
    EXPECT_EQ(messages[1], "respone is null 1");
}

TEST(ChannelResolver, WithoutAUsableKeyNothingIsFetched) {
    for (const std::optional<std::string>& key :
         {std::optional<std::string>(), std::optional<std::string>("secret-but-short")}) {
        Fixture f;
        ResolverSetup setup = f.setup();
        setup.channelKey = key;
        ChannelResolver resolver(setup);
        EXPECT_EQ(resolver.run(f.host), RunOutcome::NoKey);
        // The key is checked before the service is contacted, so an unusable one costs no request.
        EXPECT_TRUE(f.server.requests().empty());
        const auto messages = f.log.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0],
                  key ? "channel key is not 32 hexadecimal digits" : "channel key is not set");
    }
}

TEST(ChannelResolver, ParsingChannels) {
    SoftwareLog log;
    // An empty setup is enough here, as parsing needs no server, lookup or ping.
    ChannelResolver resolver(ResolverSetup{});
    EXPECT_TRUE(resolver.parseChannels(R"([
        {"domain": " a.marvix.test ", "ip": " 10.0.0.1 "},
        {"domain": "a.marvix.test", "ip": "not-an-ip"},
        {"domain": "b.marvix.test", "ip": "10.0.0"},
        {"domain": "b.marvix.test", "ip": "10.0.0.2"},
        {"domain": "b.marvix.test"},
        {"domain": "c.marvix.test", "ip": 5},
        {"ip": "10.0.0.3"},
        {"domain": null, "ip": "10.0.0.4"},
        {"domain": 7, "ip": "10.0.0.5"},
        {"domain": "   ", "ip": "10.0.0.6"},
        "not an object",
        {"domain": "evil.test\n10.6.6.6 bank.test", "ip": "10.0.0.7"},
        {"domain": "d.marvix.test", "ip": "1.2.3.4x"}
    ])"));
    // Spaces around domain and address are trimmed. A domain becomes a channel with its first
    // valid address: "10.0.0" does not create b, but the next element does. The domains c and d
    // never get a valid one, so they end up managed without being channels. The b element without
    // an address comes after b is known and changes nothing.
    const std::vector<Channel> channels = resolver.channels();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].domain, "a.marvix.test");
    // The second address of a known domain is taken without a test.
    EXPECT_EQ(channels[0].addresses, (std::vector<std::string>{"10.0.0.1", "not-an-ip"}));
    EXPECT_EQ(channels[1].domain, "b.marvix.test");
    EXPECT_EQ(channels[1].addresses, std::vector<std::string>{"10.0.0.2"});
    // Recorded once per element that found no channel yet.
    EXPECT_EQ(resolver.managedDomains(),
              (std::vector<std::string>{"a.marvix.test", "b.marvix.test", "b.marvix.test",
                                        "c.marvix.test", "d.marvix.test"}));
    // The name with a line break in it is the one that gets logged. A domain that is missing,
    // null, a number or blank is passed over silently, and so is an element that is no object.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"channel domain rejected"});

    // A single object in place of an array is refused, and the channels of the earlier parse are
    // gone afterwards, so a failed parse cannot leave old ones to be probed.
    EXPECT_FALSE(resolver.parseChannels(R"({"domain":"a.marvix.test","ip":"10.0.0.1"})"));
    EXPECT_TRUE(resolver.channels().empty());
}

// The domain goes into a line of the hosts file and decides which lines the
// clean-up takes out: only a real host name is accepted.
TEST(ChannelResolver, OnlyRealHostNamesAreChannels) {
    struct Case {
        std::string domain;
        bool accepted;
    };
    // DNS allows 63 characters in a label and 253 in a name. This label just fits, and one more
    // "a" is too many. Four of them with dots and ".com" make 4 * 63 + 3 + 4 = 259 characters, so
    // there the total length decides although every label is allowed.
    const std::string label63(63, 'a');
    const Case cases[] = {
        {"shop.example.com", true},
        {"a-b.example9.com", true},
        {"xn--fiqs8s.cn", true},
        {"API.Example.COM", true},
        {"1a.2", true},
        {label63 + ".com", true},
        {"1", false},
        {".", false},
        {"localhost", false},
        {"1.2.3.4", false},
        {"-a.example.com", false},
        {"a-.example.com", false},
        {"a..example.com", false},
        {".example.com", false},
        {"example.com.", false},
        {"ex_ample.com", false},
        {"exa mple.com", false},
        {"a\tb.com", false},
        {label63 + "a.com", false},
        {label63 + "." + label63 + "." + label63 + "." + label63 + ".com", false},
        {"shop.example.com\n1.2.3.4 bank.example.com", false},
        {"shop.example.com#x", false},
    };
    for (const Case& c : cases) {
        SoftwareLog log;
        ChannelResolver resolver(ResolverSetup{});
        // Built through the JSON writer so that the tab and the line break are escaped and reach
        // the domain check as characters, instead of failing earlier as broken JSON.
        Json::Value list(Json::arrayValue);
        list[0]["domain"] = c.domain;
        list[0]["ip"] = "10.0.0.1";
        EXPECT_EQ(resolver.parseChannels(Json::writeString(Json::StreamWriterBuilder(), list)),
                  c.accepted)
            << c.domain;
        // A refused domain is not managed either, so the clean-up will not look for it.
        EXPECT_EQ(resolver.managedDomains().size(), c.accepted ? 1u : 0u) << c.domain;
        const std::vector<std::string> rejected = {"channel domain rejected"};
        EXPECT_EQ(log.messages(), c.accepted ? std::vector<std::string>{} : rejected) << c.domain;
    }
}

// A list that names the shop's own names, or a single character, as
// domains: neither the run nor the exit clean-up touches the shop's lines.
TEST(ChannelResolver, OddDomainsLeaveTheShopsHostsFileAlone) {
    const std::string shop = "127.0.0.1\tlocalhost\n::1 localhost ip6-localhost\n"
                             "# 10.0.0.1 is the router.\n192.168.1.5 printer.local\n";
    const char* const lists[] = {
        // No usable address: the domains stayed managed for the clean-up.
        R"([{"domain":"1","ip":"bad"},{"domain":".","ip":""},{"domain":"localhost"}])",
        // Answering addresses: the domains would be pinned.
        R"([{"domain":"localhost","ip":"10.0.0.1"},{"domain":"1","ip":"10.0.0.2"},
            {"domain":"0.1","ip":"10.0.0.2"}])",
    };
    for (const char* list : lists) {
        Fixture f;
        writeFile(f.hostsPath(), shop);
        f.reply = channelListReply(list);
        // With the lookups held back and the addresses answering, these domains would be pinned if
        // they got past parsing. An unchanged file therefore shows that they were refused there.
        for (const char* d : {"localhost", "1", "0.1"})
            f.lookup->blocked[d] = true;
        f.ping->answers = {{"10.0.0.1", {2, 5}}, {"10.0.0.2", {2, 5}}};
        ChannelResolver resolver(f.setup());
        resolver.run(f.host);
        EXPECT_EQ(readFile(f.hostsPath()), shop) << list;
        resolver.cleanUp();
        EXPECT_EQ(readFile(f.hostsPath()), shop) << list;
        EXPECT_TRUE(resolver.managedDomains().empty()) << list;
    }
}

TEST(ChannelProbe, SelectionRule) {
    struct Offer {
        const char* address;
        int replies, total;
    };
    struct Case {
        const char* name;
        std::vector<Offer> offers;
        std::string best;
    };
    // The number of replies decides first and the total breaks ties, so two replies with a total
    // of 80 beat one with 5. On equal replies a later offer has to be strictly smaller to win, so
    // the order of the offers matters: at 30 against 30 the first stays.
    const Case cases[] = {
        {"shorter total wins", {{"A", 2, 50}, {"B", 2, 30}}, "B"},
        {"equal totals keep the first", {{"A", 2, 30}, {"B", 2, 30}}, "A"},
        {"more replies win", {{"A", 1, 5}, {"B", 2, 80}}, "B"},
        {"fewer replies lose", {{"A", 2, 30}, {"B", 1, 5}}, "A"},
        {"a total of 0 is never beaten", {{"A", 2, 0}, {"B", 2, 10}}, "A"},
        {"no replies is no offer", {{"A", 0, 0}}, ""},
    };
    ChannelResolver resolver(ResolverSetup{});
    for (const Case& c : cases) {
        ChannelProbe probe(Channel{"a.marvix.test", {}}, resolver);
        for (const Offer& o : c.offers)
            probe.offer(o.address, o.replies, o.total);
        EXPECT_EQ(probe.bestAddress(), c.best) << c.name;
    }
}

// Runs one probe without fetching a list and returns its report. The resolver is gone when this
// returns, even if a blocked lookup is still waiting, which the shared fakes allow for.
ProbeReport probeOne(Fixture& f, ResolverSetup setup, const Channel& channel) {
    ChannelResolver resolver(std::move(setup));
    ChannelProbe probe(channel, resolver);
    resolver.probeChannel(probe);
    const auto reports = resolver.reports();
    EXPECT_EQ(reports.size(), 1u);
    (void)f;
    // An empty report in place of an index past the end lets the caller's own checks run and fail
    // normally.
    return reports.empty() ? ProbeReport{} : reports[0];
}

TEST(ChannelProbe, LookupDecidesWhetherAlternativesAreTried) {
    const Channel channel{"a.marvix.test", {"10.0.0.1", "10.0.0.2"}};
    {
        // The lookup fails outright: the domain is left alone.
        Fixture f;
        // No address is set for the domain, so the lookup fails. Fine therefore covers this case
        // too: it means that the alternatives are not tried, not that an address was found.
        const ProbeReport report = probeOne(f, f.setup(), channel);
        EXPECT_EQ(report.lookup, LookupOutcome::Fine);
        EXPECT_TRUE(report.chosen.empty());
        EXPECT_TRUE(f.ping->calls().empty());
    }
    {
        // The looked-up address answers: left alone after 4 echoes.
        Fixture f;
        f.lookup->addresses["a.marvix.test"] = "10.9.9.9";
        // One reply out of the four echoes is enough to leave the domain alone.
        f.ping->answers["10.9.9.9"] = {1, 30};
        const ProbeReport report = probeOne(f, f.setup(), channel);
        EXPECT_EQ(report.lookup, LookupOutcome::Fine);
        ASSERT_EQ(f.ping->calls().size(), 1u);
        const test::PingCall call = f.ping->calls()[0];
        EXPECT_EQ(call.address, "10.9.9.9");
        EXPECT_EQ(call.count, 4);
        EXPECT_EQ(call.pauseMs, 200);
        EXPECT_EQ(call.timeoutMs, 2000);
    }
    {
        // The looked-up address does not answer: 2 echoes to each alternative.
        Fixture f;
        // This address has no entry in the ping answers, so it stays silent and the probe turns to
        // the alternatives.
        f.lookup->addresses["a.marvix.test"] = "10.9.9.9";
        f.ping->answers["10.0.0.2"] = {2, 40};
        const ProbeReport report = probeOne(f, f.setup(), channel);
        EXPECT_EQ(report.lookup, LookupOutcome::Unreachable);
        EXPECT_EQ(report.chosen, "10.0.0.2");
        const auto calls = f.ping->calls();
        ASSERT_EQ(calls.size(), 3u);
        // Call 0 is the check of the looked-up address. The two after it go to the alternatives,
        // whose order is not fixed as they are pinged in parallel, so the loop checks just what
        // they share.
        for (size_t i = 1; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].count, 2);
            EXPECT_EQ(calls[i].pauseMs, 200);
            EXPECT_EQ(calls[i].timeoutMs, 2000);
        }
    }
}

TEST(ChannelProbe, SlowLookupLeadsToTheAlternatives) {
    Fixture f;
    f.lookup->addresses["a.marvix.test"] = "10.9.9.9";
    // The lookup has an address to give but is held back, so the wait is what ends it and not a
    // failed lookup.
    f.lookup->blocked["a.marvix.test"] = true;
    f.ping->answers["10.0.0.1"] = {2, 40};
    const auto start = std::chrono::steady_clock::now();
    const ProbeReport report = probeOne(f, f.setup(4000ms), {"a.marvix.test", {"10.0.0.1"}});
    // The 100 ms below the 4000 ms wait leave room for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3900ms);
    EXPECT_EQ(report.lookup, LookupOutcome::TimedOut);
    EXPECT_EQ(report.chosen, "10.0.0.1");
    // The lookup that outlived its probe finishes later without harm.
    f.lookup->release();
}

// While the hosts service runs, the last run's pins stay in the hosts file,
// and the system resolver answers with them: an answer that is the pin says
// nothing about the domain's own resolution, so the alternatives decide.
TEST(ChannelProbe, LookupAnsweredByTheCurrentPinTriesTheAlternatives) {
    struct Case {
        const char* name;
        std::string lookedUp;
        LookupOutcome lookup;
        std::string chosen;
        std::vector<std::string> pinged;
    };
    const Case cases[] = {
        {"the pinned address",
         "10.0.0.2",
         LookupOutcome::OwnPin,
         "10.0.0.1",
         {"10.0.0.1", "10.0.0.2"}},
        {"another address", "10.9.9.9", LookupOutcome::Fine, "", {"10.9.9.9"}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.lookup->addresses["a.marvix.test"] = c.lookedUp;
        f.ping->answers = {{"10.0.0.1", {2, 10}}, {"10.0.0.2", {2, 50}}, {"10.9.9.9", {4, 8}}};
        ResolverSetup setup = f.setup();
        setup.currentPins = {{"a.marvix.test", "10.0.0.2"}};
        const ProbeReport report =
            probeOne(f, std::move(setup), {"a.marvix.test", {"10.0.0.1", "10.0.0.2"}});
        EXPECT_EQ(report.lookup, c.lookup) << c.name;
        EXPECT_EQ(report.chosen, c.chosen) << c.name;
        std::vector<std::string> pinged;
        for (const test::PingCall& call : f.ping->calls())
            pinged.push_back(call.address);
        // Alternatives are pinged in parallel, so the order of the calls varies from run to run.
        std::sort(pinged.begin(), pinged.end());
        EXPECT_EQ(pinged, c.pinged) << c.name;
    }
}

TEST(ChannelProbe, SilentAddressesAreNeverChosen) {
    Fixture f;
    f.lookup->addresses["a.marvix.test"] = "10.9.9.9";
    // A single slow reply still beats the silence of 10.0.0.1.
    f.ping->answers["10.0.0.2"] = {1, 900};
    ProbeReport report = probeOne(f, f.setup(), {"a.marvix.test", {"10.0.0.1", "10.0.0.2"}});
    EXPECT_EQ(report.chosen, "10.0.0.2");
    report = probeOne(f, f.setup(), {"a.marvix.test", {"10.0.0.1", "10.0.0.3"}});
    EXPECT_TRUE(report.chosen.empty());
}

// The whole run: three channels, one left alone, one pinned after a slow
// lookup, one pinned because its address does not answer; the user's lines
// survive, and the exit clean-up takes the pinned ones out again.
TEST(ChannelResolver, WholeRunPinsAndCleanUpRemoves) {
    Fixture f;
    // The line for c.marvix.test is the user's own: it lacks the "# marvixshop" mark that pinned
    // lines carry, and has to survive both the run and the clean-up. The empty lines at the end
    // check that spacing is kept too.
    const std::string shop = "127.0.0.1 localhost\n# my own line for b.marvix.test\n"
                             "10.7.7.7\tc.marvix.test\n192.168.1.5 printer.local\n\n\n";
    writeFile(f.hostsPath(), shop);
    f.reply = channelListReply(R"([
        {"domain":"a.marvix.test","ip":"10.0.0.1"},
        {"domain":"b.marvix.test","ip":"10.0.1.1"},
        {"domain":"b.marvix.test","ip":"10.0.1.2"},
        {"domain":"c.marvix.test","ip":"10.0.2.1"},
        {"domain":"c.marvix.test","ip":"10.0.2.2"},
        {"domain":"c.marvix.test","ip":"10.0.2.3"}])");
    f.lookup->addresses = {{"a.marvix.test", "10.9.9.1"},
                           {"b.marvix.test", "10.9.9.2"},
                           {"c.marvix.test", "10.9.9.3"}};
    f.lookup->blocked["b.marvix.test"] = true;
    f.ping->answers = {{"10.9.9.1", {4, 8}},  {"10.0.1.1", {1, 10}}, {"10.0.1.2", {2, 60}},
                       {"10.0.2.1", {2, 50}}, {"10.0.2.2", {2, 50}}, {"10.0.2.3", {2, 20}}};
    // The best address of c answers last, so a probe that took the first alternative to finish
    // would choose wrongly.
    f.ping->delayMs = {{"10.0.2.3", 150}};

    ChannelResolver resolver(f.setup());
    EXPECT_EQ(resolver.run(f.host), RunOutcome::HostsWritten);
    // The shop's lines as they were, even those naming a pinned domain, then
    // the pinned lines in the order the probes finished.
    const std::string written = readFile(f.hostsPath());
    ASSERT_EQ(written.rfind(shop, 0), 0u) << written;
    const std::string pinned = written.substr(shop.size());
    const std::string b = "10.0.1.2 b.marvix.test # marvixshop\n",
                      c = "10.0.2.3 c.marvix.test # marvixshop\n";
    // b waits out its 300 ms lookup while c waits for the delayed ping, so either may finish first
    // and both orders are right.
    EXPECT_TRUE(pinned == b + c || pinned == c + b) << pinned;
    EXPECT_EQ(f.flushes, 1);
    EXPECT_EQ(f.host.messages(), std::vector<HostMessage>{kGoHome});
    // Published in probe order, and those are the domains to clean up.
    std::vector<std::string> managed = resolver.managedDomains();
    // Sorted because the order follows the probes. The domain a was in the list but got no pin, so
    // it is no longer managed after the run.
    std::sort(managed.begin(), managed.end());
    EXPECT_EQ(managed, (std::vector<std::string>{"b.marvix.test", "c.marvix.test"}));

    resolver.cleanUp();
    EXPECT_EQ(readFile(f.hostsPath()), shop);
    // Taking the lines out changes the file again, so the DNS cache is flushed a second time.
    EXPECT_EQ(f.flushes, 2);
    EXPECT_TRUE(f.log.messages().empty());
}

// All channels are probed at once, and all alternatives of a channel: the
// fake ping lets its callers go only once three calls are in progress.
TEST(ChannelResolver, ChannelsAreProbedInParallel) {
    Fixture f;
    f.reply = channelListReply(R"([
        {"domain":"a.marvix.test","ip":"10.0.0.1"},
        {"domain":"b.marvix.test","ip":"10.0.1.1"},
        {"domain":"c.marvix.test","ip":"10.0.2.1"}])");
    // Held-back lookups send every channel to its alternatives without a ping to a looked-up
    // address.
    for (const char* d : {"a.marvix.test", "b.marvix.test", "c.marvix.test"})
        f.lookup->blocked[d] = true;
    f.ping->answers = {{"10.0.0.1", {2, 5}}, {"10.0.1.1", {2, 5}}, {"10.0.2.1", {2, 5}}};
    f.ping->gatherAtLeast = 3;
    ChannelResolver resolver(f.setup());
    EXPECT_EQ(resolver.run(f.host), RunOutcome::HostsWritten);
    // Each channel has one alternative, so three pings at once can come just from three channels
    // being probed side by side.
    EXPECT_EQ(f.ping->mostAtOnce(), 3);
    EXPECT_EQ(resolver.hostsLines().size(), 3u);
}

TEST(ChannelResolver, UnreadableHostsFileStillReloadsThePage) {
    Fixture f;
    unlink(f.hostsPath().c_str());
    f.reply = channelListReply(R"([{"domain":"a.marvix.test","ip":"10.0.0.1"}])");
    f.ping->answers["10.0.0.1"] = {2, 5};
    f.lookup->blocked["a.marvix.test"] = true;
    ChannelResolver resolver(f.setup());
    // The missing file is noticed after probing, when the chosen address is to be written, so the
    // outcome is not one of those for a bad list.
    EXPECT_EQ(resolver.run(f.host), RunOutcome::HostsNotWritten);
    EXPECT_EQ(f.log.messages(), std::vector<std::string>{"open file fail 1"});
    // Nothing in the file changed, so there is nothing to flush, yet the go-home command goes out
    // as after a successful write.
    EXPECT_EQ(f.flushes, 0);
    EXPECT_EQ(f.host.messages(), std::vector<HostMessage>{kGoHome});
}

// A list with domains but no usable address keeps the domains managed: the
// exit clean-up removes our lines for them that an earlier run left behind.
TEST(ChannelResolver, ListWithoutChannelsStillManagesItsDomains) {
    Fixture f;
    // Both lines name the same domain and differ in the mark, which alone decides what the
    // clean-up removes.
    const std::string shop = "127.0.0.1 localhost\n10.1.1.2 a.marvix.test\n";
    writeFile(f.hostsPath(), shop + "10.1.1.1 a.marvix.test # marvixshop\n");
    f.reply = channelListReply(R"([{"domain":"a.marvix.test","ip":"bad"}])");
    ChannelResolver resolver(f.setup());
    EXPECT_EQ(resolver.run(f.host), RunOutcome::NoChannels);
    // A run without channels leaves the file as it is, old pin included; the removal is left to
    // cleanUp().
    EXPECT_EQ(readFile(f.hostsPath()), shop + "10.1.1.1 a.marvix.test # marvixshop\n");
    resolver.cleanUp();
    EXPECT_EQ(readFile(f.hostsPath()), shop);
}

// A probe that would take longer than the run's limit: the run ends at the
// limit with the domain decided by then. The client's run pins just that
// one; the hosts service's replaces every pin but the undecided domain's,
// which stays where it was.
TEST(ChannelResolver, TimeLimitEndsTheRunWithWhatItHas) {
    const std::string shop = "127.0.0.1 localhost\n";
    const std::string oldA = "10.0.0.9 a.marvix.test # marvixshop\n",
                      oldB = "10.0.1.9 b.marvix.test # marvixshop\n",
                      gone = "10.0.5.5 gone.marvix.test # marvixshop\n",
                      newA = "10.0.0.1 a.marvix.test # marvixshop\n";
    struct Case {
        PinReplacement replaces;
        std::string after;
    };
    // a is decided in both cases, so its old line goes and the new one is added at the end, while
    // the line of the undecided b stays. The difference is the domain that is no longer in the
    // list: RunDomains leaves its line, AllDecided takes it out.
    const Case cases[] = {
        {PinReplacement::RunDomains, shop + oldB + gone + newA},
        {PinReplacement::AllDecided, shop + oldB + newA},
    };
    for (const Case& c : cases) {
        Fixture f;
        writeFile(f.hostsPath(), shop + oldA + oldB + gone);
        f.reply = channelListReply(R"([
            {"domain":"a.marvix.test","ip":"10.0.0.1"},
            {"domain":"b.marvix.test","ip":"10.0.1.1"}])");
        f.lookup->blocked = {{"a.marvix.test", true}, {"b.marvix.test", true}};
        f.ping->answers = {{"10.0.0.1", {2, 5}}, {"10.0.1.1", {2, 5}}};
        // Left behind by the run, it ends on its own later.
        f.ping->delayMs["10.0.1.1"] = 4000;
        ResolverSetup setup = f.setup();
        // a is done soon after its 300 ms lookup wait, well within the limit. b needs those 300 ms
        // plus the 4000 ms ping, about 4300 in all, so it is still undecided at 1500.
        setup.runLimit = 1500ms;
        setup.replaces = c.replaces;
        ChannelResolver resolver(std::move(setup));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(resolver.run(f.host), RunOutcome::HostsWritten);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 1400ms);
        // The bound lies between the limit of 1500 ms and the 4300 ms b would take, so a slow
        // machine has room but waiting for b is noticed.
        EXPECT_LT(took, 3500ms) << "the run waited for the slow probe";
        EXPECT_EQ(readFile(f.hostsPath()), c.after);
        EXPECT_EQ(f.log.messages(),
                  std::vector<std::string>{
                      "domain resolution: time limit reached, 1 domain(s) left as they were"});
        EXPECT_EQ(f.host.messages(), std::vector<HostMessage>{kGoHome});
        // A report for b, if there is one, has to be marked undecided, so that an empty choice is
        // not mistaken for "needs no pin".
        for (const ProbeReport& report : resolver.reports())
            EXPECT_EQ(report.decided, report.domain == "a.marvix.test") << report.domain;
    }
}

// The hosts service's run that finds nothing to pin takes the last run's pins
// out; one that gets no list has decided nothing and leaves them.
TEST(ChannelResolver, HostsServiceRunWithoutPinsLeavesTheFileAsDecided) {
    const std::string shop = "127.0.0.1 localhost\n";
    const std::string pinned = shop + "10.0.0.9 a.marvix.test # marvixshop\n";
    struct Case {
        const char* name;
        std::string reply;
        RunOutcome outcome;
        std::string after;
    };
    // In the first case the domain was checked and needs no pin, so its old line is out of date
    // and goes. In the other two no domain was checked, and removing a pin would act on no
    // knowledge at all.
    const Case cases[] = {
        {"the domain resolves fine",
         channelListReply(R"([{"domain":"a.marvix.test","ip":"10.0.0.1"}])"),
         RunOutcome::NothingPinned, shop},
        {"no channel list", "", RunOutcome::NoChannelList, pinned},
        {"no channel", channelListReply("[]"), RunOutcome::NoChannels, pinned},
    };
    for (const Case& c : cases) {
        Fixture f;
        writeFile(f.hostsPath(), pinned);
        f.reply = c.reply;
        f.lookup->addresses["a.marvix.test"] = "10.9.9.9";
        f.ping->answers["10.9.9.9"] = {4, 8};
        ResolverSetup setup = f.setup();
        setup.replaces = PinReplacement::AllDecided;
        ChannelResolver resolver(std::move(setup));
        EXPECT_EQ(resolver.run(f.host), c.outcome) << c.name;
        EXPECT_EQ(readFile(f.hostsPath()), c.after) << c.name;
        // Even the run that changes the file posts nothing: without a new pin the page is not
        // reloaded.
        EXPECT_TRUE(f.host.messages().empty()) << c.name;
    }
}

// Closing the client while the probes run: the clean-up goes first and the
// run must not leave lines behind that nobody removes.
TEST(ChannelResolver, CleanUpDuringTheRunKeepsTheHostsFileClean) {
    Fixture f;
    f.reply = channelListReply(R"([{"domain":"a.marvix.test","ip":"10.0.0.1"}])");
    f.lookup->blocked["a.marvix.test"] = true;
    f.ping->answers["10.0.0.1"] = {2, 5};
    // Keeps the run inside the ping long enough for the clean-up to come before the hosts file is
    // written.
    f.ping->delayMs["10.0.0.1"] = 1500;
    ChannelResolver resolver(f.setup());
    // Starts at a value other than the expected one, so a run that never stored its result would
    // be noticed.
    RunOutcome outcome = RunOutcome::NoKey;
    std::thread run([&] { outcome = resolver.run(f.host); });
    // Once a ping is under way the list has been parsed and nothing has been written, which is the
    // moment the clean-up has to hit.
    while (f.ping->calls().empty())
        std::this_thread::sleep_for(10ms);
    resolver.cleanUp();
    // The run's thread writes outcome through a reference, so it must have ended before the value,
    // or the file it might still touch, is read.
    run.join();
    EXPECT_EQ(outcome, RunOutcome::Closed);
    EXPECT_EQ(readFile(f.hostsPath()), "127.0.0.1 localhost\n");
    EXPECT_TRUE(f.host.messages().empty());
}

} // namespace
} // namespace marvix
