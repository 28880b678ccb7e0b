#include "tools/devices/commands.h"

#include <cstdio>

namespace marvix::tools {

int runCalls(int, char**) {
    fprintf(stderr, "marvixshop-devices calls: not built yet\n");
    return 70;
}
const char* callCommandsHelp() { return ""; }

} // namespace marvix::tools
