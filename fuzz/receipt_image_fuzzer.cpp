// Receipt images as an image server may deliver them: the bytes are stored as
// the downloaded file, then decoded, scaled to the paper, reduced to black and
// white, saved as BMP and turned into printer raster, as a print job does.
//
// Input: the file exactly as served, so that any image file is a seed as it
// stands. Its length picks the size asked for: a percent of the paper or a
// square side, kept small, since the scaling itself is not what is tested.
#include "fuzz/fuzz_support.h"
#include "printing/image_decoder.h"
#include "printing/receipt_image.h"

using namespace marvix;

namespace {

// The most pixels decoded here, and the longest side the print path scales:
// several times what a receipt picture has (a logo is 384 dots wide), and
// few enough that each run takes milliseconds under the sanitizers. Larger
// pictures only run the same code for longer.
constexpr int64_t kPixels = int64_t(4) * 1024 * 1024;
constexpr int32_t kPrintSide = 1024;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useScratchAsClientFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The decoder goes by the contents; the extension only says that the
    // file may be scaled.
    const std::string path = fuzz::scratchFolder() + "image.png";
    fuzz::writeWholeFile(path, std::string_view(reinterpret_cast<const char*>(data), size));

    // The decoder on its own, and our BMP reader on the same bytes: a
    // downloaded file may carry the name of a scaled one.
    Bitmap bitmap;
    const DecodeResult decoded = decodeImageFile(path, kPixels, bitmap);
    if (decoded == DecodeResult::Decoded) {
        if (bitmap.width <= 0 || bitmap.height <= 0 ||
            bitmap.pixels.size() != size_t(bitmap.width) * size_t(bitmap.height) * 4)
            fuzz::fail("a decoded bitmap whose size does not match its pixels");
    } else if (bitmap.width != 0 || bitmap.height != 0 || !bitmap.pixels.empty()) {
        fuzz::fail("a failed decode left a bitmap behind");
    }
    Bitmap stored;
    if (readBmp(path, stored)) {
        if (stored.pixels.size() != size_t(stored.width) * size_t(stored.height) * 4)
            fuzz::fail("a BMP whose size does not match its pixels");
        std::string raster;
        appendColumnImage(raster, stored);
    }

    // The print path: scaled as an img element asks, then printed. It
    // decodes again, with the client's own bound (32 M pixels). A percent of
    // the paper keeps the picture's shape: one many times taller than wide
    // is asked for as a square instead, else it would be scaled to hundreds
    // of thousands of rows.
    if (decoded == DecodeResult::TooLarge ||
        (decoded == DecodeResult::Decoded &&
         (bitmap.width > kPrintSide || bitmap.height > kPrintSide))) {
        fuzz::emptyFolder(fuzz::scratchFolder());
        return 0;
    }
    const bool tall = decoded == DecodeResult::Decoded && bitmap.height / 16 > bitmap.width;
    ReceiptImage image;
    image.downloadedPath = path;
    if (size % 2 || tall)
        image.scaleToSize(int32_t(1 + size % 64), int32_t(1 + size % 64));
    else
        image.scaleByPercent(int32_t(1 + size % 16));
    if (!image.scaledPath.empty()) {
        Bitmap scaled;
        if (!readBmp(image.scaledPath, scaled))
            fuzz::fail("a scaled image that cannot be read back");
        std::string raster;
        appendColumnImage(raster, scaled);
    }
    fuzz::emptyFolder(fuzz::scratchFolder());
    return 0;
}
