#include "tools/receipt/commands.h"
#include "tools/subcommands.h"

#include <cstdio>
#include <cstring>

namespace {

const char kEncodeHelp[] =
    "usage: marvixshop-receipt encode [--paper MM] [--copies N] [--app-dir DIR] TEMPLATE\n"
    "  Writes to standard output the bytes a print job sends to the printer: every copy,\n"
    "  after its copy number is filled in, one after the other. TEMPLATE is a UTF-8 file\n"
    "  (\"-\" reads standard input). --paper 58 (default), 76 or 80; --copies below 1 prints\n"
    "  one copy; --app-dir is the client's folder: images are cached in its images/, the\n"
    "  software log is written to its log/.\n"
    "  Exit status: 0, or 3 when the template does not parse.\n"
    "\n"
    "Template language: blocks <!--table \"TAG WORDS\">CONTENT</table--> (anything outside\n"
    "the blocks is ignored). TAG is one of text (the default when the first word is not a\n"
    "tag), joint (first character of the content is the filler, the rest is centred), dividing\n"
    "(a full line of the content's character, '-' by default), br, img (content is an image\n"
    "address; size w50 = 50% of 384 dots, or width200 / height200), td (table cells; a run of\n"
    "td is one row, separate rows with tr and /tr). WORDS: left middle right bold underline\n"
    "dw dh dwh (double width/height) and wNN (column width in percent). In the printed bytes\n"
    "_LIAN_NUM_ becomes the copy number in Chinese (一 to 十), _lian_num_ in digits.\n"
    "Example:\n"
    "  <!--table \"middle dwh\">Shop</table-->\n"
    "  <!--table \"dividing\">=</table-->\n"
    "  <!--table 'tr'></table--><!--table \"td w50\">Cola</table-->\n"
    "  <!--table \"td w20 middle\">2</table--><!--table \"td w30 right\">6.00</table-->\n"
    "  <!--table \"joint middle\">-copy _lian_num_</table-->\n";

void usage(FILE* to) {
    fputs(kEncodeHelp, to);
    fputs(marvix::tools::printerCommandsHelp(), to);
}

} // namespace

int main(int argc, char** argv) {
    using namespace marvix::tools;
    return runSubcommand("marvixshop-receipt", argc, argv,
                         {{"encode", runEncode},
                          {"printers", runPrinters},
                          {"print", runPrint},
                          {"drawer", runDrawer}},
                         usage);
}
