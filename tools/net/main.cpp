// marvixshop-net: the network services by hand.
//   ping ADDRESS [--count N] [--pause MS] [--timeout MS]
//   resolve [--service URL] [--key KEY] [--hosts FILE] [--names FILE] [--once]
//   hosts-service, unpin, ask: the hosts service (hosts_commands.cpp)
#include "common/service_settings.h"
#include "mailbox/messages.h"
#include "net/channel_resolver.h"
#include "net/hosts_file.h"
#include "net/http_client.h"
#include "net/ping.h"
#include "tools/arguments.h"
#include "tools/net/commands.h"
#include "tools/subcommands.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <string>

namespace {

using namespace marvix;

using marvix::tools::kUsageError;

const char kPingHelp[] =
    "  ping ADDRESS [--count N] [--pause MS] [--timeout MS]\n"
    "      ICMP echo of a dotted IPv4 address (defaults: 4 requests, 200 ms pause,\n"
    "      2000 ms time-out); exit 0 when at least one reply came, 1 when none came,\n"
    "      2 for an address that is not one (\"无效IP地址\", as the client logs it)\n";

const char kResolveHelp[] =
    "  resolve [--service URL] [--key KEY] [--hosts FILE] [--names FILE] [--once]\n"
    "      one channel resolution run as at start-up, then, on Ctrl+C or at once\n"
    "      with --once, the exit clean-up of the hosts file. Defaults come from\n"
    "      service.ini ([Service] channelService, channelKey; [Network] hostsFile).\n"
    "      --names answers lookups from a hosts-format file instead of the system\n"
    "      resolver (a name missing there fails its lookup).\n";

// The caller picks the stream, so one text serves both help that was asked for and a command line
// error.
void usage(FILE* to) {
    fputs("usage: marvixshop-net COMMAND [OPTIONS]   (COMMAND --help for one command)\n", to);
    fputs(kPingHelp, to);
    fputs(kResolveHelp, to);
    fputs(marvix::tools::kHostsServiceHelp, to);
    fputs(marvix::tools::kUnpinHelp, to);
    fputs(marvix::tools::kAskHelp, to);
}

// Exit status 0 means at least one reply, 1 none, 2 an address that cannot be pinged; command line
// errors return kUsageError.
int runPing(int argc, char** argv) {
    std::string address;
    long count = 4, pause = 200, timeout = 2000;
    tools::Arguments args("marvixshop-net ping", argc, argv);
    while (args.next()) {
        if (args.is("--count")) {
            // The bounds here and for the two times below stay far under the largest int
            // (2147483647), which is why the later casts from long to int lose nothing.
            if (!args.number(0, 1000000, count, "a number of requests from 0 to 1000000"))
                return kUsageError;
        } else if (args.is("--pause")) {
            if (!args.number(0, 3600000, pause, "milliseconds from 0 to 3600000"))
                return kUsageError;
        } else if (args.is("--timeout")) {
            if (!args.number(0, 3600000, timeout, "milliseconds from 0 to 3600000"))
                return kUsageError;
        } else if (!args.isOption() && address.empty()) {
            // Only the first plain word is taken as the address. A second one finds address filled
            // and falls through to reject, as an unknown option does.
            address = args.current();
        } else {
            args.reject();
            return kUsageError;
        }
    }
    if (address.empty()) {
        args.fail("an ADDRESS to ping is needed (a dotted IPv4 address)");
        return kUsageError;
    }
    tools::echoSoftwareLogToTerminal("marvixshop-net ping");
    in_addr parsed{};
    // inet_pton takes only the full form of four decimal numbers, so host names and shortened
    // forms fail here. The two constants are all zero bits and all one bits, the same in either
    // byte order, so they compare with s_addr without htonl.
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1 || parsed.s_addr == INADDR_ANY ||
        parsed.s_addr == INADDR_BROADCAST) {
        // Ping logs "无效IP地址" too (shown above by the echo); the
        // terminal gets the reason in full.
        Ping(address, int(count), int(pause), int(timeout));
        fprintf(stderr,
                "marvixshop-net ping: 无效IP地址 '%s': a dotted IPv4 address other than "
                "0.0.0.0 and 255.255.255.255 is needed\n",
                address.c_str());
        return 2;
    }
    // The steady clock is not moved by changes of the system time. This measures the whole call,
    // pauses and time-outs included, whereas stats.total is the reply time Ping added up.
    const auto start = std::chrono::steady_clock::now();
    PingStats stats;
    const bool answered = Ping(address, int(count), int(pause), int(timeout), &stats);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    printf("%s: %d of %ld replies, total reply time %d ms (took %lld ms)\n", address.c_str(),
           stats.replies, count, stats.total, static_cast<long long>(elapsed.count()));
    return answered ? 0 : 1;
}

// Takes the place of the client's window for a run started by hand: the resolver gets a HostLink
// to post to, and the one message of interest becomes a line of output.
class PrintingHost : public HostLink {
public:
    bool post(uint32_t message, uintptr_t wParam, intptr_t) override {
        if (message == WM_COMMAND && wParam == CMD_GO_HOME)
            printf("posted CMD_GO_HOME (the host window would reload the start page)\n");
        // Every message is reported as delivered, also those that print nothing, so the resolver
        // sees a host that accepts its posts.
        return true;
    }
    intptr_t send(uint32_t, uintptr_t, intptr_t) override { return 0; }
};

// The switch has no default, so a compiler with switch warnings points out an enumerator added
// later without a text. The empty string after it is reached only by a value outside the listed
// ones.
const char* outcomeText(LookupOutcome outcome) {
    switch (outcome) {
    case LookupOutcome::Fine:
        return "lookup fine, left alone";
    case LookupOutcome::Unreachable:
        return "looked-up address does not answer";
    case LookupOutcome::TimedOut:
        return "lookup slower than the wait";
    case LookupOutcome::OwnPin:
        return "lookup gave the address pinned now";
    }
    return "";
}

// Gives sentences for a person reading the run's summary; the ask command prints runOutcomeWord
// instead. Built like outcomeText, without a default, so a new outcome needs its own case here.
const char* runText(RunOutcome outcome) {
    switch (outcome) {
    case RunOutcome::NoKey:
        return "no usable channel key (see the software log)";
    case RunOutcome::NoChannelList:
        return "no channel list (see the software log)";
    case RunOutcome::NoChannels:
        return "the list has no channel";
    case RunOutcome::NothingPinned:
        return "nothing to pin";
    case RunOutcome::HostsWritten:
        return "hosts file written";
    case RunOutcome::HostsNotWritten:
        return "hosts file NOT written (see the software log)";
    case RunOutcome::Closed:
        return "stopped by the clean-up";
    }
    return "";
}

// Does one run in this process, without the hosts service, and takes its lines out again before
// returning. Exit status 2 is a missing or malformed key, found before any signal, network or
// hosts file work starts.
int runResolve(int argc, char** argv) {
    // The settings are loaded first and each option then overwrites its own field, so whatever is
    // not given on the command line keeps its service.ini value.
    ResolverSetup setup = ResolverSetup::fromSettings();
    bool once = false;
    std::string names;
    tools::Arguments args("marvixshop-net resolve", argc, argv);
    while (args.next()) {
        std::string text;
        if (args.current() == "--once") {
            once = true;
        } else if (args.is("--service")) {
            if (!args.value(setup.serviceUrl))
                return kUsageError;
        } else if (args.is("--key")) {
            std::string key;
            if (!args.value(key))
                return kUsageError;
            setup.channelKey = key;
        } else if (args.is("--hosts")) {
            if (!args.value(setup.hostsPath))
                return kUsageError;
        } else if (args.is("--names")) {
            if (!args.value(names))
                return kUsageError;
        } else {
            args.reject();
            return kUsageError;
        }
    }
    tools::echoSoftwareLogToTerminal("marvixshop-net resolve");
    if (!names.empty())
        setup.lookup = marvix::tools::loadNameFile(names);
    switch (checkChannelKey(setup.channelKey)) {
    case ChannelKeyStatus::Missing:
        fputs("marvixshop-net: no channel key: set [Service] channelKey in service.ini or give "
              "--key\n",
              stderr);
        return 2;
    case ChannelKeyStatus::Invalid:
        fputs("marvixshop-net: the channel key must be 32 hexadecimal digits\n", stderr);
        return 2;
    case ChannelKeyStatus::Usable:
        break;
    }

    // Ctrl+C is taken with sigwait below; block it before threads start.
    sigset_t stopSignals;
    // Threads inherit the mask of the thread that creates them, so one started earlier could still
    // take Ctrl+C with the default action and end the process with the pinned lines left in the
    // hosts file. A signal that comes during the run stays pending until sigwait collects it.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Has to be up before the resolver's first request, and is stopped only after cleanUp below.
    startHttpLibrary();
    printf("channel list: %s\n", channelListUrl(setup.serviceUrl).c_str());
    printf("hosts file: %s\n", setup.hostsPath.c_str());
    ChannelResolver resolver(setup);
    PrintingHost host;
    const auto start = std::chrono::steady_clock::now();
    // Blocks until the run has an outcome. The channels, reports and hosts lines printed below are
    // what this run left in the resolver, so they are read only afterwards.
    const RunOutcome outcome = resolver.run(host);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);

    for (const Channel& channel : resolver.channels()) {
        printf("channel %s:", channel.domain.c_str());
        for (const std::string& address : channel.addresses)
            printf(" %s", address.c_str());
        printf("\n");
    }
    for (const ProbeReport& report : resolver.reports()) {
        // An undecided probe has no result to show, so its lookup outcome and chosen address are
        // skipped instead of being printed as if they were findings.
        if (!report.decided) {
            printf("probe %s: undecided, the run's time limit came first\n", report.domain.c_str());
            continue;
        }
        printf("probe %s: %s\n", report.domain.c_str(), outcomeText(report.lookup));
        for (const auto& [address, stats] : report.alternatives)
            printf("  %s: %d replies, %d ms\n", address.c_str(), stats.replies, stats.total);
        // An empty choice means that no address was picked for the domain.
        printf("  chosen: %s\n", report.chosen.empty() ? "none" : report.chosen.c_str());
    }
    // No newline is added here, unlike in the other output lines: the text is printed exactly as
    // the resolver holds it.
    for (const std::string& line : resolver.hostsLines())
        printf("hosts line: %s", line.c_str());
    printf("run: %s, %lld ms\n", runText(outcome), static_cast<long long>(elapsed.count()));
    // Standard output is fully buffered when it goes to a pipe or a file, and the report would
    // then stay unseen for as long as the wait below lasts.
    fflush(stdout);

    if (!once) {
        printf("Ctrl+C removes the lines again\n");
        fflush(stdout);
        int signal = 0;
        // Returns at once if a signal is already pending. It consumes the signal, so the process
        // is not ended by it and goes on to the clean-up.
        sigwait(&stopSignals, &signal);
    }
    // Counted before cleanUp, so the number says what the clean-up had to deal with, whatever it
    // leaves in the list.
    const size_t managed = resolver.managedDomains().size();
    // Runs with --once as well; that option drops only the wait.
    resolver.cleanUp();
    printf("clean-up: %zu managed domain(s)%s\n", managed,
           managed ? ", their lines removed" : ", nothing to remove");
    stopHttpLibrary();
    // A run that found nothing to pin is as good as one that wrote the file. The other outcomes
    // give 1, among them an empty channel list (NoChannels).
    return outcome == RunOutcome::HostsWritten || outcome == RunOutcome::NothingPinned ? 0 : 1;
}

} // namespace

// Each row ties a command name to its handler and the help text shown for that command alone;
// usage prints them all. A new command needs a row here and a line in usage.
int main(int argc, char** argv) {
    return marvix::tools::runSubcommand(
        "marvixshop-net", argc, argv,
        {{"ping", runPing, kPingHelp},
         {"resolve", runResolve, kResolveHelp},
         {"hosts-service", marvix::tools::runHostsService, marvix::tools::kHostsServiceHelp},
         {"unpin", marvix::tools::runUnpin, marvix::tools::kUnpinHelp},
         {"ask", marvix::tools::runAsk, marvix::tools::kAskHelp}},
        usage);
}
