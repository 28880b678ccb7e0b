// Receipt image decoding: format by signature, size from the header, then
// libpng, libjpeg-turbo or one gdk-pixbuf loader (BMP and ICO headers checked
// first, see image_headers.h).
#include "printing/image_decoder.h"

#include "printing/image_headers.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <memory>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
// jpeglib.h needs the stdio types declared first.
#include <jpeglib.h>

#ifndef JCS_EXTENSIONS
#error "libjpeg-turbo is needed: its RGBA output is used"
#endif

namespace marvix {

namespace {

// A progressive JPEG may carry any number of scans, and each one passes over
// the whole picture: a few kilobytes of repeated scans can keep the print
// thread busy for hours. Real files have about ten (a few dozen from
// optimising encoders); libjpeg-turbo's own tools cap them the same way.
constexpr int kMaxJpegScans = 500;

// No picture of the bound's pixels needs more than 8 bytes a pixel (16-bit
// RGBA stored raw) plus room for metadata; a larger file is refused unread,
// which also bounds what the TIFF loader, reading the whole file first, holds.
int64_t maxFileBytes(int64_t maxPixels) {
    constexpr int64_t kMetadata = int64_t(16) * 1024 * 1024;
    return maxPixels > (INT64_MAX - kMetadata) / 8 ? INT64_MAX : maxPixels * 8 + kMetadata;
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Opens a regular file only: a FIFO or a device planted under an image's name
// must not block the print thread or be read for ever.
File openRegularFile(const std::string& path, int64_t& size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st;
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        return nullptr;
    }
    size = st.st_size;
    return File(file);
}

// --- PNG ----------------------------------------------------------------

struct PngImage {
    png_image image{};
    PngImage() { image.version = PNG_IMAGE_VERSION; }
    ~PngImage() { png_image_free(&image); }
};

DecodeResult decodePng(FILE* file, int64_t maxPixels, int32_t& width, int32_t& height,
                       Bitmap* out) {
    PngImage png;
    if (!png_image_begin_read_from_stdio(&png.image, file))
        return DecodeResult::Broken;
    if (!withinPixelBound(png.image.width, png.image.height, maxPixels))
        return DecodeResult::TooLarge;
    width = int32_t(png.image.width);
    height = int32_t(png.image.height);
    if (!out)
        return DecodeResult::Decoded;
    png.image.format = PNG_FORMAT_RGBA;
    // Samples of 16 bits are taken as they are stored, like those of 8 bits,
    // not as linear light: that is how every viewer shows them.
    png.image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    out->pixels.resize(size_t(width) * size_t(height) * 4);
    if (!png_image_finish_read(&png.image, nullptr, out->pixels.data(), 0, nullptr))
        return DecodeResult::Broken;
    out->width = width;
    out->height = height;
    return DecodeResult::Decoded;
}

// --- JPEG ---------------------------------------------------------------

struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void jpegFail(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

// Warnings (a missing end marker, stray bytes) are not errors; libjpeg would
// print them on standard error.
void jpegQuiet(j_common_ptr) {}

void jpegCountScans(j_common_ptr info) {
    if (info->is_decompressor &&
        reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans)
        jpegFail(info);
}

struct JpegDecoder {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    jpeg_progress_mgr progress{};
    bool created = false;
    ~JpegDecoder() {
        if (created)
            jpeg_destroy_decompress(&info);
    }
};

// libjpeg leaves this function by longjmp on any error, so nothing in it may
// have a destructor: the decoder and the bitmap belong to the caller.
DecodeResult runJpeg(JpegDecoder& d, FILE* file, int64_t maxPixels, int32_t& width, int32_t& height,
                     Bitmap* out) {
    d.info.err = jpeg_std_error(&d.errors.manager);
    d.errors.manager.error_exit = jpegFail;
    d.errors.manager.output_message = jpegQuiet;
    if (setjmp(d.errors.jump))
        return DecodeResult::Broken;
    jpeg_create_decompress(&d.info);
    d.created = true;
    d.progress.progress_monitor = jpegCountScans;
    d.info.progress = &d.progress;
    jpeg_stdio_src(&d.info, file);
    jpeg_read_header(&d.info, TRUE);
    if (!withinPixelBound(d.info.image_width, d.info.image_height, maxPixels))
        return DecodeResult::TooLarge;
    width = int32_t(d.info.image_width);
    height = int32_t(d.info.image_height);
    if (!out)
        return DecodeResult::Decoded;

    // CMYK cannot be turned into RGB by libjpeg; it comes out as stored and
    // is converted below. Everything else comes out as RGBA directly.
    const bool cmyk = d.info.jpeg_color_space == JCS_CMYK || d.info.jpeg_color_space == JCS_YCCK;
    d.info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&d.info);
    if (d.info.output_width != d.info.image_width || d.info.output_height != d.info.image_height ||
        d.info.output_components != 4)
        return DecodeResult::Broken;
    out->pixels.resize(size_t(width) * size_t(height) * 4);
    out->width = width;
    out->height = height;
    while (d.info.output_scanline < d.info.output_height) {
        JSAMPROW row = out->row(int32_t(d.info.output_scanline));
        jpeg_read_scanlines(&d.info, &row, 1);
    }
    jpeg_finish_decompress(&d.info);
    if (cmyk) {
        // Stored inverted, as every CMYK JPEG from Adobe's programs is: 255
        // is no ink. Red is what cyan and black leave, and so on.
        for (size_t i = 0; i < out->pixels.size(); i += 4) {
            uint8_t* p = &out->pixels[i];
            const unsigned k = p[3];
            p[0] = uint8_t(p[0] * k / 255);
            p[1] = uint8_t(p[1] * k / 255);
            p[2] = uint8_t(p[2] * k / 255);
            p[3] = 255;
        }
    }
    return DecodeResult::Decoded;
}

DecodeResult decodeJpeg(FILE* file, int64_t maxPixels, int32_t& width, int32_t& height,
                        Bitmap* out) {
    JpegDecoder decoder;
    return runJpeg(decoder, file, maxPixels, width, height, out);
}

// --- GIF, BMP, TIFF, ICO: gdk-pixbuf --------------------------------------

struct LoaderWatch {
    int64_t maxPixels = 0;
    bool headerOnly = false;
    bool sized = false;
    bool tooLarge = false;
    int32_t width = 0, height = 0;
};

// Emitted by every loader once the header is read, before the pixel buffer
// is allocated. A requested size of 0 x 0 makes the loader stop there.
void onSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
    LoaderWatch& watch = *static_cast<LoaderWatch*>(data);
    watch.sized = true;
    watch.width = width;
    watch.height = height;
    watch.tooLarge = !withinPixelBound(width, height, watch.maxPixels);
    if (watch.tooLarge || watch.headerOnly)
        gdk_pixbuf_loader_set_size(loader, 0, 0);
}

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

DecodeResult decodeWithPixbuf(FILE* file, const char* type, int64_t maxPixels, int32_t& width,
                              int32_t& height, Bitmap* out) {
    LoaderWatch watch;
    watch.maxPixels = maxPixels;
    watch.headerOnly = out == nullptr;
    std::unique_ptr<GdkPixbufLoader, ObjectUnref> loader(
        gdk_pixbuf_loader_new_with_type(type, nullptr));
    if (!loader)
        return DecodeResult::Broken;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(onSizePrepared), &watch);
    std::vector<guchar> chunk(64 * 1024);
    bool written = true;
    while (written && !watch.tooLarge && !(watch.headerOnly && watch.sized)) {
        const size_t n = std::fread(chunk.data(), 1, chunk.size(), file);
        if (n == 0)
            break;
        written = gdk_pixbuf_loader_write(loader.get(), chunk.data(), n, nullptr);
    }
    // Closing is needed even after a refusal; its error then says nothing new.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    if (watch.tooLarge)
        return DecodeResult::TooLarge;
    if (!watch.sized)
        return DecodeResult::Broken;
    if (watch.headerOnly) {
        width = watch.width;
        height = watch.height;
        return DecodeResult::Decoded;
    }
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!pixbuf)
        return DecodeResult::Broken;
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    if (w != watch.width || h != watch.height || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
        gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || channels != (alpha ? 4 : 3))
        return DecodeResult::Broken;
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const size_t stride = size_t(gdk_pixbuf_get_rowstride(pixbuf));
    out->pixels.resize(size_t(w) * size_t(h) * 4);
    out->width = w;
    out->height = h;
    for (int y = 0; y < h; ++y) {
        const guint8* from = pixels + size_t(y) * stride;
        uint8_t* to = out->row(y);
        if (alpha) {
            std::memcpy(to, from, size_t(w) * 4);
            continue;
        }
        for (int x = 0; x < w; ++x, from += 3, to += 4) {
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
            to[3] = 255;
        }
    }
    width = w;
    height = h;
    return DecodeResult::Decoded;
}

DecodeResult run(const std::string& path, int64_t maxPixels, int32_t& width, int32_t& height,
                 Bitmap* out) {
    int64_t size = 0;
    File file = openRegularFile(path, size);
    if (!file)
        return DecodeResult::Broken;
    char head[12];
    const size_t got = std::fread(head, 1, sizeof head, file.get());
    if (std::fseek(file.get(), 0, SEEK_SET) != 0)
        return DecodeResult::Broken;
    const ImageFormat format = sniffImageFormat(std::string_view(head, got));
    if (format == ImageFormat::Unknown)
        return DecodeResult::NotSupported;
    if (size > maxFileBytes(maxPixels))
        return DecodeResult::TooLarge;
    switch (format) {
    case ImageFormat::Png:
        return decodePng(file.get(), maxPixels, width, height, out);
    case ImageFormat::Jpeg:
        return decodeJpeg(file.get(), maxPixels, width, height, out);
    case ImageFormat::Gif:
        return decodeWithPixbuf(file.get(), "gif", maxPixels, width, height, out);
    case ImageFormat::Bmp: {
        const DecodeResult checked = checkBmpHeaders(file.get(), size, maxPixels);
        if (checked != DecodeResult::Decoded)
            return checked;
        return decodeWithPixbuf(file.get(), "bmp", maxPixels, width, height, out);
    }
    case ImageFormat::Tiff:
        return decodeWithPixbuf(file.get(), "tiff", maxPixels, width, height, out);
    case ImageFormat::Ico: {
        const DecodeResult checked = checkIcoHeaders(file.get(), size);
        if (checked != DecodeResult::Decoded)
            return checked;
        return decodeWithPixbuf(file.get(), "ico", maxPixels, width, height, out);
    }
    case ImageFormat::Unknown:
        break;
    }
    return DecodeResult::NotSupported;
}

} // namespace

ImageFormat sniffImageFormat(std::string_view head) {
    auto startsWith = [&](std::string_view magic) {
        return head.size() >= magic.size() && head.compare(0, magic.size(), magic) == 0;
    };
    using namespace std::string_view_literals;
    if (startsWith("\x89PNG\r\n\x1A\n"sv))
        return ImageFormat::Png;
    if (startsWith("\xFF\xD8\xFF"sv))
        return ImageFormat::Jpeg;
    if (startsWith("GIF87a"sv) || startsWith("GIF89a"sv))
        return ImageFormat::Gif;
    if (startsWith("BM"sv))
        return ImageFormat::Bmp;
    if (startsWith("II*\0"sv) || startsWith("MM\0*"sv))
        return ImageFormat::Tiff;
    // Icons only; cursors (type 2) were never receipt pictures.
    if (startsWith("\0\0\1\0"sv))
        return ImageFormat::Ico;
    return ImageFormat::Unknown;
}

bool withinPixelBound(int64_t width, int64_t height, int64_t maxPixels) {
    return width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX &&
           width * height <= maxPixels;
}

DecodeResult readImageDimensions(const std::string& path, int64_t maxPixels, int32_t& width,
                                 int32_t& height) {
    int32_t w = 0, h = 0;
    const DecodeResult result = run(path, maxPixels, w, h, nullptr);
    if (result == DecodeResult::Decoded) {
        width = w;
        height = h;
    }
    return result;
}

DecodeResult decodeImageFile(const std::string& path, int64_t maxPixels, Bitmap& bitmap) {
    bitmap = Bitmap{};
    int32_t width = 0, height = 0;
    const DecodeResult result = run(path, maxPixels, width, height, &bitmap);
    if (result != DecodeResult::Decoded)
        bitmap = Bitmap{};
    return result;
}

} // namespace marvix
