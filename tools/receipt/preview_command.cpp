// marvixshop-receipt preview: a picture of what the printer would print,
// made from the exact bytes of a template's job or of any ESC/POS file.
#include "tools/receipt/commands.h"
#include "tools/receipt/receipt_options.h"

#include "common/text.h"
#include "printing/receipt_preview.h"
#include "printing/receipt_printer.h"

#include <cstdio>

namespace marvix::tools {

const char kPreviewHelp[] =
    "usage: marvixshop-receipt preview [--paper 58|76|80] [--copies N] [--cut CUT] [--app-dir "
    "DIR]\n"
    "                                  TEMPLATE -o OUT.png\n"
    "       marvixshop-receipt preview [--paper 58|76|80] --bytes FILE -o OUT.png\n"
    "  Draws what the printer would print as a PNG, one pixel per printer dot (384 dots wide\n"
    "  for 58 and 76 mm paper, 576 for 80 mm), from the exact bytes: those encode writes for\n"
    "  TEMPLATE (every copy), or the ESC/POS bytes of FILE ('-' for standard input). Text\n"
    "  is drawn in the system's Chinese font (fontconfig) in the printer's 12 x 24 and\n"
    "  24 x 24 cells; images dot for dot. In red: the cut (dashed line), the drawer pulse,\n"
    "  and every command the preview does not know (a box with its bytes, also listed on\n"
    "  standard error). The picture stops at service.ini [Printing] previewMaxRows dot rows\n"
    "  (default 20000) with a red row, and says so on standard error. Exit status: 0, 3\n"
    "  template error, 64 bad command line, 66 input cannot be read, 73 the picture cannot\n"
    "  be written (no file is left at OUT.png then). --cut as for encode.\n";

// Both kinds of input end as one string of printer bytes, which renderEscPos draws without knowing
// where it came from. A template goes through the same encoding as in runEncode, only gathered in
// memory instead of written out.
int runPreview(int argc, char** argv) {
    Arguments args("marvixshop-receipt preview", argc, argv);
    ReceiptOptions o;
    if (!readReceiptOptions(args,
                            kPaperOption | kCopiesOption | kCutOption | kAppDirOption |
                                kBytesOption | kOutputOption,
                            1, o))
        return kUsageError;
    // The two sides are equal when both inputs are missing or both are given, and either is an
    // error. With a TEMPLATE and --bytes together it is false == false, and the second message is
    // chosen.
    if (o.files.empty() == o.bytesFile.empty()) {
        args.fail(o.files.empty() ? "a TEMPLATE file or --bytes FILE is needed"
                                  : "give either a TEMPLATE or --bytes FILE, not both");
        return kUsageError;
    }
    if (o.output.empty()) {
        args.fail("-o OUT.png is needed: where the picture goes");
        return kUsageError;
    }
    echoSoftwareLogToTerminal(args.who());

    std::string bytes;
    std::string reason;
    // This width stands for --bytes and for an empty template. After a template has been encoded,
    // the printer's own width replaces it.
    int dotWidth = previewDotWidth(o.paper);
    if (!o.bytesFile.empty()) {
        if (!readWholeFile(o.bytesFile, bytes, reason)) {
            std::fprintf(stderr, "%s: cannot read %s: %s\n", args.who().c_str(),
                         o.bytesFile.c_str(), reason.c_str());
            return kNoInput;
        }
    } else {
        std::u16string templateText;
        if (!readTemplateFile(o.files[0], templateText, reason)) {
            std::fprintf(stderr, "%s: cannot read %s: %s\n", args.who().c_str(), o.files[0].c_str(),
                         reason.c_str());
            return kNoInput;
        }
        choosePrinterCodePage();
        // Unlike encode, an empty template does not end the command: bytes stays empty and a
        // picture is still rendered and written.
        if (!templateText.empty()) {
            ReceiptPrinter printer;
            printer.resetForJob();
            const JobCopies outcome = encodeJobCopies(printer, o.paper, o.copies, templateText,
                                                      [&](const std::string& copy) {
                                                          // The copies are joined in order without anything
                                                          // between them, just as encode writes them.
                                                          // Appending has no failure to report, hence the
                                                          // constant true.
                                                          bytes += copy;
                                                          return true;
                                                      });
            // Returns before anything is rendered, so a faulty template leaves OUT.png untouched
            // even if some bytes were gathered.
            if (outcome == JobCopies::TemplateError) {
                std::fprintf(stderr, "%s: template error (result code 3)\n", args.who().c_str());
                return 3;
            }
            // Takes the width the job was really encoded for, so that the picture's lines are as
            // wide as the printer's.
            dotWidth = printer.dotWidth();
        }
    }

    const std::shared_ptr<PreviewFont> font = PreviewFont::system();
    // A missing font is no error: the layout, images and commands can still be judged with boxes
    // in place of the characters, so the command goes on.
    if (!font->usable())
        std::fprintf(stderr,
                     "%s: no Chinese font found through fontconfig: characters are drawn as "
                     "boxes (install fonts-wqy-microhei or fonts-noto-cjk)\n",
                     args.who().c_str());
    PreviewLimits limits;
    limits.maxRows = previewMaxRowsSetting();
    const EscPosPreview preview = renderEscPos(bytes, dotWidth, *font, limits);
    int unknown = 0;
    for (const PreviewMark& mark : preview.marks) {
        // Cuts and drawer pulses are marks as well, but they are understood commands and show in
        // the picture; only unknown ones are listed and counted.
        if (mark.kind != PreviewMark::Unknown)
            continue;
        ++unknown;
        std::string hex;
        // Room for two hex digits, a space and the closing null: the byte 0x1B becomes "1B ". That
        // trailing space is why the message below has "%sat" without a gap.
        char two[4];
        // At most 16 bytes are shown, which keeps the message short for a long command. Taking
        // them as unsigned char matters: where char is signed, 0x9B would be widened to a negative
        // int and print as FFFFFF9B.
        for (unsigned char b : mark.bytes.substr(0, 16)) {
            std::snprintf(two, sizeof two, "%02X ", b);
            hex += two;
        }
        std::fprintf(stderr, "%s: unknown command %sat x %d, y %d\n", args.who().c_str(),
                     hex.c_str(), mark.x, mark.y);
    }
    // A picture that stopped early is still written below and the exit status stays 0; this
    // message is what tells that the end is missing.
    if (preview.stop != PreviewStop::None)
        std::fprintf(stderr, "%s: %s\n", args.who().c_str(),
                     previewStopMessage(preview, bytes.size(), limits).c_str());
    // reason is reused from the reading step, which left it unneeded by succeeding; here it gets
    // the cause of the failed write.
    if (!writePreviewPng(preview.picture, o.output, reason)) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", args.who().c_str(), o.output.c_str(),
                     reason.c_str());
        return kCannotCreate;
    }
    // Bytes carry no paper width: bytes made for 80 mm paper look broken
    // previewed at 58.
    if (!o.bytesFile.empty())
        std::printf("previewed for %d mm paper (%d dots a line)%s\n", o.paper, dotWidth,
                    o.paper == 80 ? "" : "; bytes made for 80 mm paper need --paper 80");
    // Sums up what was drawn. Unknown commands do not change the exit status, so their count here
    // and the list on standard error are the signs to look for.
    std::printf("%s: %d x %d dots, %zu lines, %d unknown command%s; font %s\n", o.output.c_str(),
                preview.picture.width, preview.picture.height, preview.lines.size(), unknown,
                unknown == 1 ? "" : "s", font->usable() ? font->description().c_str() : "none");
    return 0;
}

} // namespace marvix::tools
