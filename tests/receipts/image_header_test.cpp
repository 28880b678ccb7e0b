// BMP and ICO headers from an image server are outside input: sizes and
// offsets in them must not make a decoder reserve memory the file cannot
// fill.
#include "printing/image_decoder.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace marvix {
namespace {

std::string fixture(const std::string& name) {
    return RECEIPT_FIXTURES + name;
}

// The peak of this process's address space (VmPeak), in bytes; -1 when the
// system does not say.
int64_t peakAddressSpace() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        long long kilobytes = 0;
        if (std::sscanf(line.c_str(), "VmPeak: %lld kB", &kilobytes) == 1)
            return int64_t(kilobytes) * 1024;
    }
    return -1;
}

// Reads and decodes `path` in this process, then ends it: status 0 when
// neither decoded the file and the address space never grew by more than
// 64 MB (the picture behind each header is 16 x 8 pixels), else 1 with the
// reason on standard error.
[[noreturn]] void decodeAndExit(const std::string& path) {
    const int64_t before = peakAddressSpace();
    int32_t width = 0, height = 0;
    const DecodeResult header = readImageDimensions(path, kDefaultMaxImagePixels, width, height);
    Bitmap bitmap;
    const DecodeResult decoded = decodeImageFile(path, kDefaultMaxImagePixels, bitmap);
    const int64_t grown = peakAddressSpace() - before;
    if (before < 0 || grown > int64_t(64) * 1024 * 1024) {
        std::fprintf(stderr, "address space grew by %lld MB\n", (long long)(grown >> 20));
        std::_Exit(1);
    }
    if (header == DecodeResult::Decoded || decoded == DecodeResult::Decoded) {
        std::fprintf(stderr, "decoded\n");
        std::_Exit(1);
    }
    std::_Exit(0);
}

// Each file is a sample with one header field changed. Every file is decoded
// in a process of its own, so that the peak is its alone and a decoder that
// aborts fails this case only.
TEST(ImageHeaders, SizesAndOffsetsBeyondTheFileAreRefusedUnread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* file;
        const char* what;
    };
    const Case cases[] = {
        {"image-bmp-header-size.bmp", "an info header 3.7 GB long"},
        {"image-bmp-data-offset.bmp", "24-bit pixels said to start 3.7 GB into the file"},
        {"image-bmp-palette-size.bmp", "an 8-bit picture with 4 278 255 617 palette colours"},
        {"image-ico-image-offset.ico", "an icon picture said to start 2 GB into the file"},
        {"image-ico-palette-size.ico", "an icon palette of 256 M colours"},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(decodeAndExit(fixture(c.file)), testing::ExitedWithCode(0), "")
            << c.file << ": " << c.what;
}

// The same checks leave the samples alone: each still decodes.
TEST(ImageHeaders, TheSamplesStillDecode) {
    for (const char* file : {"sample.bmp", "sample.ico"}) {
        Bitmap bitmap;
        EXPECT_EQ(decodeImageFile(fixture(file), kDefaultMaxImagePixels, bitmap),
                  DecodeResult::Decoded)
            << file;
        EXPECT_EQ(bitmap.width, 16) << file;
        EXPECT_EQ(bitmap.height, 8) << file;
    }
}

} // namespace
} // namespace marvix
