// The subcommands of marvixshop-receipt. Each takes the arguments after its
// own name and returns the process exit status.
#pragma once

namespace marvix::tools {

// encode [--paper MM] [--copies N] [--app-dir DIR] TEMPLATE
int runEncode(int argc, char** argv);

// printers | print ... | drawer ...
int runPrinters(int argc, char** argv);
int runPrint(int argc, char** argv);
int runDrawer(int argc, char** argv);

// Help text of the printer subcommands, appended to the tool's --help.
const char* printerCommandsHelp();

} // namespace marvix::tools
