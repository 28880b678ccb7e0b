/*
 * Turns the command line into HostOptions through a table of prefixes, then checks the values that
 * have a form of their own, and separately carries out a pending cache request. Parsing stops at
 * the first bad argument, while the landline and printer checks wait until all arguments are read,
 * so they see only the final value of a repeated switch.
 */
#include "host/startup.h"

#include "common/cache.h"
#include "common/settings.h"
#include "printing/network_printer.h"

namespace marvix {

namespace {

struct Switch {
    const char* prefix;
    std::string HostOptions::*field;
};

// Each prefix ends with "=" and none begins another, so an argument matches at most one row. A new
// row needs a string field in HostOptions and a line in hostUsage().
const Switch kSwitches[] = {
    {"--start-url=", &HostOptions::startUrl},     {"--app-dir=", &HostOptions::appDir},
    {"--printer=", &HostOptions::printer},        {"--landline=", &HostOptions::landline},
    {"--message-log=", &HostOptions::messageLog},
};

} // namespace

std::optional<HostOptions> parseHostSwitches(const std::vector<std::string>& args,
                                             std::string& error) {
    HostOptions options;
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after --help, so a later unknown argument still makes the whole call
            // fail.
            options.help = true;
            continue;
        }
        if (arg == "--version") {
            options.version = true;
            continue;
        }
        bool known = false;
        for (const Switch& s : kSwitches) {
            const std::string prefix = s.prefix;
            // An argument shorter than the prefix compares unequal, so "--printer" without "="
            // ends up as an unknown argument, while "--printer=" matches and is reported as
            // lacking a value.
            if (arg.compare(0, prefix.size(), prefix) != 0)
                continue;
            known = true;
            std::string value = arg.substr(prefix.size());
            if (value.empty()) {
                // Drops the "=" for the message: "--printer=" is named as "--printer".
                error = "the switch " + prefix.substr(0, prefix.size() - 1) + " needs a value";
                return std::nullopt;
            }
            options.*(s.field) = std::move(value);
        }
        if (!known) {
            error = "unknown argument: " + arg;
            return std::nullopt;
        }
    }
    if (!options.landline.empty()) {
        bool understood = false;
        // Something must follow the kind: "sim:" has 4 characters, no more than its prefix, and is
        // refused, while "sim:a" has 5 and passes. Whether the socket or module exists is not
        // checked here.
        for (const std::string kind : {"sim:", "module:"})
            understood = understood || (options.landline.compare(0, kind.size(), kind) == 0 &&
                                        options.landline.size() > kind.size());
        if (!understood) {
            error = "--landline takes sim:SOCKET (the simulated caller-ID box) or module:PATH";
            return std::nullopt;
        }
    }
    // Only values that isNetworkPrinter recognises must parse as an address; others are kept
    // unchecked as a device or file path.
    if (isNetworkPrinter(options.printer) && !parseNetworkPrinter(options.printer)) {
        error = "--printer=" + options.printer +
                " is not a network printer address: tcp://HOST or tcp://HOST:PORT (port 9100 "
                "when left out, an IPv6 address in brackets)";
        return std::nullopt;
    }
    return options;
}

std::string hostUsage() {
    return "usage: marvixshop [switches]\n"
           "  --start-url=URL       open URL instead of the start page setting\n"
           "  --app-dir=DIR         use DIR instead of the executable's folder\n"
           "                        (logs, ordex.ini, service.ini, receipt images)\n"
           "  --printer=PATH        print to PATH (a device or a file) instead of the\n"
           "                        USB printers found\n"
           "  --printer=tcp://HOST[:PORT]  print to a network printer (port 9100 by default)\n"
           "  --landline=sim:SOCKET use the simulated caller-ID box, driven through SOCKET\n"
           "  --landline=module:PATH use the caller-ID box maker's module at PATH\n"
           "  --message-log=FILE    append one line per message the host window handles\n"
           "  --help                print this text and exit\n"
           "  --version             print the version and exit\n"
           "Files: logs, ordex.ini and receipt images beside the executable, or, when\n"
           "installed, in $XDG_STATE_HOME/marvixshop/ (~/.local/state/marvixshop/);\n"
           "deployment settings in service.ini beside the executable, or, when\n"
           "installed, in the file installed.ini names (/etc/marvixshop/service.ini).\n";
}

bool applyCacheRequest(const std::string& configPath, const std::string& cacheFolder) {
    if (readClearCache(configPath) != 1)
        return false;
    // The flag is reset before the folder is emptied, so a start that ends during the clearing
    // does not repeat it next time.
    writeClearCache(configPath, 0);
    clearCacheFolder(cacheFolder);
    return true;
}

} // namespace marvix
