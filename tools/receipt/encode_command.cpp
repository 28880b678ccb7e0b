// marvixshop-receipt encode: the bytes a print job would send to the printer.
#include "tools/receipt/commands.h"
#include "tools/receipt/receipt_options.h"

#include "common/text.h"
#include "printing/receipt_printer.h"

#include <cstdio>
#include <string>

namespace marvix::tools {

const char kEncodeHelp[] =
    "usage: marvixshop-receipt encode [--paper 58|76|80] [--copies N] [--cut CUT] [--app-dir DIR]\n"
    "                                 TEMPLATE\n"
    "  Writes to standard output the bytes a print job sends to the printer: every copy,\n"
    "  after its copy number is filled in, one after the other. TEMPLATE is a UTF-8 file\n"
    "  (\"-\" reads standard input). --paper 58 (default), 76 or 80, the widths the client\n"
    "  tells apart (the page's other widths print as 58); --copies below 1 prints one copy,\n"
    "  above [Printing] maxCopies (default 20) that many; --cut esc-i (ESC i), gs-v\n"
    "  (GS V 66 0), gs-v-full (GS V 65 0) or none ends each receipt instead of what\n"
    "  [Printing] cut says (default esc-i); --app-dir is the client's\n"
    "  folder: images are cached in its receipt-images/, the software log is written to\n"
    "  its log/ (without it, the folder of this program). What is logged is shown on\n"
    "  standard error too.\n"
    "  Exit status: 0, 3 when the template does not parse, 64 for a bad command line.\n"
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

// Only the job's bytes go to standard output; messages and the echoed log go to standard error, so
// the output can be piped to a printer or a file. The steps are those preview uses for a template:
// read, choose the code page, reset the printer, encode the copies.
int runEncode(int argc, char** argv) {
    Arguments args("marvixshop-receipt encode", argc, argv);
    ReceiptOptions o;
    if (!readReceiptOptions(args, kPaperOption | kCopiesOption | kCutOption | kAppDirOption, 1, o))
        return kUsageError;
    if (o.files.empty()) {
        args.fail("a TEMPLATE file is needed (\"-\" reads standard input)");
        return kUsageError;
    }
    // Comes after the command line checks and before the template is read, so whatever is logged
    // from reading and encoding shows up on the terminal.
    echoSoftwareLogToTerminal(args.who());
    std::u16string templateText;
    std::string reason;
    // On failure reason holds the text for the message and templateText is not used. A file that
    // is readable but empty passes this check and is dealt with below.
    if (!readTemplateFile(o.files[0], templateText, reason)) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", args.who().c_str(),
                     o.files[0] == "-" ? "standard input" : o.files[0].c_str(), reason.c_str());
        return kNoInput;
    }

    // Done before any text is turned into printer bytes, so that all copies are encoded under the
    // same choice.
    choosePrinterCodePage();
    // A print job with an empty template succeeds without writing anything.
    if (templateText.empty())
        return 0;

    // One printer object serves all copies and is reset once, ahead of the first; the reset
    // belongs to the job, not to the copy.
    ReceiptPrinter printer;
    printer.resetForJob();
    // Each copy is written as soon as it is made, as the print job does.
    const JobCopies outcome =
        encodeJobCopies(printer, o.paper, o.copies, templateText, [](const std::string& copy) {
            // A short count means that not all bytes were taken, for example on a full disk.
            // Returning false tells encodeJobCopies that this copy did not get out.
            return std::fwrite(copy.data(), 1, copy.size(), stdout) == copy.size();
        });
    // Has a status of its own, so a script can tell a faulty template from a bad command line (64)
    // or failed output.
    if (outcome == JobCopies::TemplateError) {
        std::fprintf(stderr, "%s: template error (result code 3)\n", args.who().c_str());
        return 3;
    }
    // fwrite may only have filled the stdio buffer, so a full disk can first show at the flush;
    // without this check such a loss would end with status 0. After a failed write the flush is
    // not tried.
    if (outcome == JobCopies::WriteFailed || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: cannot write the output\n", args.who().c_str());
        return kIoError;
    }
    return 0;
}

} // namespace marvix::tools
