// BMP and ICO headers checked against the file they are in.
#include "printing/image_headers.h"

#include <cerrno>
#include <climits>
#include <unistd.h>
#include <vector>

namespace marvix {

namespace {

// Reads `size` bytes at `offset`; false when the file has fewer.
bool readAt(FILE* file, int64_t offset, unsigned char* to, size_t size) {
    const int fd = ::fileno(file);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, to + done, size - done, off_t(offset) + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

uint32_t u16(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

uint32_t u32(const unsigned char* p) {
    return u16(p) | u16(p + 2) << 16;
}

bool knownDepth(uint32_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

} // namespace

DecodeResult checkBmpHeaders(FILE* file, int64_t fileSize, int64_t maxPixels) {
    // The file header (14 bytes) and the first field of the info header.
    unsigned char h[14 + 124];
    if (!readAt(file, 0, h, 18))
        return DecodeResult::Broken;
    const uint32_t infoSize = u32(h + 14);
    switch (infoSize) {
    case 12:  // OS/2 1.x
    case 40:  // Windows 3
    case 52:  // 3 with colour masks
    case 56:  // 3 with colour and alpha masks
    case 64:  // OS/2 2.x
    case 108: // Windows 4
    case 124: // Windows 5
        break;
    default:
        return DecodeResult::Broken;
    }
    if (!readAt(file, 0, h, 14 + infoSize))
        return DecodeResult::Broken;
    if (int64_t(u32(h + 10)) > fileSize)
        return DecodeResult::Broken;
    int64_t width, height;
    uint32_t bits;
    if (infoSize == 12) {
        width = int16_t(u16(h + 18));
        height = int16_t(u16(h + 20));
        bits = u16(h + 24);
    } else {
        width = int32_t(u32(h + 18));
        height = int32_t(u32(h + 22));
        bits = u16(h + 28);
    }
    // A negative height is a picture stored top row first.
    if (!knownDepth(bits) || width <= 0 || height == 0 || height == INT32_MIN)
        return DecodeResult::Broken;
    if (height < 0)
        height = -height;
    if (!withinPixelBound(width, height, maxPixels))
        return DecodeResult::TooLarge;
    // A picture of up to 8 bits a pixel has its palette after the headers:
    // no more colours than its pixels can name, all of them in the file.
    if (bits <= 8) {
        int64_t colours = infoSize == 12 ? 0 : int64_t(u32(h + 46));
        if (colours == 0)
            colours = int64_t(1) << bits;
        const int64_t entryBytes = infoSize == 12 ? 3 : 4;
        if (colours > int64_t(1) << bits || 14 + infoSize + colours * entryBytes > fileSize)
            return DecodeResult::Broken;
    }
    return DecodeResult::Decoded;
}

DecodeResult checkIcoHeaders(FILE* file, int64_t fileSize) {
    unsigned char h[6];
    if (!readAt(file, 0, h, sizeof h))
        return DecodeResult::Broken;
    const uint32_t count = u16(h + 4);
    if (count == 0 || 6 + 16 * int64_t(count) > fileSize)
        return DecodeResult::Broken;
    std::vector<unsigned char> directory(16 * size_t(count));
    if (!readAt(file, 6, directory.data(), directory.size()))
        return DecodeResult::Broken;
    for (uint32_t i = 0; i < count; ++i) {
        const int64_t offset = u32(&directory[16 * i + 12]);
        unsigned char info[40];
        if (offset + 40 > fileSize || !readAt(file, offset, info, sizeof info))
            return DecodeResult::Broken;
        // A compressed picture (PNG in an icon) is passed over by the loader.
        if (u32(info + 16) != 0)
            continue;
        const uint32_t bits = u16(info + 14);
        // No count means a full palette for 1, 4 and 8 bits, none above.
        int64_t colours = u32(info + 32);
        if (colours == 0 && (bits == 1 || bits == 4 || bits == 8))
            colours = int64_t(1) << bits;
        if (offset + 40 + 4 * colours > fileSize)
            return DecodeResult::Broken;
    }
    return DecodeResult::Decoded;
}

} // namespace marvix
