// Receipt images: download, scaling, dithering, BMP files, column raster.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image_resize.h>

#include "printing/receipt_image.h"

#include "common/logging.h"
#include "common/paths.h"
#include "common/private_files.h"
#include "common/service_settings.h"
#include "common/text.h"
#include "printing/image_decoder.h"
#include "printing/image_resize.h"
#include "printing/receipt_detail.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace marvix {

using namespace receipt_detail;

namespace {

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A file of the image folder, made by this thread alone; mode 0600.
FILE* openPrivateForWriting(const std::string& path) {
    const int fd = createPrivateFile(path, O_WRONLY | O_TRUNC);
    if (fd < 0)
        return nullptr;
    FILE* file = ::fdopen(fd, "wb");
    if (!file)
        ::close(fd);
    return file;
}

// A positive number from service.ini [Printing]; `fallback` otherwise.
int64_t printingLimit(const char* key, int64_t fallback) {
    const std::string text = serviceSetting("Printing", key, std::to_string(fallback));
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    return end != text.c_str() && value > 0 ? int64_t(value) : fallback;
}

long timeoutSetting(const char* key, long fallback) {
    return long(std::min<int64_t>(printingLimit(key, fallback), LONG_MAX));
}

int64_t maxImagePixels() {
    return printingLimit("imageMaxPixels", kDefaultMaxImagePixels);
}

// One download is bounded on the disk as well: a server sending for ever
// (or a small compressed body that unpacks to gigabytes; curl hands us the
// unpacked bytes) must not fill the client's disk.
constexpr int64_t kDefaultMaxDownloadBytes = int64_t(32) * 1024 * 1024;

int64_t maxDownloadBytes() {
    return printingLimit("imageMaxDownloadBytes", kDefaultMaxDownloadBytes);
}

// A cached source is used this long after its download, then fetched again:
// the picture behind an address may change.
int64_t cacheSeconds() {
    constexpr int64_t kDefaultDays = 7;
    const int64_t days = std::min<int64_t>(printingLimit("imageCacheDays", kDefaultDays), 36500);
    return days * 86400;
}

bool freshInCache(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // A file from the future (the clock was set back) counts as old. The
    // file system's clock may run a little ahead of time() (a file written
    // now can carry the next second), so a few seconds ahead are now.
    constexpr int64_t kClockSlackSeconds = 5;
    const int64_t age = int64_t(std::time(nullptr)) - int64_t(st.st_mtime);
    return age >= -kClockSlackSeconds && age <= cacheSeconds();
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Removes the scaled copies made from the source named `sourceName`: they
// show the picture it held before it was fetched again. A scaled copy's
// name is the source's stem (its 64-digit hash) followed by the size.
void removeScaledCopies(const std::string& folder, const std::string& sourceName) {
    const std::string stem = sourceName.substr(0, sourceName.find('.'));
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.size() > stem.size() + 4 && name.compare(0, stem.size(), stem) == 0 &&
            isDigit(name[stem.size()]) && name.compare(name.size() - 4, 4, ".bmp") == 0)
            ::unlink((folder + name).c_str());
    }
}

// The extension kept on a cached source: the letters and digits after the
// last '.' of the address's last part ("png" of "logo.png?v=3"), at most 8.
std::string cachedExtension(std::u16string_view lastPart) {
    const size_t dot = lastPart.rfind(u'.');
    std::string extension;
    for (size_t i = dot + 1; i < lastPart.size() && extension.size() < 8; ++i) {
        const char16_t c = lastPart[i];
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')))
            break;
        extension += char(c);
    }
    return extension.empty() ? "img" : extension;
}

struct DownloadFile {
    FILE* file;
    int64_t written = 0;
    int64_t limit;
    bool tooLarge = false;
};

// Returning less than it was given makes curl stop the transfer.
size_t writeToFile(char* data, size_t size, size_t count, void* target) {
    auto* download = static_cast<DownloadFile*>(target);
    const size_t bytes = size * count;
    if (download->written + int64_t(bytes) > download->limit) {
        download->tooLarge = true;
        return 0;
    }
    const size_t done = std::fwrite(data, 1, bytes, download->file);
    download->written += int64_t(done);
    return done;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// The largest scaled copy we make. Square sizes take their side from an
// unbounded "height" word; a side in the hundreds of thousands would ask for
// tens of gigabytes, so such a request fails like any other scaling failure.
constexpr int64_t kMaxScaledPixels = int64_t(16) * 1024 * 1024;

// Reads the number of a size word: the digits from `pos` up to the next
// space, leading digits only.
int32_t sizeValue(std::u16string_view text, size_t pos) {
    const size_t space = text.find(u' ', pos);
    return leadingNumber(
        text.substr(pos, space == std::u16string_view::npos ? text.npos : space - pos));
}

} // namespace

std::string imageFolder() {
    return executableFolder() + "receipt-images/";
}

std::string imageCacheName(std::u16string_view url) {
    const size_t slash = url.rfind(u'/');
    const std::u16string_view lastPart = slash == url.npos ? url : url.substr(slash + 1);
    // An address ending in "/", "/." or "/.." names a folder, never an image.
    if (lastPart.empty() || lastPart == u"." || lastPart == u".." || url.find(u'\0') != url.npos)
        return {};
    const std::string whole = toUtf8(url);
    gchar* digest =
        g_compute_checksum_for_string(G_CHECKSUM_SHA256, whole.data(), gssize(whole.size()));
    if (!digest)
        return {};
    std::string name = digest;
    g_free(digest);
    // Only a source whose address names a file with an extension is scaled
    // (scaledFileName); the cached name keeps that distinction.
    if (lastPart.find(u'.') != lastPart.npos)
        name += "." + cachedExtension(lastPart);
    return name;
}

void trimImageCache() {
    trimImageCache(imageFolder(), printingLimit("imageCacheBytes", kDefaultImageCacheBytes));
}

void trimImageCache(const std::string& folder, int64_t maxBytes) {
    struct Entry {
        std::string name;
        struct timespec modified;
        int64_t bytes;
    };
    std::vector<Entry> entries;
    int64_t total = 0;
    {
        std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
        if (!dir)
            return;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            struct stat st;
            if (name == "." || name == ".." || ::lstat((folder + name).c_str(), &st) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            entries.push_back({name, st.st_mtim, int64_t(st.st_size)});
            total += int64_t(st.st_size);
        }
    }
    if (total <= maxBytes)
        return;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.modified.tv_sec != b.modified.tv_sec)
            return a.modified.tv_sec < b.modified.tv_sec;
        if (a.modified.tv_nsec != b.modified.tv_nsec)
            return a.modified.tv_nsec < b.modified.tv_nsec;
        return a.name < b.name;
    });
    for (const Entry& entry : entries) {
        if (total <= maxBytes)
            break;
        if (::unlink((folder + entry.name).c_str()) == 0)
            total -= entry.bytes;
    }
}

bool readBmp(const std::string& path, Bitmap& bitmap) {
    bitmap = Bitmap{};
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    struct stat st;
    unsigned char header[54];
    if (!file || ::fstat(::fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode) ||
        std::fread(header, 1, sizeof header, file.get()) != sizeof header)
        return false;
    auto u16 = [&](size_t at) { return uint32_t(header[at]) | uint32_t(header[at + 1]) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    const uint32_t dataOffset = u32(10), headerSize = u32(14), bits = u16(28);
    const int64_t width = int32_t(u32(18)), signedHeight = int32_t(u32(22));
    const int64_t height = signedHeight < 0 ? -signedHeight : signedHeight;
    if (header[0] != 'B' || header[1] != 'M' || headerSize < 40 || u16(26) != 1 ||
        (bits != 24 && bits != 32) || u32(30) != 0 || width <= 0 || height <= 0 ||
        width * height > kMaxScaledPixels)
        return false;
    const int64_t rowBytes = (width * (bits / 8) + 3) & ~int64_t(3);
    if (dataOffset < 14 + headerSize || dataOffset + rowBytes * height > int64_t(st.st_size) ||
        std::fseek(file.get(), long(dataOffset), SEEK_SET) != 0)
        return false;
    std::vector<unsigned char> data(size_t(rowBytes * height));
    if (std::fread(data.data(), 1, data.size(), file.get()) != data.size())
        return false;
    bitmap.width = int32_t(width);
    bitmap.height = int32_t(height);
    bitmap.pixels.resize(size_t(width * height) * 4);
    for (int32_t y = 0; y < bitmap.height; ++y) {
        // A positive height stores the bottom row first.
        const int64_t stored = signedHeight > 0 ? height - 1 - y : y;
        const unsigned char* from = data.data() + stored * rowBytes;
        uint8_t* to = bitmap.row(y);
        for (int32_t x = 0; x < bitmap.width; ++x, from += bits / 8, to += 4) {
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
            to[3] = 255;
        }
    }
    return true;
}

ImageSizeRequest readImageSize(std::u16string_view attributes) {
    const std::u16string_view text = attributes;
    ImageSizeRequest request;
    size_t w = text.find(u'w');
    if (w == text.npos)
        w = text.find(u'W');
    if (w != text.npos && w + 1 < text.size() && isDigit(text[w + 1])) {
        int32_t percent = sizeValue(text, w + 1);
        if (percent < 1 || percent > 100)
            percent = 100;
        request.mode = ImageSizeRequest::Mode::Percent;
        request.percent = percent;
        return request;
    }
    constexpr std::u16string_view kWidth = u"width", kHeight = u"height";
    const size_t width = text.find(kWidth);
    if (width == text.npos || width + kWidth.size() >= text.size() ||
        !isDigit(text[width + kWidth.size()]))
        return request;
    int32_t side = sizeValue(text, width + kWidth.size());
    if (side < 1 || side > 384)
        side = 384;
    const size_t height = text.find(kHeight);
    if (height != text.npos && height + kHeight.size() < text.size() &&
        isDigit(text[height + kHeight.size()]))
        side = sizeValue(text, height + kHeight.size());
    if (side == 0)
        return request;
    request.mode = ImageSizeRequest::Mode::Square;
    request.side = side;
    return request;
}

std::string scaledFileName(const std::string& sourcePath, int32_t width, int32_t height) {
    // The extension is cut from the file name only: a dot in a folder name
    // must not send the BMP outside the folder under a wrong name.
    const size_t slash = sourcePath.rfind('/');
    const size_t dot = sourcePath.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return sourcePath.substr(0, dot) + std::to_string(width) + std::to_string(height) + ".bmp";
}

void appendColumnImage(std::string& out, const Bitmap& bitmap) {
    const int32_t width = bitmap.width, height = bitmap.height;
    const int32_t bands = height / 24 + 1;
    // Rows below the picture read as white.
    const std::vector<uint8_t> white(static_cast<size_t>(width) * 4, 255);
    for (int32_t band = 0; band < bands; ++band) {
        const char head[5] = {'\x1B', '\x2A', '\x21', char(uint8_t(width % 256)),
                              char(uint8_t(width / 256))};
        out.append(head, sizeof head);
        const size_t base = out.size();
        out.resize(base + size_t(width) * 3 + 1);
        uint8_t* columns = reinterpret_cast<uint8_t*>(&out[base]);
        // Each byte of a column holds eight rows, the top one in bit 7.
        for (int32_t group = 0; group < 3; ++group) {
            const uint8_t* rows[8];
            for (int32_t k = 0; k < 8; ++k) {
                const int32_t y = band * 24 + group * 8 + k;
                rows[k] = y < height ? bitmap.row(y) : white.data();
            }
            uint8_t* target = columns + group;
            int32_t x = 0;
#if defined(__SSE2__)
            // Sixteen columns at a time: per row, each pixel's red byte
            // compared with 0 gives 0xFF or 0x00 per column; masked with the
            // row's bit and ORed over the eight rows, that is the column's
            // byte.
            const __m128i redOnly = _mm_set1_epi32(0xFF);
            const __m128i zero = _mm_setzero_si128();
            for (; x + 16 <= width; x += 16) {
                __m128i bytes = zero;
                for (int32_t k = 0; k < 8; ++k) {
                    const auto* from = reinterpret_cast<const __m128i*>(rows[k] + size_t(x) * 4);
                    __m128i black[4];
                    for (int32_t q = 0; q < 4; ++q)
                        black[q] = _mm_cmpeq_epi32(
                            _mm_and_si128(_mm_loadu_si128(from + q), redOnly), zero);
                    const __m128i row = _mm_packs_epi16(_mm_packs_epi32(black[0], black[1]),
                                                        _mm_packs_epi32(black[2], black[3]));
                    bytes = _mm_or_si128(bytes, _mm_and_si128(row, _mm_set1_epi8(char(0x80 >> k))));
                }
                alignas(16) uint8_t column[16];
                _mm_store_si128(reinterpret_cast<__m128i*>(column), bytes);
                for (int32_t c = 0; c < 16; ++c)
                    target[size_t(x + c) * 3] = column[c];
            }
#endif
            for (; x < width; ++x) {
                const size_t at = size_t(x) * 4;
                uint32_t byte = 0;
                for (int32_t k = 0; k < 8; ++k)
                    byte = (byte << 1) | uint32_t(rows[k][at] == 0);
                target[size_t(x) * 3] = uint8_t(byte);
            }
        }
        columns[size_t(width) * 3] = '\n';
    }
}

bool ReceiptImage::download(const std::u16string& url) {
    const std::string fileName = imageCacheName(url);
    if (fileName.empty())
        return false;
    const std::string folder = imageFolder();
    const std::string path = folder + fileName;
    if (freshInCache(path)) {
        downloadedPath = path;
        return true;
    }

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return false;
    const std::string narrowUrl = ToNarrow(url);
    // The file only takes its real name once it is complete, so a transfer
    // cut short (a crash, a power cut) never leaves a truncated "cached" image.
    const std::string partPath = path + ".part";
    if (::mkdir(folder.c_str(), 0700) == 0) {
        ::chmod(folder.c_str(), 0700);
    } else if (errno != EEXIST) {
        writeSoftwareLogUtf8(folder + "  errorCode:" + std::to_string(errno));
        return false;
    }
    errno = 0;
    std::unique_ptr<FILE, FileCloser> file(openPrivateForWriting(partPath));
    if (!file) {
        writeSoftwareLogUtf8(path + "  errorCode:" + std::to_string(errno));
        return false;
    }
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, narrowUrl.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    DownloadFile target{file.get(), 0, maxDownloadBytes()};
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // Images come from web servers; a template must not make the client read
    // local files or speak other protocols, not even through a redirect.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A stalled image server must not hold the print thread, and every
    // receipt queued behind it, for ever.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutSetting("imageConnectTimeoutMs", 5000));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutSetting("imageTransferTimeoutMs", 15000));

    bool isImage = false;
    const CURLcode result = curl_easy_perform(h);
    if (target.tooLarge) {
        writeSoftwareLogUtf8("image download over " + std::to_string(target.limit) +
                             " bytes refused");
    } else if (result != CURLE_OK) {
        writeSoftwareLogUtf8(curl_easy_strerror(result));
    } else {
        char* contentType = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType &&
            std::strstr(contentType, "image"))
            isImage = true;
    }
    curl.reset();
    if (std::fclose(file.release()) != 0)
        isImage = false;
    if (isImage && std::rename(partPath.c_str(), path.c_str()) == 0) {
        removeScaledCopies(folder, fileName);
        downloadedPath = path;
        return true;
    }
    std::remove(partPath.c_str());
    return false;
}

void ReceiptImage::makeScaled(Bitmap& source, int32_t width, int32_t height,
                              const std::string& name) {
    if (width <= 0 || height <= 0 || int64_t(width) * height > kMaxScaledPixels) {
        writeSoftwareLog(u"缩放图片失败");
        return;
    }
    // A picture already of the size asked for is dithered where it lies:
    // scaling to the same size gives the same pixels.
    if (source.width == width && source.height == height) {
        ditherToMonochrome(source);
        if (saveAsBmp(source, name))
            scaledPath = name;
        return;
    }
    Bitmap scaled;
    try {
        scaled.width = width;
        scaled.height = height;
        scaled.pixels.resize(size_t(width) * size_t(height) * 4);
    } catch (const std::bad_alloc&) {
        writeSoftwareLog(u"缩放图片失败");
        return;
    }
    // Catmull-Rom is the interpolating member of stb's cubic filters, the
    // closest to a high-quality bicubic stretch. resizeCatmullRom computes
    // it faster; stb itself takes the shapes it declines.
    if (!resizeCatmullRom(source, scaled) &&
        !stbir_resize_uint8_generic(source.pixels.data(), source.width, source.height, 0,
                                    scaled.pixels.data(), width, height, 0, 4, 3, 0,
                                    STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                    STBIR_COLORSPACE_LINEAR, nullptr)) {
        writeSoftwareLog(u"缩放图片失败");
        return;
    }
    ditherToMonochrome(scaled);
    if (saveAsBmp(scaled, name))
        scaledPath = name;
}

void ReceiptImage::scaleToSize(int32_t width, int32_t height) {
    scaleOrReuse(width, height);
}

void ReceiptImage::scaleByPercent(int32_t percent) {
    int32_t w = 0, h = 0;
    if (readImageDimensions(downloadedPath, maxImagePixels(), w, h) != DecodeResult::Decoded) {
        writeSoftwareLog(u"缩放图片失败");
        return;
    }
    // Always of 384 dots, whatever the paper: that is how templates were drawn.
    const uint64_t targetWidth = uint64_t(uint32_t(percent)) * 384 / 100;
    const uint64_t targetHeight = targetWidth * uint64_t(h) / uint64_t(w);
    scaleOrReuse(int32_t(targetWidth), int32_t(std::min<uint64_t>(targetHeight, INT32_MAX)));
}

void ReceiptImage::scaleOrReuse(int32_t width, int32_t height) {
    const std::string name = scaledFileName(downloadedPath, width, height);
    if (name.empty())
        return;
    if (fileExists(name)) {
        scaledPath = name;
        return;
    }
    Bitmap source;
    try {
        if (decodeImageFile(downloadedPath, maxImagePixels(), source) != DecodeResult::Decoded) {
            writeSoftwareLog(u"缩放图片失败");
            return;
        }
    } catch (const std::bad_alloc&) {
        writeSoftwareLog(u"打开下载源图片失败");
        return;
    }
    makeScaled(source, width, height, name);
}

namespace {

// The three products of the luma, 0.587 G + 0.299 R + 0.114 B, in double
// precision as the rule states, for every byte value: the sum of three
// looked-up products is the very double the formula gives (the same
// products added in the same order), so its truncation is the same gray.
struct LumaTables {
    double green[256], red[256], blue[256];
    LumaTables() {
        for (int v = 0; v < 256; ++v) {
            green[v] = 0.587 * v;
            red[v] = 0.299 * v;
            blue[v] = 0.114 * v;
        }
    }
};

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Truncation toward zero of a sum of eighths: -15/8 is -1, not -2.
inline int32_t eighthsToward0(int32_t eighths) {
    return eighths / 8;
}

// R, G and B all 255 (white, `mask` all ones) or all 0 (`mask` 0) in one
// store; alpha stays. Masks instead of a branch: dithered pixels alternate
// too irregularly for any branch predictor.
inline void paint(uint8_t* pixel, uint32_t mask) {
    if (kLittleEndian) {
        uint32_t value;
        std::memcpy(&value, pixel, 4);
        value = (value & 0xFF000000u) | (mask & 0x00FFFFFFu);
        std::memcpy(pixel, &value, 4);
    } else {
        pixel[0] = pixel[1] = pixel[2] = uint8_t(mask);
    }
}

} // namespace

void ReceiptImage::ditherToMonochrome(Bitmap& bitmap) {
    static const LumaTables luma;
    const int32_t width = bitmap.width, height = bitmap.height;
    if (width <= 0 || height <= 0)
        return;
    // Entry x + 1 belongs to column x; the two outer entries stay 0.
    std::vector<int32_t> rows[2] = {std::vector<int32_t>(size_t(width) + 2, 0),
                                    std::vector<int32_t>(size_t(width) + 2, 0)};
    // The weights 3/8, 1/4 and 3/8 make every weighted sum a whole number of
    // eighths, which double precision holds exactly; so the sum in eighths,
    // divided with truncation toward zero, is the very value trunc() of the
    // floating-point sum gives.
    //
    // An even row takes its errors from the rows above only, an odd row also
    // from its left neighbour, one pixel after the other. The two rows of a
    // pair are therefore walked together, the even one a column ahead, so
    // that its work fills the waits of the odd row's chain. E0 is the even
    // rows' buffer, E1 the odd rows'.
    int32_t* const e0 = rows[0].data();
    int32_t* const e1 = rows[1].data();
    const auto grayOf = [](const uint8_t* p) {
        return int32_t(uint8_t(int32_t(luma.green[p[1]] + luma.red[p[0]] + luma.blue[p[2]])));
    };
    // Even row, column x: above-right, above (E1, the row before) and this
    // buffer's entry from two rows back.
    const auto evenStep = [&](uint8_t* p, int32_t x) {
        const int32_t v = grayOf(p) + eighthsToward0(2 * e1[x + 2] + 3 * e1[x + 1] + 3 * e0[x + 2]);
        const int32_t white = -int32_t(v >= 128);
        e0[x + 1] = v - (white & 255);
        paint(p, uint32_t(white));
    };
    for (int32_t y = 0; y < height; y += 2) {
        uint8_t* even = bitmap.row(y);
        if (y + 1 == height) {
            for (int32_t x = 0; x < width; ++x)
                evenStep(even + size_t(x) * 4, x);
            break;
        }
        uint8_t* odd = bitmap.row(y + 1);
        int32_t left = 0; // E1's entry 0, never written
        for (int32_t i = 0; i <= width; ++i) {
            if (i < width)
                evenStep(even + size_t(i) * 4, i);
            if (i == 0)
                continue;
            // Odd row, column x = i - 1: above, above-left (E0, just made)
            // and left, the error made one step before.
            const int32_t x = i - 1;
            uint8_t* p = odd + size_t(x) * 4;
            const int32_t v = grayOf(p) + eighthsToward0(3 * e0[x + 1] + 2 * e0[x] + 3 * left);
            left = v >= 128 ? v - 255 : v;
            e1[x + 1] = left;
            paint(p, uint32_t(-int32_t(v >= 128)));
        }
    }
}

bool ReceiptImage::saveAsBmp(const Bitmap& bitmap, const std::string& path) {
    if (bitmap.width <= 0 || bitmap.height <= 0)
        return false;
    const uint32_t rowBytes = (uint32_t(bitmap.width) * 3 + 3) & ~3u;
    const uint32_t imageBytes = rowBytes * uint32_t(bitmap.height);
    std::string data(54, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            data[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
    };
    data[0] = 'B';
    data[1] = 'M';
    put32(2, 54 + imageBytes);
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(bitmap.width));
    put32(22, uint32_t(bitmap.height)); // positive: rows stored bottom-up
    data[26] = 1;
    data[28] = 24;
    put32(34, imageBytes);
    put32(38, 2835); // 72 dpi
    put32(42, 2835);
    data.reserve(54 + imageBytes);
    std::string row(rowBytes, '\0');
    for (int32_t y = bitmap.height - 1; y >= 0; --y) {
        const uint8_t* p = bitmap.row(y);
        for (int32_t x = 0; x < bitmap.width; ++x, p += 4) {
            row[size_t(x) * 3] = char(p[2]);
            row[size_t(x) * 3 + 1] = char(p[1]);
            row[size_t(x) * 3 + 2] = char(p[0]);
        }
        data += row;
    }
    const std::string temporary = path + ".part";
    std::unique_ptr<FILE, FileCloser> file(openPrivateForWriting(temporary));
    if (!file)
        return false;
    const bool written = std::fwrite(data.data(), 1, data.size(), file.get()) == data.size();
    if (std::fclose(file.release()) != 0 || !written ||
        std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace marvix
