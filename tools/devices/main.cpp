#include "tools/devices/commands.h"

#include <cstdio>
#include <cstring>

namespace {

void usage(FILE* to) {
    fputs("usage: marvixshop-devices COMMAND [OPTIONS]\n", to);
    fputs(marvix::tools::serialCommandsHelp(), to);
    fputs(marvix::tools::callCommandsHelp(), to);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 64 : 0;
    }
    const char* command = argv[1];
    if (!strcmp(command, "ports"))
        return marvix::tools::runPorts(argc - 2, argv + 2);
    if (!strcmp(command, "scale"))
        return marvix::tools::runScale(argc - 2, argv + 2);
    if (!strcmp(command, "calls"))
        return marvix::tools::runCalls(argc - 2, argv + 2);
    fprintf(stderr, "marvixshop-devices: unknown command '%s'\n", command);
    usage(stderr);
    return 64;
}
