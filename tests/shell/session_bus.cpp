#include "tests/shell/session_bus.h"

#include "tests/support/temp_dir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace marvix::test {

namespace {

// How long the daemon may take to come up on a loaded machine.
constexpr auto kStartLimit = std::chrono::seconds(60);

// A session bus that lets every client talk to every other and lists no
// service folder: nothing is ever started on a client's behalf.
std::string configuration(const std::string& socketPath) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" +
           socketPath +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

} // namespace

SessionBus::SessionBus(const std::string& folder) {
    const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    const std::string config = base + "bus.conf";
    writeFile(config, configuration(base + "bus"));
    // The daemon writes its address to this descriptor once it listens.
    const int readyFd = 100;
    m_daemon = std::make_unique<ReadyProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork",
                                 "--nopidfile", "--nosyslog",
                                 "--print-address=" + std::to_string(readyFd)},
        readyFd, base + "bus-output.txt", kStartLimit);
    m_address = m_daemon->line();
    m_failure = m_daemon->failure();
}

SessionBus::~SessionBus() = default;

} // namespace marvix::test
