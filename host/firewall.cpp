/*
 * Opens the listener's port by turning a search path into command lines and spawning them without
 * a shell. The stored flag is checked first; only when it is 0 are the tools looked up, their
 * commands started one after another and the flag written, so later starts skip the search.
 */
#include "host/firewall.h"

#include "common/logging.h"
#include "common/settings.h"

#include <glib.h>

#include <cstdlib>
#include <unistd.h>

namespace marvix {

namespace {
constexpr char kListenerPortRule[] = "53526/udp";
} // namespace

std::string programSearchPath() {
    const char* path = std::getenv("PATH");
    // A PATH that is set but empty counts as unset.
    return path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

std::string findProgram(const std::string& program, const std::string& searchPath) {
    size_t start = 0;
    // With "/a::/b" (length 6) start goes 0, 3, 4, then 7, which ends the loop; the empty middle
    // entry is skipped, not read as the current folder.
    while (start <= searchPath.size()) {
        size_t end = searchPath.find(':', start);
        if (end == std::string::npos)
            end = searchPath.size();
        std::string folder = searchPath.substr(start, end - start);
        if (!folder.empty()) {
            if (folder.back() != '/')
                folder += '/';
            const std::string candidate = folder + program;
            // Folders usually pass X_OK too, hence the regular-file test.
            if (access(candidate.c_str(), X_OK) == 0 &&
                g_file_test(candidate.c_str(), G_FILE_TEST_IS_REGULAR))
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

bool startDetached(const std::vector<std::string>& argv) {
    if (argv.empty())
        return false;
    std::vector<char*> args;
    // These pointers borrow from argv, which must stay unchanged until the spawn returns.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an
    // intermediate child, so nothing is left for us to reap.
    const gboolean ok =
        g_spawn_async(nullptr, args.data(), nullptr,
                      GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                      nullptr, nullptr, &error);
    if (!ok) {
        writeSoftwareLogUtf8("cannot start " + argv[0] + ": " + (error ? error->message : ""));
        g_clear_error(&error);
    }
    return ok;
}

std::vector<std::vector<std::string>> firewallCommands(const std::string& searchPath) {
    if (std::string ufw = findProgram("ufw", searchPath); !ufw.empty())
        return {{ufw, "allow", kListenerPortRule, "comment", "marvixshop"}};
    // firewall-cmd without --permanent changes only the running rules, and with it only the stored
    // ones, so both are needed.
    if (std::string fc = findProgram("firewall-cmd", searchPath); !fc.empty())
        return {{fc, std::string("--add-port=") + kListenerPortRule},
                {fc, "--permanent", std::string("--add-port=") + kListenerPortRule}};
    return {};
}

int addFirewallExceptionOnce(const std::string& ordexPath, const std::string& searchPath) {
    if (readFirewallAdded(ordexPath) != 0)
        return 0;
    int started = 0;
    for (const auto& command : firewallCommands(searchPath))
        started += startDetached(command) ? 1 : 0;
    // Also written when no tool was found, so one installed later is not picked up while the flag
    // stays.
    writeFirewallAdded(ordexPath, 1);
    return started;
}

} // namespace marvix
