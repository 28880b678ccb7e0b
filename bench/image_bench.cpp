// Receipt picture speed: decoding a downloaded PNG or JPEG, and the whole
// preparation of a picture (decode, scale to 384 dots wide, dither, write the
// BMP) as the print thread does it for an image that is not cached yet.
#include "printing/image_decoder.h"
#include "printing/receipt_image.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <png.h>
#include <string>
#include <unistd.h>
#include <vector>
// jpeglib.h needs the stdio types declared first.
#include <jpeglib.h>

namespace {

using namespace marvix;

// A photograph-like picture: smooth gradients with some noise, so that it
// compresses like a real one rather than like a flat test card.
std::vector<uint8_t> photo(int width, int height) {
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    uint32_t seed = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 27) - 16;
            uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
            const int values[3] = {x * 255 / width, y * 255 / height, (x * y / 64) % 256};
            for (int k = 0; k < 3; ++k)
                p[k] = uint8_t(std::min(255, std::max(0, values[k] + noise)));
        }
    }
    return rgb;
}

std::string writePng(const std::string& path, int width, int height) {
    const std::vector<uint8_t> rgb = photo(width, height);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGB;
    png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr);
    return path;
}

std::string writeJpeg(const std::string& path, int width, int height) {
    const std::vector<uint8_t> rgb = photo(width, height);
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    FILE* file = std::fopen(path.c_str(), "wb");
    jpeg_stdio_dest(&info, file);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(&rgb[size_t(info.next_scanline) * size_t(width) * 3]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::fclose(file);
    return path;
}

// The pictures, made once per run in a temporary folder, or kept in the
// folder MARVIX_BENCH_PICTURES names (bench/side_by_side.sh hands them to
// Pillow).
const std::string& picture(int which) {
    static std::string folder;
    static std::map<int, std::string> paths;
    if (folder.empty()) {
        const char* keep = std::getenv("MARVIX_BENCH_PICTURES");
        char pattern[] = "/tmp/marvix-image-bench-XXXXXX";
        folder = keep ? std::string(keep) + "/" : std::string(mkdtemp(pattern)) + "/";
        paths[0] = writePng(folder + "logo.png", 384, 384);
        paths[1] = writeJpeg(folder + "photo.jpg", 1200, 800);
        paths[2] = writePng(folder + "photo.png", 1200, 800);
        if (keep)
            return paths.at(which);
        std::atexit([] {
            for (const auto& [which, path] : paths) {
                std::remove(path.c_str());
                std::remove(scaledFileName(path, 384, 384).c_str());
                std::remove(scaledFileName(path, 384, 256).c_str());
            }
            ::rmdir(folder.c_str());
        });
    }
    return paths.at(which);
}

const char* const kNames[] = {"png 384x384", "jpeg 1200x800", "png 1200x800"};

void BM_DecodeImage(benchmark::State& state) {
    const std::string& path = picture(int(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    Bitmap bitmap;
    for (auto _ : state) {
        if (decodeImageFile(path, kDefaultMaxImagePixels, bitmap) != DecodeResult::Decoded)
            state.SkipWithError("not decoded");
        benchmark::DoNotOptimize(bitmap.pixels.data());
    }
}
BENCHMARK(BM_DecodeImage)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Decode, scale to 384 dots wide (w100), dither and write the BMP.
void BM_PrepareImage(benchmark::State& state) {
    const std::string& path = picture(int(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    for (auto _ : state) {
        ReceiptImage image;
        image.downloadedPath = path;
        image.scaleByPercent(100);
        if (image.scaledPath.empty())
            state.SkipWithError("not scaled");
        state.PauseTiming();
        std::remove(image.scaledPath.c_str());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PrepareImage)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace
