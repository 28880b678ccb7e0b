// The front door every command-line tool shares: "TOOL COMMAND [OPTIONS]".
#pragma once

#include "common/product.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace marvix::tools {

// Exit status for a command line that cannot be used (sysexits' EX_USAGE).
inline constexpr int kUsageError = 64;

struct Subcommand {
    const char* name;
    int (*run)(int argc, char** argv); // gets the arguments after its own name
    const char* help = nullptr;        // what "TOOL COMMAND --help" prints
};

// Runs the subcommand named by argv[1]. "--help" or "-h" print the usage to
// standard output, "--version" the version; no command or an unknown one
// prints the usage to standard error and gives kUsageError. "--help" or "-h" anywhere after a
// command print that command's help (the tool's usage when it has none) to standard output and give
// 0, whatever else the line holds.
inline int runSubcommand(const char* tool, int argc, char** argv,
                         std::initializer_list<Subcommand> commands, void (*usage)(FILE*)) {
    if (argc >= 2 && !std::strcmp(argv[1], "--version")) {
        std::fputs(marvix::versionLine(tool).c_str(), stdout);
        return 0;
    }
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? kUsageError : 0;
    }
    for (const Subcommand& command : commands) {
        if (std::strcmp(argv[1], command.name))
            continue;
        for (int i = 2; i < argc; ++i) {
            if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
                if (command.help)
                    std::fputs(command.help, stdout);
                else
                    usage(stdout);
                return 0;
            }
        }
        return command.run(argc - 2, argv + 2);
    }
    std::fprintf(stderr, "%s: unknown command '%s'\n", tool, argv[1]);
    usage(stderr);
    return kUsageError;
}

} // namespace marvix::tools
