// extend: the default extend command of the client (service.ini [Screens]
// extendCommand): puts every connected screen that is not part of the
// desktop yet (or mirrors the primary) right of the primary. GNOME (on
// Wayland and on Xwayland) through its own display configuration on the
// session bus; a plain X server through xrandr. Exits 0 only when the
// desktop is extended afterwards (or already was); every other outcome is
// one software-log line.
#include "tools/devices/commands.h"

#include "common/logging.h"
#include "devices/display_config.h"
#include "devices/extend_desktop.h"
#include "tools/arguments.h"
#include "tools/subcommands.h"

#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace marvix::tools {

namespace {

// Runs xrandr with `arguments` (found in PATH, no shell); its standard
// output in `output` when given. False when it could not run or failed, with
// the reason in `why`.
bool runXrandr(const std::vector<std::string>& arguments, std::string* output, std::string& why) {
    std::vector<gchar*> argv{const_cast<gchar*>("xrandr")};
    for (const std::string& a : arguments)
        argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL |
                                   (output ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL));
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, flags, nullptr, nullptr,
                      output ? &out : nullptr, &err, &status, &error)) {
        why = error ? error->message : "cannot be started";
        if (error)
            g_error_free(error);
        return false;
    }
    if (output && out)
        *output = out;
    g_free(out);
    // Its own complaint, first line ("Can't open display", "BadMatch ..."),
    // says more than a status.
    std::string complaint = err ? err : "";
    g_free(err);
    complaint = complaint.substr(0, complaint.find('\n'));
    if (!g_spawn_check_wait_status(status, nullptr)) {
        why = complaint.empty() ? "failed" : complaint;
        return false;
    }
    return true;
}

int failure(const std::string& line) {
    writeSoftwareLogUtf8("extend: " + line);
    return 1;
}

} // namespace

const char* screenCommandsHelp() {
    return "  extend\n"
           "      put every connected screen that is not part of the desktop yet (or mirrors\n"
           "      the primary) right of the primary screen: GNOME's display configuration\n"
           "      when the session has it, else xrandr; exits 0 only when the desktop is\n"
           "      extended afterwards. The client's default extend command\n";
}

int runExtend(int argc, char** argv) {
    if (argc > 0) {
        std::fprintf(stderr, "marvixshop-devices extend: unknown option '%s'\n", argv[0]);
        return kUsageError;
    }
    echoSoftwareLogToTerminal("marvixshop-devices extend");
    switch (mutterExtendDesktop()) {
    case ExtendResult::Extended:
        std::puts("extended through GNOME's display configuration");
        return 0;
    case ExtendResult::Failed:
        return 1;
    case ExtendResult::NoInterface:
        break;
    }
    std::string query, why;
    if (!runXrandr({"--query"}, &query, why))
        return failure("no GNOME display configuration on the session bus, and xrandr: " + why);
    std::vector<XrandrOutput> outputs = parseXrandrQuery(query);
    const std::vector<std::string> arguments = xrandrExtendArguments(outputs);
    if (arguments.empty()) {
        if (xrandrExtended(outputs)) {
            std::puts("nothing to extend: every connected screen is part of the desktop");
            return 0;
        }
        return failure("xrandr: only one screen is connected");
    }
    std::string shown = "xrandr";
    for (const std::string& a : arguments)
        shown += " " + a;
    std::puts(shown.c_str());
    if (!runXrandr(arguments, nullptr, why))
        return failure(shown + ": " + why);
    // The answer is what the desktop shows now.
    if (!runXrandr({"--query"}, &query, why))
        return failure("xrandr: " + why);
    if (!xrandrExtended(parseXrandrQuery(query)))
        return failure(shown + " ran, but the desktop is not extended");
    return 0;
}

} // namespace marvix::tools
