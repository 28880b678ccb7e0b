// Checks of BMP and ICO headers, made before a gdk-pixbuf loader sees the
// file. Those loaders size their buffers from header fields before they
// check them: the length of a BMP's info header and the offset of its
// pixels, an icon picture's offset and its palette. A file of a few hundred
// bytes could make them reserve gigabytes, which the file can never fill.
// Only what every real file of the format has is asked for, so no picture
// that the loaders read is refused.
//
// Any thread; the file is read with pread, its stream position is kept.
#pragma once

#include "printing/image_decoder.h"

#include <cstdint>
#include <cstdio>

namespace marvix {

// A BMP file header and info header: the info header of a kind the loader
// knows (12, 40, 52, 56, 64, 108 or 124 bytes) and inside the file, the
// pixels' offset within the file, a width above 0, a height other than 0,
// 1, 4, 8, 16, 24 or 32 bits a pixel, and up to 8 bits a palette of no more
// colours than the pixels can name, inside the file. Decoded when all hold,
// TooLarge for more pixels than `maxPixels`, Broken otherwise.
DecodeResult checkBmpHeaders(FILE* file, int64_t fileSize, int64_t maxPixels);

// An icon's directory and every picture it lists: the directory inside the
// file, and each picture's info header and palette too. Decoded when all
// hold, Broken otherwise. The loader checks the pictures' sizes itself.
DecodeResult checkIcoHeaders(FILE* file, int64_t fileSize);

} // namespace marvix
