// Receipt images: download into the image folder, scaling, reduction to
// black and white by error diffusion, BMP files and the 24-dot column raster
// of ESC * 33.
//
// Downloaded and scaled files stay in imageFolder() and serve as a cache: a
// source is found again by its whole address (the file is named by the
// address's SHA-256, see imageCacheName), a scaled copy by its source and
// size. So a picture is only ever printed for the address it came from: one
// site's "logo.png" is never another's. The image folder is a folder of its
// own, so no address can name, replace or add a file among the client's own
// (settings, modules, logs); its files are the user's alone (0600, the
// folder 0700). Used on the print thread only; nothing here is thread-safe,
// and nothing throws except std::bad_alloc.
//
// Settings (service.ini, section "Printing"): "imageConnectTimeoutMs"
// (default 5000) and "imageTransferTimeoutMs" (default 15000) bound a
// download, so one stalled image server cannot hold the print thread;
// "imageMaxPixels" (default 33554432) bounds the pixels of a source picture
// that is decoded (see printing/image_decoder.h). "imageCacheDays" (default
// 7): a source downloaded longer ago is fetched again, and its scaled copies
// made anew. "imageCacheBytes" (default 64 MiB): the most the folder keeps;
// trimImageCache() removes the oldest files beyond it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marvix {

// 32-bit pixels, R G B A in memory, rows width * 4 bytes apart.
struct Bitmap {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;
    uint8_t* row(int32_t y) { return pixels.data() + size_t(y) * size_t(width) * 4; }
    const uint8_t* row(int32_t y) const { return pixels.data() + size_t(y) * size_t(width) * 4; }
};

// executableFolder() + "receipt-images/": downloaded sources and their
// scaled BMPs. Made by the first download. (Older versions kept a cache
// named by the address's last part in "images/"; nothing reads it now.)
std::string imageFolder();

// The name a source downloaded from `url` is cached under: the SHA-256 of
// the whole address in lower-case hex, then, when the address's last part
// (after its last '/') holds a '.', a '.' and the letters and digits that
// follow its last '.' (at most 8; "img" when there are none). A source
// without that extension is not scaled, as its address names a file without
// one. Empty when the last part is empty, "." or "..", or the address holds
// a NUL: such an address names no image.
std::string imageCacheName(std::u16string_view url);

inline constexpr int64_t kDefaultImageCacheBytes = int64_t(64) * 1024 * 1024;

// Removes files from `folder`, oldest (last written) first, until the rest
// take at most `maxBytes`. The first form trims imageFolder() to the
// setting; a print job calls it once its receipt is encoded.
void trimImageCache();
void trimImageCache(const std::string& folder, int64_t maxBytes);

// Reads a BMP as saveAsBmp writes them (uncompressed, 24 or 32 bits a pixel,
// rows bottom-up or top-down). False, with an empty bitmap, for anything
// else or a file that does not hold what its header says.
bool readBmp(const std::string& path, Bitmap& bitmap);

// The size an img element asks for, read from its raw attribute text.
struct ImageSizeRequest {
    enum class Mode { None, Percent, Square };
    Mode mode = Mode::None;
    int32_t percent = 0; // 1..100 in percent mode
    int32_t side = 0;    // width and height in square mode
};
ImageSizeRequest readImageSize(std::u16string_view attributes);

// The scaled file of `sourcePath` for the given size: the source path with
// the extension of its file name replaced by the width, the height and
// ".bmp". Empty when the file name has no '.' (no scaling then).
std::string scaledFileName(const std::string& sourcePath, int32_t width, int32_t height);

// Appends the ESC * 33 bands of `bitmap` (a pixel whose red component is 0
// is black), each followed by LF. The band count is height / 24 + 1.
void appendColumnImage(std::string& out, const Bitmap& bitmap);

class ReceiptImage {
public:
    // Full path of the source file once downloaded or found in the cache.
    std::string downloadedPath;
    // Full path of the black-and-white BMP once made or found in the cache.
    std::string scaledPath;

    // Fetches `url` into the image folder unless it was fetched there less
    // than "imageCacheDays" ago. False when the address names no file
    // (imageCacheName), or when the transfer failed, timed out or did not
    // deliver an image; the partial file is then removed (an old copy stays
    // but is not used).
    bool download(const std::u16string& url);
    // Square or free size; nothing when the source has no extension.
    void scaleToSize(int32_t width, int32_t height);
    // `percent` of 384 dots wide, the height in proportion.
    void scaleByPercent(int32_t percent);

    // Error diffusion to pure black and white, threshold 128, in place.
    static void ditherToMonochrome(Bitmap& bitmap);
    // Writes a 24-bit BMP; the file appears whole or not at all.
    static bool saveAsBmp(const Bitmap& bitmap, const std::string& path);

private:
    // The scaled file for width x height: reused when it exists, else made
    // from the downloaded source.
    void scaleOrReuse(int32_t width, int32_t height);
    // Scales, dithers and saves; `source` may be dithered in place.
    void makeScaled(Bitmap& source, int32_t width, int32_t height, const std::string& name);
};

} // namespace marvix
