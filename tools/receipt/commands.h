// The subcommands of marvixshop-receipt. Each takes the arguments after its
// own name and returns the process exit status; each has a help text, which
// "marvixshop-receipt COMMAND --help" prints.
#pragma once

namespace marvix::tools {

// encode [--paper MM] [--copies N] [--app-dir DIR] TEMPLATE
int runEncode(int argc, char** argv);
// printers | print ... | drawer ... | status ...
int runPrinters(int argc, char** argv);
int runPrint(int argc, char** argv);
int runDrawer(int argc, char** argv);
int runStatus(int argc, char** argv);
// preview [--paper MM] [--copies N] [--app-dir DIR] (TEMPLATE | --bytes FILE) -o OUT.png
int runPreview(int argc, char** argv);

extern const char kEncodeHelp[];
extern const char kPrintersHelp[];
extern const char kPrintHelp[];
extern const char kDrawerHelp[];
extern const char kStatusHelp[];
extern const char kPreviewHelp[];

} // namespace marvix::tools
