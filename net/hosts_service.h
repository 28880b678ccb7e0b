// The hosts service: the privileged part of the domain resolution for an
// installed client. The user at the counter may not write /etc/hosts, so a
// system service (systemd socket activation, running as root) does the
// resolution run and the hosts file work on the client's behalf.
//
// The client's request carries nothing: it connects to the service's socket
// and reads one line, the word of the run's outcome. What is written is
// decided by the service alone, from its own settings (the installed
// service.ini, its channel list, its pings), so neither the user nor the page
// can change a byte of the hosts file beyond what a run at start-up writes.
// Requests that come while a run goes on, or within a minute after it ended,
// share that run's outcome, so no user can make the service run without
// pause; and a run keeps the pins of the last one in place until it has
// decided, so asking for runs never unpins the shop's domains.
//
// Nothing here throws; failures are results.
#pragma once

#include "net/channel_resolver.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace marvix {

// "hostsService" of section "Network" in service.ini: the socket of the
// hosts service. Empty (the default): the client resolves by itself.
std::string hostsServiceSocket();

// The word the service answers for `outcome` ("written", "not-written",
// "nothing-pinned", "no-channel-list", "no-channels", "no-key", "closed"),
// and back; nullopt for a word that is none of these.
const char* runOutcomeWord(RunOutcome outcome);
std::optional<RunOutcome> runOutcomeFromWord(std::string_view word);

// The client's request: connects to `socketPath`, sends nothing and waits at
// most `wait` for the answer. nullopt when the service cannot be reached or
// gives no valid answer in time. Blocks; called on the resolution thread.
std::optional<RunOutcome> askHostsService(const std::string& socketPath,
                                          std::chrono::milliseconds wait);

struct HostsServiceTimes {
    // The service ends when no request came for this long; systemd starts it
    // again with the next one. As long as the reuse below, so that the
    // process that knows the last outcome is there to give it.
    std::chrono::milliseconds idleExit{60000};
    // A request this soon after a run ended gets that run's outcome.
    std::chrono::milliseconds reuseOutcome{60000};
};

// The service's loop on the listening socket `listenFd` (a Unix stream
// socket): waits for requests, runs `run` once for all those waiting, and
// answers each with the outcome's word. Returns when no request came for
// `times.idleExit`, or when the socket fails. Returns the number of runs.
// Reads nothing from a client; each request's peer user goes to `logLine`.
int serveHostsRequests(int listenFd, const std::function<RunOutcome()>& run,
                       const HostsServiceTimes& times,
                       const std::function<void(const std::string&)>& logLine);

// The listening socket systemd passed (socket activation: $LISTEN_PID is
// this process and $LISTEN_FDS at least 1), else -1.
int systemdListenSocket();

// A listening Unix stream socket at `path` (a stale socket file there is
// replaced), with mode `mode`; -1 on failure, errno set.
int listenOnUnixSocket(const std::string& path, unsigned mode);

// One run of the service: a run as at start-up with the settings of
// service.ini, whose end replaces every pinned line of the hosts file in one
// rewrite (PinReplacement::AllDecided): the pins of the last run stay in
// place while this one probes, lines of domains the list no longer names go,
// and the new lines stay after it. A run that gets no channel list changes
// nothing. A lookup answered by the current pin tries the alternatives, as
// the pin hides the domain's own resolution. Ends within the run's time
// limit (ResolverSetup::runLimit). Runs as the service's user (root).
// `lookup` replaces the system resolver when given (tests).
RunOutcome runHostsServiceResolution(std::shared_ptr<NameLookup> lookup = nullptr);

} // namespace marvix
