#include "tools/receipt/commands.h"

#include <cstdio>
#include <cstring>

namespace {

void usage(FILE* to) {
    fprintf(to, "usage: marvixshop-receipt encode [--paper MM] [--copies N] [--app-dir DIR] "
                "TEMPLATE\n");
    fputs(marvix::tools::printerCommandsHelp(), to);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 64 : 0;
    }
    const char* command = argv[1];
    if (!strcmp(command, "encode"))
        return marvix::tools::runEncode(argc - 2, argv + 2);
    if (!strcmp(command, "printers"))
        return marvix::tools::runPrinters(argc - 2, argv + 2);
    if (!strcmp(command, "print"))
        return marvix::tools::runPrint(argc - 2, argv + 2);
    if (!strcmp(command, "drawer"))
        return marvix::tools::runDrawer(argc - 2, argv + 2);
    fprintf(stderr, "marvixshop-receipt: unknown command '%s'\n", command);
    usage(stderr);
    return 64;
}
