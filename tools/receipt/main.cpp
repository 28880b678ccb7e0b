/*
 * Hands the command line to runSubcommand with a table that pairs each receipt command's name with
 * its handler and help text, and prints all the help texts when general usage is asked for.
 */
#include "tools/receipt/commands.h"
#include "tools/subcommands.h"

#include <cstdio>
#include <cstring>

namespace {

void usage(FILE* to) {
    using namespace marvix::tools;
    fputs("usage: marvixshop-receipt COMMAND [OPTIONS]   (COMMAND --help for one command)\n\n", to);
    // The order here is the order on the screen, independent of the table in main.
    for (const char* help :
         {kEncodeHelp, kPreviewHelp, kPrintersHelp, kPrintHelp, kDrawerHelp, kStatusHelp}) {
        fputs(help, to);
        fputs("\n", to);
    }
}

} // namespace

int main(int argc, char** argv) {
    using namespace marvix::tools;
    return runSubcommand("marvixshop-receipt", argc, argv,
                         {{"encode", runEncode, kEncodeHelp},
                          {"preview", runPreview, kPreviewHelp},
                          {"printers", runPrinters, kPrintersHelp},
                          {"print", runPrint, kPrintHelp},
                          {"drawer", runDrawer, kDrawerHelp},
                          {"status", runStatus, kStatusHelp}},
                         usage);
}
