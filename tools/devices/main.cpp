/*
 * Ties the command names ports, scale, calls and extend to their functions and help texts, and
 * leaves the choice among them to runSubcommand. A new command needs a row in the table in main
 * and its help text in usage.
 */
#include "tools/devices/commands.h"
#include "tools/subcommands.h"

#include <cstdio>
#include <cstring>

namespace {

void usage(FILE* to) {
    fputs("usage: marvixshop-devices COMMAND [OPTIONS]\n", to);
    fputs(marvix::tools::portsHelp(), to);
    fputs(marvix::tools::scaleHelp(), to);
    fputs(marvix::tools::callCommandsHelp(), to);
    fputs(marvix::tools::screenCommandsHelp(), to);
}

} // namespace

int main(int argc, char** argv) {
    using namespace marvix::tools;
    return runSubcommand("marvixshop-devices", argc, argv,
                         {{"ports", runPorts, portsHelp()},
                          {"scale", runScale, scaleHelp()},
                          {"calls", runCalls, callCommandsHelp()},
                          {"extend", runExtend, screenCommandsHelp()}},
                         usage);
}
