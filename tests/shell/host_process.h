// The real host (build/marvixshop) started for one browser test, in a world of
// its own: a private runtime folder (so its mailbox meets no other host),
// data and cache folders, an application folder with its log folder and
// settings, a printer file, a message log, and a session bus of its own when
// the test runs in no session (see session_bus.h). Pages are served by a loopback
// HTTP server, to which they report results with GET /report?NAME=VALUE; a
// page that must wait for the test asks GET /flag/NAME, answered "1" once the
// test has raised that flag and "0" before.
#pragma once

#include "tests/shell/session_bus.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace marvix::test {

class HostProcess {
public:
    HostProcess();
    // Stops the host (SIGTERM, then SIGKILL) when it still runs.
    ~HostProcess();

    // Starts the host on `page` (a file of tests/shell/pages) with extra switches.
    void start(const std::string& page, const std::vector<std::string>& extraSwitches = {});
    // Starts the host on any URL (a route below, another server, https, ...).
    void startUrl(const std::string& url, const std::vector<std::string>& extraSwitches = {});

    // Answers requests whose target starts with "/t/" (before the pages and
    // flags); set it before start. Runs on the server's threads.
    using Route = std::function<HttpResponse(const HttpRequest&)>;
    void route(Route handler);
    // Host names the host (and WebKit's processes) resolve to the given
    // addresses, as "ADDRESS NAME" lines of a hosts file that only this
    // host sees: it runs in a mount namespace of its own with that file
    // over /etc/hosts. Set it before start; check hostNamesCanBeMapped first.
    void mapHostNames(const std::vector<std::pair<std::string, std::string>>& nameToAddress);
    // Whether mapHostNames can work here (root, or user namespaces allowed);
    // when not, `why` says what failed.
    static bool hostNamesCanBeMapped(std::string& why);
    // Runs another marvixshop in the same world; its exit status, or -1 when
    // it did not end within `timeout`.
    int runAgain(std::chrono::seconds timeout = std::chrono::seconds(60));
    // SIGTERM and wait; the exit status (-1 when it had to be killed).
    int stop();
    // Waits for the host to end by itself; its exit status (-1 when it was
    // ended by a signal), nullopt when it still runs after `timeout`.
    std::optional<int> waitForExit(std::chrono::seconds timeout);

    // The value the page reported under `name` (the first one), waiting for
    // it; nullopt on time-out.
    std::optional<std::string> waitReport(const std::string& name,
                                          std::chrono::seconds timeout = std::chrono::seconds(60));
    // Every report in arrival order, as NAME=VALUE (decoded).
    std::vector<std::string> reports() const;
    // Waits until the message log holds a line starting with `prefix`.
    bool waitMessage(const std::string& prefix,
                     std::chrono::seconds timeout = std::chrono::seconds(30));
    std::string messageLog() const { return readFile(m_dir.file("messages.log")); }
    // Today's page log and software log of the host's application folder,
    // as UTF-8 (the files are UTF-16LE).
    std::string pageLog() const;
    std::string softwareLog() const;
    // The host's standard output and error.
    std::string output() const { return readFile(m_dir.file("host-output.txt")); }
    // Raises the flag `name` for the page (GET /flag/NAME answers "1" from now on).
    void raiseFlag(const std::string& name);

    const TempDir& dir() const { return m_dir; }
    std::string printerFile() const { return m_dir.file("printer.bin"); }
    std::string appDir() const { return m_dir.file("app/"); }
    std::string runtimeDir() const { return m_dir.file("runtime/"); }
    std::string serverUrl(const std::string& path) const { return m_server.url(path); }
    // The same pages and routes from another origin: 127.0.0.2, on the same
    // port when it is free there. Reports sent to it count like the others.
    std::string otherOriginUrl(const std::string& path) const { return m_otherServer.url(path); }
    // Body bytes the server sent in answer to `target` (see HttpServer).
    size_t bodyBytesSent(const std::string& target) const { return m_server.bodyBytesSent(target); }
    pid_t pid() const { return m_pid; }

private:
    std::vector<std::string> environment() const;
    pid_t spawn(const std::vector<std::string>& args);
    HttpResponse serve(const HttpRequest& request);

    TempDir m_dir;
    std::unique_ptr<SessionBus> m_bus;
    // Before the server: its threads read the flags from the first request on.
    std::mutex m_flagLock;
    std::set<std::string> m_flags;
    Route m_route;
    HttpServer m_server;
    HttpServer m_otherServer;
    pid_t m_pid = -1;
    std::string m_hostsFile; // empty: the machine's own
};

// Decodes %XX and '+' of a query component.
std::string percentDecode(const std::string& text);

} // namespace marvix::test
