// Internal to upgrade/: the pieces the installation service
// (install_service.h) is made of. Other folders include install_service.h
// only; nothing here is theirs to use.
//
//   install_service.cpp     the conversation with clients: accepting, the
//                           deadline of a request, the bounds on waiting
//                           connections and queued requests, "busy"
//   client_channel.cpp      sending to the client of the request being
//                           served: progress without waiting for it, the
//                           last line with a bounded wait
//   package_installer.cpp   one request served: the separate check, the
//                           admission of the package, the installer's run
//                           and its outcome
//   installer_process.cpp   a program run detached from the service with its
//                           output followed; the record of the last run
//   dpkg_repair.cpp         dpkg's state of the package, its journal, the
//                           repair of an interrupted installation and what
//                           an earlier run left
//
// Threads: serveInstallRequests reads and answers connections on the
// calling thread (the connection side) and serves requests on a thread of
// its own (the installation thread). A Request is made whole on the
// connection side and handed over through a locked queue; everything else
// declared here belongs to the installation thread, except removeLeftovers,
// which the connection side calls once before that thread starts. A LogLine
// is called from both.
//
// Failures: nothing here throws. A function that can fail says so by its
// result (false, -1, an empty state or text) and, where it has one, sets
// its `error`; what a client is told is a line of the conversation.
#pragma once

#include "common/unique_fd.h"
#include "upgrade/install_service.h"
#include "upgrade/line_channel.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace marvix::upgrade_internal {

using LogLine = std::function<void(const std::string&)>;

// A line of the conversation is never longer; a longer one ends it.
constexpr size_t kLongestLine = 4096;
// A text in a line of the conversation or of the record of the last run
// leaves room for the word before it.
constexpr size_t kLongestText = kLongestLine - 32;

// A request read whole, waiting for its turn.
struct Request {
    enum class Kind { Install, Outcome };
    Kind kind = Kind::Install;
    UniqueFd client;
    UniqueFd package;
    std::string who;
};

// What goes to the client of the request being served, never waiting for
// it: progress lines are sent as far as the connection takes them, and a
// newer one replaces one not yet begun; a client that takes nothing for the
// wait while something is pending, or hangs up, is dropped. The
// installation never waits for its client. (client_channel.cpp)
class ClientChannel {
public:
    ClientChannel(int fd, std::chrono::milliseconds wait) : m_fd(fd), m_wait(wait) {}

    void progress(std::string line);
    // Sends what the connection takes now.
    void pump();
    // The last line, after what was begun (a progress line not yet begun is
    // left out), with up to the wait for the client to take it. False when
    // it was not taken.
    bool finish(const std::string& line);
    bool dropped() const { return m_dropped; }
    const std::string& whyDropped() const { return m_why; }

private:
    void drop(std::string why);

    int m_fd;
    std::chrono::milliseconds m_wait;
    std::string m_sending; // bytes of a line begun, sent before anything else
    std::string m_next;    // the newest line not yet begun
    Clock::time_point m_lastTaken = Clock::now();
    bool m_dropped = false;
    std::string m_why;
};

// The installation side: one request at a time, on the installation
// thread. (package_installer.cpp)
class Installer {
public:
    Installer(const InstallServiceOptions& options, const LogLine& logLine)
        : m_options(options), m_log(logLine) {}

    // Serves `request`; true when it installed a package.
    bool serve(Request& request);

private:
    std::string lastOutcome();
    // The answer to an "install" request.
    std::string install(UniqueFd& package, const PackageState& state, ClientChannel& client,
                        bool& installed);
    // The checks after the signature's, on the verified content: not run
    // before, the client's own Debian package, newer than the installed one.
    // The reason of a refusal; empty when it may be installed.
    std::string admit(const std::string& content, const SeparateCheck& check,
                      const PackageState& state, std::string& version);
    // Runs the installer on the admitted content; the answer's last line.
    std::string runInstaller(const std::string& content, const std::string& version,
                             ClientChannel& client);

    const InstallServiceOptions& m_options;
    const LogLine& m_log;
    int m_contents = 0;
    // Why the last repair did not end well; empty when it did.
    std::string m_repairProblem;
};

// Runs `argv` in a session of its own, standard input from /dev/null, its
// output (standard output and error) and its status lines (descriptor 3)
// written to files in `folder`, which are read as they grow: `onOutput` and
// `onStatus` get each line, `onTick` is called between looks. The files
// rather than pipes: the installer must never depend on the service's
// process, which may end (be stopped, be killed) while dpkg works. Returns
// the exit status as waitpid gives it, or -1 when it could not start
// (`error` set). (installer_process.cpp)
int runLogged(const std::vector<std::string>& argv, const std::string& folder,
              const LogLine& onOutput, const LogLine& onStatus, const std::function<void()>& onTick,
              std::string& error);

// The course of the last installation, kept in the service's state folder:
// "running" is written before the installer starts and replaced when it has
// ended, so "running" found by a later process means the process that ran
// it was ended first. (installer_process.cpp)
struct LastRun {
    std::string version;
    std::string state; // running, installed, failed, interrupted; empty: none recorded
    std::string reason;
};

// The record at `path`; empty when there is none or it cannot be read.
LastRun readLastRun(const std::string& path);
// Replaces the record at `path` as a whole; false with `error` set when it
// could not (the earlier record is then left as it was).
bool writeLastRun(const std::string& path, const LastRun& run, std::string& error);

// The service's package as dpkg knows it now (options.packageState); empty
// when none is given. (dpkg_repair.cpp)
PackageState packageStateNow(const InstallServiceOptions& options);

// Finishes what an installation cut short left, as far as dpkg can, and
// settles the record of a run whose process was ended. The state of the
// package afterwards; `repairProblem` says why the repair did not end well,
// empty when it did or none was needed. (dpkg_repair.cpp)
PackageState finishInterruptedRun(const InstallServiceOptions& options, const LogLine& logLine,
                                  std::string& repairProblem);

// Removes every file of the work folder: at the start, what is there was
// left by a process that was ended during its work. (dpkg_repair.cpp)
void removeLeftovers(const std::string& folder, const LogLine& logLine);

} // namespace marvix::upgrade_internal
