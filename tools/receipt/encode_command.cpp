#include "tools/receipt/commands.h"

#include <cstdio>

namespace marvix::tools {

int runEncode(int, char**) {
    fprintf(stderr, "marvixshop-receipt encode: not built yet\n");
    return 70;
}

} // namespace marvix::tools
