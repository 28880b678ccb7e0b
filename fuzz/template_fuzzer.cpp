// Print templates as the page sends them: parsed and encoded into the copies
// a print job writes, images included.
//
// Input: byte 0 picks the paper width, byte 1 the copies (as the page may
// give any number, negative ones too), the rest is the template: UTF-16LE
// after a byte-order mark FF FE (lone surrogates and all), else UTF-8.
// Every image address is answered by a loopback server with a small BMP, so
// the download, scaling and dithering run without any other machine.
#include "common/text.h"
#include "fuzz/fuzz_support.h"
#include "printing/receipt_printer.h"

#include <cstring>

using namespace marvix;

namespace {

// A 16 x 2 24-bit BMP, black and white stripes: small and flat, so that an
// image scaled to the paper's width stays a few rows high and the run goes
// to the template rather than to resampling.
std::string smallBmp() {
    const int width = 16, height = 2;
    const int rowBytes = width * 3; // a multiple of 4: no row padding
    const uint32_t pixelBytes = uint32_t(rowBytes * height);
    std::string out;
    auto le16 = [&](uint16_t v) { out.append({char(v & 0xFF), char(v >> 8)}); };
    auto le32 = [&](uint32_t v) {
        le16(uint16_t(v & 0xFFFF));
        le16(uint16_t(v >> 16));
    };
    out += "BM";
    le32(54 + pixelBytes);
    le32(0);
    le32(54);
    le32(40);
    le32(width);
    le32(height);
    le16(1);
    le16(24);
    le32(0);
    le32(pixelBytes);
    le32(2835);
    le32(2835);
    le32(0);
    le32(0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out.append(3, (x + y) % 2 ? char(0xFF) : char(0));
    return out;
}

fuzz::OneAnswerServer& imageServer() {
    static fuzz::OneAnswerServer server;
    return server;
}

int32_t paperWidth(uint8_t selector) {
    switch (selector % 4) {
    case 0:
        return 58;
    case 1:
        return 76;
    case 2:
        return 80;
    default:
        // Anything else the page may send: the printer falls back to 58 mm.
        return int32_t(int8_t(selector)) * 7;
    }
}

std::u16string templateText(const uint8_t* data, size_t size) {
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        std::u16string text((size - 2) / 2, u'\0');
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = char16_t(data[2 + 2 * i] | (data[3 + 2 * i] << 8));
        return text;
    }
    return toUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useScratchAsClientFolder();
    setPrinterCodePage("GBK");
    imageServer().setAnswer("image/bmp", smallBmp());
    imageServer().routeAllTransfersHere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const int32_t paper = paperWidth(data[0]);
    const int32_t copies = int32_t(int8_t(data[1])) % 12;
    const std::u16string text = templateText(data + 2, size - 2);

    ReceiptPrinter printer;
    printer.resetForJob();
    std::vector<std::string> out;
    const bool ok = encodeJobCopies(printer, paper, copies, text, out);
    if (ok && out.empty())
        fuzz::fail("a template reported as encoded gave no copy");
    if (!ok && !out.empty())
        fuzz::fail("a template error left copies behind");
    for (const std::string& copy : out) {
        if (copy.empty())
            fuzz::fail("an empty copy");
    }
    // Downloads and scaled images are a cache keyed by name: each input
    // starts without the previous input's files.
    fuzz::emptyFolder(fuzz::scratchFolder());
    return 0;
}
