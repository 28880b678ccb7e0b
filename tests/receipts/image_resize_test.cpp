// The fast scaling of receipt pictures against stb_image_resize, which it
// replaces: the same Catmull-Rom filter, edge clamp and alpha weighting, so
// every channel of every pixel stays within 1 of stb's.
#include "printing/image_resize.h"

#include <stb_image_resize.h>

#include <gtest/gtest.h>
#include <random>

namespace marvix {
namespace {

Bitmap picture(int32_t width, int32_t height, uint32_t seed) {
    Bitmap b;
    b.width = width;
    b.height = height;
    b.pixels.resize(size_t(width) * size_t(height) * 4);
    std::mt19937 random(seed);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = b.row(y) + x * 4;
            // Gradients with noise, hard edges, and alpha that is opaque,
            // transparent (with colour left in it) or anything between.
            const int noise = int(random() % 41) - 20;
            p[0] = uint8_t(std::clamp(x * 255 / std::max(1, width - 1) + noise, 0, 255));
            p[1] = uint8_t((x / 7 + y / 5) % 2 ? 255 : 0);
            p[2] = uint8_t(random());
            const uint32_t a = random() % 8;
            p[3] = uint8_t(y < height / 2 ? 255 : a == 0 ? 0 : a == 1 ? 255 : random());
            // A transparent white corner, as logos have: its colour counts.
            if (x < width / 4 && y >= height * 3 / 4) {
                p[0] = p[1] = p[2] = 255;
                p[3] = 0;
            }
        }
    }
    return b;
}

Bitmap byStb(const Bitmap& source, int32_t width, int32_t height) {
    Bitmap b;
    b.width = width;
    b.height = height;
    b.pixels.resize(size_t(width) * size_t(height) * 4);
    EXPECT_TRUE(stbir_resize_uint8_generic(
        source.pixels.data(), source.width, source.height, 0, b.pixels.data(), width, height, 0, 4,
        3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr));
    return b;
}

TEST(ImageResize, StaysWithinOneOfStbInEveryChannel) {
    struct Case {
        int32_t inW, inH, outW, outH;
    } cases[] = {
        {384, 384, 384, 384}, // the same size: copied
        {1200, 800, 384, 256}, {400, 200, 192, 96},  {100, 60, 384, 230},
        {384, 384, 384, 200},  {384, 120, 200, 120}, {7, 3, 5, 9},
        {1, 1, 3, 3},          {3, 1, 1, 1},         {1000, 10, 384, 3},
        {97, 131, 384, 518},   {640, 480, 383, 287}, {2, 700, 384, 134400 / 384},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        const Bitmap source = picture(c.inW, c.inH, seed++);
        const Bitmap expected = byStb(source, c.outW, c.outH);
        Bitmap scaled;
        scaled.width = c.outW;
        scaled.height = c.outH;
        scaled.pixels.resize(size_t(c.outW) * size_t(c.outH) * 4);
        ASSERT_TRUE(resizeCatmullRom(source, scaled));
        int worst = 0;
        size_t differing = 0;
        for (size_t i = 0; i < expected.pixels.size(); ++i) {
            const int d = std::abs(int(scaled.pixels[i]) - int(expected.pixels[i]));
            worst = std::max(worst, d);
            differing += d != 0;
        }
        EXPECT_LE(worst, 1) << c.inW << "x" << c.inH << " -> " << c.outW << "x" << c.outH;
        // The same size gives the very pixels: stb's filter is then the
        // identity and alpha weighting undoes itself.
        if (c.inW == c.outW && c.inH == c.outH) {
            EXPECT_EQ(differing, 0u);
        }
        // Off by one only where the rounding of a sum lands the other way.
        EXPECT_LT(differing, expected.pixels.size() / 100 + 1)
            << c.inW << "x" << c.inH << " -> " << c.outW << "x" << c.outH;
    }
}

} // namespace
} // namespace marvix
