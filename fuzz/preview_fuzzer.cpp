// Receipt previews: ESC/POS bytes as `marvixshop-receipt preview --bytes`
// reads them, and templates as the print thread draws them with
// [Printing] previewFolder set (the encoder passes ESC and GS through in
// text, so a page can send any command).
//
// Input: byte 0 % 4 picks what the rest is: 0 ESC/POS bytes on 58 mm paper,
// 1 the same on 80 mm, 2 a UTF-8 template on 58 mm, 3 on 80 mm. Image
// addresses of templates are answered by a loopback server with text, so
// they print nothing and no other machine is reached.
//
// The picture is bounded at kMaxRows here, a tenth of the default, so that
// runs go to the commands rather than to blank paper; the bound is the same
// code at any size.
#include "common/text.h"
#include "fuzz/fuzz_support.h"
#include "printing/receipt_preview.h"
#include "printing/receipt_printer.h"

#include <algorithm>

using namespace marvix;

namespace {

constexpr int kMaxRows = 2000;

fuzz::OneAnswerServer& imageServer() {
    static fuzz::OneAnswerServer server;
    return server;
}

PreviewFont& font() {
    static const std::shared_ptr<PreviewFont> shared = PreviewFont::system();
    return *shared;
}

void check(const EscPosPreview& preview, int dotWidth, size_t size) {
    const PreviewPicture& p = preview.picture;
    if (p.width != dotWidth || p.height < 1 ||
        p.rgb.size() != size_t(p.width) * size_t(p.height) * 3)
        fuzz::fail("a picture whose size does not match its pixels");
    if (p.height > kMaxRows + kPreviewMarkRows)
        fuzz::fail("a picture past its row bound");
    if (preview.bytesDrawn > size)
        fuzz::fail("more bytes drawn than given");
    const bool stopMark = !preview.marks.empty() && preview.marks.back().kind == PreviewMark::Stop;
    if (stopMark != (preview.stop != PreviewStop::None))
        fuzz::fail("a stop without its mark, or a mark without a stop");
    if (preview.stop == PreviewStop::None && preview.bytesDrawn != size)
        fuzz::fail("bytes left undrawn without a stop");
    if (preview.stop == PreviewStop::TimeLimit)
        fuzz::fail("a preview without a deadline stopped at one");
    // Every unknown command drawn above the bound shows its red box: the
    // top left corner of its frame is red.
    for (const PreviewMark& mark : preview.marks) {
        if (mark.kind != PreviewMark::Unknown || mark.x >= p.width ||
            mark.y + kPreviewMarkRows > std::min(p.height, kMaxRows))
            continue;
        if (mark.x < 0 || mark.y < 0 || !p.red(mark.x, mark.y))
            fuzz::fail("an unknown command without its red box");
    }
}

} // namespace

// fontconfig keeps what it allocates when the font is first looked up for
// the life of the process, and part of it is unreachable by then (the test
// suite leaves it out too: tests/lsan.supp). Its code has no frame
// pointers, so such a stack ends in the library; a leak of ours made with
// plain new or malloc is still reported.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so.1\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useScratchAsClientFolder();
    setPrinterCodePage("GBK");
    imageServer().setAnswer("text/plain", "not a picture");
    imageServer().routeAllTransfersHere();
    font();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const int kind = data[0] % 4;
    const bool wide = kind % 2 == 1;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    int dotWidth = previewDotWidth(wide ? 80 : 58);
    if (kind >= 2) {
        ReceiptPrinter printer;
        printer.resetForJob();
        std::vector<std::string> copies;
        if (!encodeJobCopies(printer, wide ? 80 : 58, 1, toUtf16(bytes), copies))
            return 0;
        bytes.clear();
        for (const std::string& copy : copies)
            bytes += copy;
        dotWidth = printer.dotWidth();
        fuzz::emptyFolder(fuzz::scratchFolder());
    }
    PreviewLimits limits;
    limits.maxRows = kMaxRows;
    check(renderEscPos(bytes, dotWidth, font(), limits), dotWidth, bytes.size());
    return 0;
}
