#include "tools/receipt/commands.h"

#include <cstdio>

namespace marvix::tools {

namespace {
int notYet(const char* name) {
    fprintf(stderr, "marvixshop-receipt %s: not built yet\n", name);
    return 70;
}
} // namespace

int runPrinters(int, char**) { return notYet("printers"); }
int runPrint(int, char**) { return notYet("print"); }
int runDrawer(int, char**) { return notYet("drawer"); }
const char* printerCommandsHelp() { return ""; }

} // namespace marvix::tools
