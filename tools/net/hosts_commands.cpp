// The privileged part of the domain resolution for an installed client, and
// the request to it by hand.
#include "common/logging.h"
#include "common/paths.h"
#include "net/hosts_file.h"
#include "net/hosts_service.h"
#include "net/http_client.h"
#include "tools/arguments.h"
#include "tools/net/commands.h"
#include "tools/subcommands.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace marvix::tools {

namespace {

// The socket the installed units listen on, when service.ini names none.
constexpr char kDefaultSocket[] = "/run/marvixshop/hosts.sock";

// Reads the setting on each call, so a caller that takes --app-dir has to call setExecutableFolder
// first or the socket would come from the installed service.ini. An empty setting counts as not
// set and gives kDefaultSocket.
std::string socketSetting() {
    const std::string configured = hostsServiceSocket();
    return configured.empty() ? kDefaultSocket : configured;
}

} // namespace

const char kHostsServiceHelp[] =
    "  hosts-service [--socket PATH] [--idle-exit SECONDS] [--app-dir DIR] [--names FILE]\n"
    "      the hosts service (run by systemd as root, socket activation): answers\n"
    "      requests on its socket with a resolution run (at most 30 s), whose end\n"
    "      replaces the lines it pinned before in one rewrite; requests during a\n"
    "      run and in the 60 s after it share its answer. Ends after SECONDS (60)\n"
    "      without a request (a shorter time ends the sharing of an answer with it).\n"
    "      Without a socket from systemd it listens on PATH itself\n"
    "      (default: service.ini [Network] hostsService, else /run/marvixshop/hosts.sock).\n"
    "      --app-dir reads DIR/service.ini instead of the installed settings;\n"
    "      --names answers lookups from a hosts-format file (tests)\n";
const char kUnpinHelp[] =
    "  unpin [--hosts FILE] [--app-dir DIR]\n"
    "      takes every line the client pinned out of the hosts file (service.ini\n"
    "      [Network] hostsFile, default /etc/hosts), whatever its domain\n";
const char kAskHelp[] = "  ask [--socket PATH]\n"
                        "      asks the hosts service for a run, as the client does at start, and\n"
                        "      prints its answer; exit 0 when it answered\n";

// Runs in a fixed order: options, settings folder, names file, socket, HTTP library, then
// serveHostsRequests, which blocks until the service has been idle long enough. Exit status 0 is
// the idle end and 1 a socket that could not be opened; a bad option returns kUsageError before
// anything is set up.
int runHostsService(int argc, char** argv) {
    Arguments args("marvixshop-net hosts-service", argc, argv);
    std::string socket, appDir, names;
    HostsServiceTimes times;
    while (args.next()) {
        long seconds = 0;
        if (args.is("--socket")) {
            if (!args.value(socket))
                return kUsageError;
        } else if (args.is("--idle-exit")) {
            // Zero is refused, so the service always gets at least one second of idle time; the
            // upper bound is one day (24 x 3600 = 86400). Without the option, times keeps the
            // defaults of HostsServiceTimes.
            if (!args.number(1, 86400, seconds, "1 to 86400 seconds"))
                return kUsageError;
            times.idleExit = std::chrono::seconds(seconds);
        } else if (args.is("--app-dir")) {
            if (!args.value(appDir))
                return kUsageError;
        } else if (args.is("--names")) {
            if (!args.value(names))
                return kUsageError;
        } else {
            args.reject();
            return kUsageError;
        }
    }
    // Has to come before socketSetting and the resolution run, which take their values from the
    // settings in this folder.
    if (!appDir.empty())
        setExecutableFolder(appDir);
    // Stays null unless --names is given, and is handed to each run in that state.
    std::shared_ptr<NameLookup> lookup;
    if (!names.empty())
        lookup = loadNameFile(names);
    // The system's journal keeps what a run logs (standard error); the
    // service has no client folder of its own.
    echoSoftwareLogToTerminal("marvixshop-net hosts-service");
    // A client may hang up before its answer is written. With the default action that write would
    // end the whole service; ignored, it only fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // A socket handed over by systemd wins: --socket and service.ini are then not looked at. A
    // negative value means there is none, and the service opens its own.
    int listenFd = systemdListenSocket();
    if (listenFd < 0) {
        if (socket.empty())
            socket = socketSetting();
        // The mode is read and write for everyone, because connecting to a Unix socket needs write
        // permission and the clients do not run as root like the service.
        listenFd = listenOnUnixSocket(socket, 0666);
        if (listenFd < 0) {
            // errno still belongs to listenOnUnixSocket here; a call put between the two could
            // overwrite it and make the message wrong.
            std::fprintf(stderr, "marvixshop-net: cannot listen on %s: %s\n", socket.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    startHttpLibrary();
    // The first lambda holds lookup by reference, which works because lookup is a local of this
    // function and outlives the call. The result counts runs, not requests: several requests can
    // share one run's answer.
    const int runs = serveHostsRequests(
        listenFd, [&] { return runHostsServiceResolution(lookup); }, times,
        [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    stopHttpLibrary();
    std::fprintf(stderr, "no request for a while: %d run(s) served, ending\n", runs);
    return 0;
}

// Works on the hosts file directly, without the service or its socket, so it needs the right to
// write that file.
int runUnpin(int argc, char** argv) {
    Arguments args("marvixshop-net unpin", argc, argv);
    std::string hosts, appDir;
    while (args.next()) {
        if (args.is("--hosts")) {
            if (!args.value(hosts))
                return kUsageError;
        } else if (args.is("--app-dir")) {
            if (!args.value(appDir))
                return kUsageError;
        } else {
            args.reject();
            return kUsageError;
        }
    }
    // Must precede hostsFilePath, which is asked only when --hosts is absent.
    if (!appDir.empty())
        setExecutableFolder(appDir);
    if (hosts.empty())
        hosts = hostsFilePath();
    echoSoftwareLogToTerminal("marvixshop-net unpin");
    switch (removeAllPinnedLines(hosts)) {
    case HostsResult::Written:
        // Only a changed file needs this: names cached before the rewrite could go on giving the
        // addresses just removed.
        flushDnsCache();
        std::printf("%s: pinned lines removed\n", hosts.c_str());
        return 0;
    // Nothing to remove is a success too, so running unpin twice gives exit status 0 both times.
    case HostsResult::Unchanged:
        std::printf("%s: no pinned line\n", hosts.c_str());
        return 0;
    default:
        std::fprintf(stderr, "%s: could not be changed\n", hosts.c_str());
        return 1;
    }
}

// The exit status tells only whether an answer came. A run that ended badly still gives 0, and the
// printed word is what tells the outcomes apart.
int runAsk(int argc, char** argv) {
    Arguments args("marvixshop-net ask", argc, argv);
    std::string socket;
    while (args.next()) {
        if (args.is("--socket")) {
            if (!args.value(socket))
                return kUsageError;
        } else {
            args.reject();
            return kUsageError;
        }
    }
    if (socket.empty())
        socket = socketSetting();
    // A run takes at most 30 s, so waiting 60 s leaves room for a whole run and its answer. An
    // empty optional means that no answer came.
    const std::optional<RunOutcome> outcome = askHostsService(socket, std::chrono::seconds(60));
    if (!outcome) {
        std::fprintf(stderr, "marvixshop-net: no answer from the hosts service at %s\n",
                     socket.c_str());
        return 1;
    }
    std::printf("%s\n", runOutcomeWord(*outcome));
    return 0;
}

} // namespace marvix::tools
