// Decoding of downloaded receipt images.
//
// Only the formats receipts have always used are read: PNG, JPEG, GIF, BMP,
// TIFF and ICO, told apart by their first bytes, never by the file name.
// Every other format (PNM, HDR, PSD, TGA, SVG, ...) is refused before any
// decoder sees the file: an image address is outside input, and the
// decoders of those formats are where hostile files have done harm.
//
// PNG and JPEG, nearly every receipt picture, are decoded by libpng and
// libjpeg-turbo straight into the bitmap; GIF, BMP, TIFF and ICO by the
// gdk-pixbuf loader of that one format; BMP and ICO headers are checked
// against the file first, since those loaders size buffers from them
// unchecked (image_headers.h). The width and height are read from
// the header and checked against `maxPixels` before a pixel buffer is asked
// for; a file far larger than any image of that many pixels is refused
// unread.
//
// Any thread; calls share no state. Nothing throws except std::bad_alloc.
#pragma once

#include "printing/receipt_image.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace marvix {

// The pixel bound receipts use unless service.ini [Printing] imageMaxPixels
// says otherwise: 32 M pixels (128 MB decoded), so a 24-megapixel photo
// still prints.
inline constexpr int64_t kDefaultMaxImagePixels = int64_t(32) * 1024 * 1024;

enum class ImageFormat { Unknown, Png, Jpeg, Gif, Bmp, Tiff, Ico };

// The format named by a file's first bytes (12 are enough); Unknown for
// every format not listed above.
ImageFormat sniffImageFormat(std::string_view head);

enum class DecodeResult {
    Decoded,
    NotSupported, // not one of the formats above, or not a picture at all
    TooLarge,     // more than the bound of pixels, or a file far too large
    Broken,       // unreadable, truncated or malformed
};

// True for a size every decoder here accepts: both sides above 0 and within
// 32 bits, and no more than `maxPixels` pixels in all.
bool withinPixelBound(int64_t width, int64_t height, int64_t maxPixels);

// Reads width and height from the header alone. They are set only when the
// result is Decoded.
DecodeResult readImageDimensions(const std::string& path, int64_t maxPixels, int32_t& width,
                                 int32_t& height);

// Decodes `path` into 8-bit RGBA (no alpha in the file gives 255). Anything
// but Decoded leaves `bitmap` empty.
DecodeResult decodeImageFile(const std::string& path, int64_t maxPixels, Bitmap& bitmap);

} // namespace marvix
