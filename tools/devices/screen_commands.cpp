// extend: the default extend command of the client (service.ini [Screens]
// extendCommand): turns on every connected output that is not yet part of
// the desktop, right of the primary, through xrandr.
#include "tools/devices/commands.h"

#include "devices/extend_desktop.h"
#include "tools/subcommands.h"

#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace marvix::tools {

namespace {

// Runs xrandr with `arguments` (found in PATH, no shell); its standard
// output in `output` when given. False when it could not run or failed.
bool runXrandr(const std::vector<std::string>& arguments, std::string* output) {
    std::vector<gchar*> argv{const_cast<gchar*>("xrandr")};
    for (const std::string& a : arguments)
        argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL |
                                   (output ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL));
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, flags, nullptr, nullptr,
                      output ? &out : nullptr, nullptr, &status, &error)) {
        std::fprintf(stderr, "marvixshop-devices extend: xrandr: %s\n",
                     error ? error->message : "cannot be started");
        if (error)
            g_error_free(error);
        return false;
    }
    if (output && out)
        *output = out;
    g_free(out);
    if (!g_spawn_check_wait_status(status, nullptr)) {
        std::fprintf(stderr, "marvixshop-devices extend: xrandr failed\n");
        return false;
    }
    return true;
}

} // namespace

const char* screenCommandsHelp() {
    return "  extend\n"
           "      turn on every connected screen that is not part of the desktop yet, right\n"
           "      of the primary screen (xrandr); the client's default extend command\n";
}

int runExtend(int argc, char** argv) {
    if (argc > 0) {
        std::fprintf(stderr, "marvixshop-devices extend: unknown option '%s'\n", argv[0]);
        return kUsageError;
    }
    std::string query;
    if (!runXrandr({"--query"}, &query))
        return 1;
    const std::vector<std::string> arguments = xrandrExtendArguments(parseXrandrQuery(query));
    if (arguments.empty()) {
        std::puts("nothing to extend: every connected screen is part of the desktop");
        return 0;
    }
    std::string shown = "xrandr";
    for (const std::string& a : arguments)
        shown += " " + a;
    std::puts(shown.c_str());
    return runXrandr(arguments, nullptr) ? 0 : 1;
}

} // namespace marvix::tools
