#include "tools/devices/commands.h"

#include <cstdio>

namespace marvix::tools {

int runPorts(int, char**) {
    fprintf(stderr, "marvixshop-devices ports: not built yet\n");
    return 70;
}
int runScale(int, char**) {
    fprintf(stderr, "marvixshop-devices scale: not built yet\n");
    return 70;
}
const char* serialCommandsHelp() { return ""; }

} // namespace marvix::tools
