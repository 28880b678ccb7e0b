#include "printing/receipt_image.h"
#include "tests/receipts/receipt_test_util.h"
#include "tests/support/http_server.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <dirent.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix {
namespace {

using test::AppFolder;
using test::body;
using test::hex;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;
using test::readFile;
using test::TempDir;
using test::writeFile;

Bitmap filled(int32_t width, int32_t height, uint8_t gray) {
    Bitmap b;
    b.width = width;
    b.height = height;
    b.pixels.assign(size_t(width) * size_t(height) * 4, gray);
    for (size_t i = 3; i < b.pixels.size(); i += 4)
        b.pixels[i] = 255;
    return b;
}

// The BMP file bytes of a bitmap, through a temporary file.
std::string bmpBytes(const Bitmap& bitmap) {
    TempDir dir;
    EXPECT_TRUE(ReceiptImage::saveAsBmp(bitmap, dir.file("x.bmp")));
    return readFile(dir.file("x.bmp"));
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.insert(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

TEST(ReceiptImage, SizeRequests) {
    using Mode = ImageSizeRequest::Mode;
    struct Case {
        std::u16string attributes;
        Mode mode;
        int32_t value;
    } cases[] = {
        {u"w50", Mode::Percent, 50},
        {u"w0", Mode::Percent, 100},
        {u"w150", Mode::Percent, 100},
        {u"middle W30", Mode::Percent, 30},
        {u"w25x right", Mode::Percent, 25},
        {u"width500", Mode::Square, 384},
        {u"width0", Mode::Square, 384},
        {u"width200 height100", Mode::Square, 100},
        {u"width200 height500", Mode::Square, 500},
        {u"height100", Mode::None, 0},
        {u"width200 height0", Mode::None, 0},
        {u"width", Mode::None, 0},
        {u"Width200", Mode::None, 0},
        {u"", Mode::None, 0},
        {u"bold", Mode::None, 0},
        // The first 'w' decides percent mode: here it starts "width".
        {u"middle width300 w50", Mode::Square, 300},
    };
    for (const Case& c : cases) {
        const ImageSizeRequest r = readImageSize(c.attributes);
        EXPECT_EQ(r.mode, c.mode) << toUtf8(c.attributes);
        if (c.mode == Mode::Percent) {
            EXPECT_EQ(r.percent, c.value) << toUtf8(c.attributes);
        }
        if (c.mode == Mode::Square) {
            EXPECT_EQ(r.side, c.value) << toUtf8(c.attributes);
        }
    }
}

TEST(ReceiptImage, ScaledFileNameCutsTheExtensionOfTheFileNameOnly) {
    EXPECT_EQ(scaledFileName("/opt/app/logo.png", 200, 120), "/opt/app/logo200120.bmp");
    EXPECT_EQ(scaledFileName("/opt/app/a.b.png", 192, 96), "/opt/app/a.b19296.bmp");
    EXPECT_EQ(scaledFileName("/opt/app.v2/logo", 192, 96), "");
    EXPECT_EQ(scaledFileName("/opt/app.v2/logo.jpg", 192, 96), "/opt/app.v2/logo19296.bmp");
    EXPECT_EQ(scaledFileName("/opt/app/logo", 192, 96), "");
}

TEST(ReceiptImage, DitherDiffusesErrorAsSpecified) {
    // Worked by hand: gray 100 everywhere. Row 0 only looks up (nothing
    // there), row 1 takes from above and left, row 2 from above-right,
    // above and its own buffer two rows back.
    Bitmap b = filled(4, 3, 100);
    ReceiptImage::ditherToMonochrome(b);
    std::string pattern;
    for (int32_t y = 0; y < 3; ++y) {
        for (int32_t x = 0; x < 4; ++x) {
            const uint8_t* p = b.row(y) + x * 4;
            EXPECT_EQ(p[0], p[1]);
            EXPECT_EQ(p[0], p[2]);
            EXPECT_EQ(p[3], 255); // alpha kept
            pattern += p[0] == 0 ? 'B' : p[0] == 255 ? 'W' : '?';
        }
        pattern += '/';
    }
    EXPECT_EQ(pattern, "BBBB/WBWW/BWBB/");

    // Truncation toward zero: row 0 leaves -5 above; -1.875 truncates to -1,
    // so 129 - 1 = 128 is white (flooring would make it black).
    Bitmap column = filled(1, 2, 250);
    std::fill_n(column.row(1), 3, uint8_t(129));
    ReceiptImage::ditherToMonochrome(column);
    EXPECT_EQ(column.row(0)[0], 255);
    EXPECT_EQ(column.row(1)[0], 255);

    // Alpha does not count: transparent black stays black.
    Bitmap clear = filled(2, 1, 0);
    clear.pixels[3] = clear.pixels[7] = 0;
    ReceiptImage::ditherToMonochrome(clear);
    EXPECT_EQ(clear.row(0)[0], 0);
    EXPECT_EQ(clear.pixels[3], 0);
}

TEST(ReceiptImage, BmpRoundTrip) {
    TempDir dir;
    Bitmap b = filled(5, 3, 255); // 5 pixels: rows are padded to 16 bytes
    b.row(0)[0] = b.row(0)[1] = b.row(0)[2] = 0;
    b.row(2)[16] = b.row(2)[17] = b.row(2)[18] = 0;
    ASSERT_TRUE(ReceiptImage::saveAsBmp(b, dir.file("a.bmp")));
    EXPECT_EQ(readFile(dir.file("a.bmp")).size(), 54u + 16u * 3u);
    EXPECT_FALSE(exists(dir.file("a.bmp.part")));
    Bitmap back;
    ASSERT_TRUE(readBmp(dir.file("a.bmp"), back));
    EXPECT_EQ(back.width, 5);
    EXPECT_EQ(back.height, 3);
    EXPECT_EQ(back.pixels, b.pixels);
    EXPECT_FALSE(readBmp(dir.file("missing.bmp"), back));
    EXPECT_EQ(back.width, 0);
}

// A cached BMP is found by its name alone, and a downloaded source may carry
// that name: the reader takes only what it can hold and checks every size
// against the file.
TEST(ReceiptImage, BmpReaderRefusesWhatItCannotHold) {
    TempDir dir;
    Bitmap b = filled(5, 3, 255);
    b.row(0)[0] = b.row(0)[1] = b.row(0)[2] = 0; // top left black
    ASSERT_TRUE(ReceiptImage::saveAsBmp(b, dir.file("a.bmp")));
    const std::string good = readFile(dir.file("a.bmp"));
    auto with = [&](size_t at, uint32_t value, int size) {
        std::string bytes = good;
        for (int i = 0; i < size; ++i)
            bytes[at + size_t(i)] = char((value >> (8 * i)) & 0xFF);
        return bytes;
    };
    // Top-down rows (a negative height) with 32-bit pixels: still readable.
    std::string topDown32 = with(22, uint32_t(-3), 4);
    topDown32[28] = 32;
    topDown32 = topDown32.substr(0, 54);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            topDown32 += y == 0 && x == 0 ? std::string("\0\0\0\xFF", 4) : "\xFF\xFF\xFF\xFF";
    writeFile(dir.file("top.bmp"), topDown32);
    Bitmap back;
    ASSERT_TRUE(readBmp(dir.file("top.bmp"), back));
    EXPECT_EQ(back.pixels, b.pixels);

    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"header only", good.substr(0, 54)},
        {"one row short", good.substr(0, good.size() - 16)},
        {"not BM", "XM" + good.substr(2)},
        {"8 bits a pixel", with(28, 8, 2)},
        {"run-length compressed", with(30, 1, 4)},
        {"zero width", with(18, 0, 4)},
        {"claims 100000 rows", with(22, 100000, 4)},
        {"claims 2^31 columns", with(18, 0x7FFFFFFF, 4)},
        {"data beyond the end", with(10, 1000, 4)},
        {"data inside the header", with(10, 20, 4)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        writeFile(dir.file("bad.bmp"), c.bytes);
        EXPECT_FALSE(readBmp(dir.file("bad.bmp"), back)) << c.what;
        EXPECT_EQ(back.width, 0) << c.what;
        EXPECT_TRUE(back.pixels.empty()) << c.what;
    }
}

TEST(ReceiptImage, ColumnBands) {
    struct Case {
        int32_t width, height;
        int bands;
        std::string widthBytes;
    } cases[] = {
        {8, 23, 1, "08 00"},  {8, 24, 2, "08 00"}, {8, 48, 3, "08 00"},
        {300, 1, 1, "2C 01"}, {0, 0, 1, "00 00"},
    };
    for (const Case& c : cases) {
        std::string out;
        appendColumnImage(out, filled(c.width, c.height, 255));
        const size_t band = 5 + size_t(c.width) * 3 + 1;
        ASSERT_EQ(out.size(), band * size_t(c.bands)) << c.width << "x" << c.height;
        for (int i = 0; i < c.bands; ++i)
            EXPECT_EQ(hex(out.substr(size_t(i) * band, 5)), "1B 2A 21 " + c.widthBytes);
    }
    // Bits: row j of a band is bit 7 - j % 8 of byte j / 8 of its column.
    Bitmap b = filled(2, 24, 255);
    b.row(0)[0] = 0;  // column 0, row 0
    b.row(9)[4] = 0;  // column 1, row 9
    b.row(23)[0] = 0; // column 0, row 23
    b.row(5)[1] = 0;  // green alone does not make black
    std::string out;
    appendColumnImage(out, b);
    EXPECT_EQ(hex(out), "1B 2A 21 02 00 80 00 01 00 40 00 0A 1B 2A 21 02 00 00 00 00 00 00 00 0A");
}

// The rule itself, written plainly: gray and the weighted errors in double
// precision, truncated toward zero, one pixel after the other.
void ditherByTheRule(Bitmap& b) {
    std::vector<int32_t> e[2] = {std::vector<int32_t>(size_t(b.width) + 2, 0),
                                 std::vector<int32_t>(size_t(b.width) + 2, 0)};
    for (int32_t y = 0; y < b.height; ++y) {
        std::vector<int32_t>& cur = e[y % 2];
        const std::vector<int32_t>& prev = e[(y + 1) % 2];
        for (int32_t x = 0; x < b.width; ++x) {
            uint8_t* p = b.row(y) + x * 4;
            const int32_t gray = uint8_t(std::trunc(0.587 * p[1] + 0.299 * p[0] + 0.114 * p[2]));
            const double sum =
                y % 2 ? 3 * double(prev[size_t(x) + 1]) * 0.125 + 0.25 * prev[size_t(x)] +
                            3 * double(cur[size_t(x)]) * 0.125
                      : 0.25 * prev[size_t(x) + 2] + 3 * double(prev[size_t(x) + 1]) * 0.125 +
                            3 * double(cur[size_t(x) + 2]) * 0.125;
            const int32_t v = gray + int32_t(std::trunc(sum));
            cur[size_t(x) + 1] = v >= 128 ? v - 255 : v;
            p[0] = p[1] = p[2] = v >= 128 ? 255 : 0;
        }
    }
}

// The column raster written plainly: one bit at a time.
std::string columnsByTheRule(const Bitmap& b) {
    std::string out;
    for (int32_t band = 0; band < b.height / 24 + 1; ++band) {
        out += "\x1B\x2A\x21";
        out += char(b.width % 256);
        out += char(b.width / 256);
        for (int32_t x = 0; x < b.width; ++x) {
            for (int32_t j = 0; j < 24; j += 8) {
                uint8_t byte = 0;
                for (int32_t k = 0; k < 8; ++k) {
                    const int32_t y = band * 24 + j + k;
                    if (y < b.height && b.row(y)[x * 4] == 0)
                        byte |= uint8_t(0x80 >> k);
                }
                out += char(byte);
            }
        }
        out += '\n';
    }
    return out;
}

TEST(ReceiptImage, DitherAndColumnsGiveTheBitsOfThePlainRule) {
    // Odd and even heights, widths around the sixteen columns packed at a
    // time, noise, gradients and the exact luma ties of integer grays.
    std::mt19937 random(5);
    for (auto [width, height] :
         {std::pair{384, 384}, {1, 1}, {17, 3}, {15, 25}, {33, 48}, {200, 7}, {2, 2}, {385, 49}}) {
        Bitmap b = filled(width, height, 0);
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                uint8_t* p = b.row(y) + x * 4;
                const uint32_t kind = random() % 3;
                p[0] = uint8_t(kind == 0 ? random() : x * 255 / std::max(1, width - 1));
                p[1] = uint8_t(kind == 1 ? random() : y * 255 / std::max(1, height - 1));
                p[2] = uint8_t(kind == 2 ? 24
                                         : random()); // r0 g72 b24: 0.587*72 + 0.114*24 is 44.99...
                if (random() % 50 == 0) {
                    p[0] = 0;
                    p[1] = 72;
                    p[2] = 24;
                }
                p[3] = uint8_t(random());
            }
        }
        Bitmap expected = b;
        ditherByTheRule(expected);
        ReceiptImage::ditherToMonochrome(b);
        ASSERT_TRUE(b.pixels == expected.pixels) << width << "x" << height;
        std::string out;
        appendColumnImage(out, b);
        EXPECT_TRUE(out == columnsByTheRule(b)) << width << "x" << height;
    }
}

TEST(ReceiptImage, UnreadableBitmapPrintsAnEmptyBand) {
    AppFolder folder;
    ReceiptPrinter printer;
    printer.appendElement({u"img", u"middle", toUtf16(folder.path() + "none.bmp")});
    printer.appendElement({u"img", u"", u"   "});
    std::string out;
    printer.encodeImage(out, 0);
    printer.encodeImage(out, 1);
    EXPECT_EQ(hex(out), "1B 61 31 1B 33 18 1B 2A 21 00 00 0A 1B 32 0A");
    EXPECT_EQ(printer.style().alignment, '0');
}

// An image server on loopback: "/logo.bmp" is a 400 x 200 picture, black on
// its left half; "/page.bmp" answers with HTML, "/slow.png" never answers,
// "/bad.png" is not a picture although it says so.
class ImageServer : public ::testing::Test {
protected:
    void SetUp() override {
        Bitmap logo = filled(400, 200, 255);
        for (int32_t y = 0; y < 200; ++y)
            std::fill_n(logo.row(y), 200 * 4, uint8_t(0));
        m_logo = bmpBytes(logo);
        m_server = std::make_unique<HttpServer>([this](const HttpRequest& r) {
            HttpResponse response;
            if (r.target == "/logo.bmp" || r.target == "/img/logo") {
                response.contentType = "image/bmp";
                response.body = m_logo;
            } else if (r.target == "/page.bmp") {
                response.contentType = "text/html";
                response.body = "<html>not found</html>";
            } else if (r.target == "/slow.png") {
                response.hang = true;
            } else if (r.target == "/bad.png") {
                response.contentType = "image/png";
                response.body = "not a png";
            } else {
                response.status = 404;
            }
            return response;
        });
    }
    void TearDown() override { m_server->stop(); }

    std::string img(const std::string& words, const std::string& path) {
        return "<!--table \"img " + words + "\">" + m_server->url(path) + "</table-->";
    }
    // The cached source of the server's `path`, and its scaled copy.
    std::string cached(const std::string& path) const {
        return imageFolder() + imageCacheName(toUtf16(m_server->url(path)));
    }
    std::string scaled(const std::string& path, int32_t width, int32_t height) const {
        return scaledFileName(cached(path), width, height);
    }
    std::string encode(const std::string& utf8Template, int32_t paper = 58) {
        return body(test::encodeJob(toUtf16(utf8Template), paper));
    }

    std::string m_logo;
    std::unique_ptr<HttpServer> m_server;
};

TEST_F(ImageServer, PercentImageIsDownloadedScaledDitheredAndPrinted) {
    AppFolder folder;
    ReceiptPrinter printer;
    ASSERT_TRUE(printer.parseTemplate(toUtf16(img("w50 middle", "/logo.bmp"))));
    printer.prepareImages();
    const std::string scaled = this->scaled("/logo.bmp", 192, 96);
    EXPECT_EQ(scaled.compare(0, folder.path().size(), folder.path()), 0) << scaled;
    EXPECT_EQ(toUtf8(printer.elements()[0].content), scaled);
    EXPECT_EQ(readFile(cached("/logo.bmp")), m_logo);
    Bitmap b;
    ASSERT_TRUE(readBmp(scaled, b));
    EXPECT_EQ(b.width, 192);
    EXPECT_EQ(b.height, 96);
    EXPECT_EQ(b.row(50)[0], 0);         // the black half stays black
    EXPECT_EQ(b.row(50)[191 * 4], 255); // the white half stays white

    std::string out;
    printer.encodeReceipt(out);
    const std::string bytes = body(out);
    // Alignment, 24-dot spacing, 96 / 24 + 1 = 5 bands of 192 columns, default spacing.
    const size_t band = 5 + 192 * 3 + 1;
    ASSERT_EQ(bytes.size(), 6 + band * 5 + 3);
    EXPECT_EQ(hex(bytes.substr(0, 11)), "1B 61 31 1B 33 18 1B 2A 21 C0 00");
    EXPECT_EQ(hex(bytes.substr(bytes.size() - 3)), "1B 32 0A");
    EXPECT_EQ(hex(bytes.substr(6 + 5, 3)), "FF FF FF");            // black column, full band
    EXPECT_EQ(hex(bytes.substr(6 + 4 * band + 5, 3)), "00 00 00"); // the blank last band
}

TEST_F(ImageServer, SecondReceiptUsesTheCachedFiles) {
    AppFolder folder;
    encode(img("width200 height100", "/logo.bmp"));
    ASSERT_EQ(m_server->requests().size(), 1u);
    const std::string scaled = this->scaled("/logo.bmp", 100, 100);
    ASSERT_TRUE(exists(scaled));
    // Replace the scaled file: the next receipt must print it as it is,
    // without downloading or scaling again.
    ASSERT_TRUE(ReceiptImage::saveAsBmp(filled(8, 8, 0), scaled));
    const std::string bytes = encode(img("width200 height100", "/logo.bmp"));
    EXPECT_EQ(m_server->requests().size(), 1u);
    EXPECT_EQ(hex(bytes.substr(6, 5)), "1B 2A 21 08 00");
    // Another size of the same source scales again, still without a download.
    encode(img("w25", "/logo.bmp"));
    EXPECT_EQ(m_server->requests().size(), 1u);
    EXPECT_TRUE(exists(this->scaled("/logo.bmp", 96, 48)));
}

TEST_F(ImageServer, UnusableImagesAreSkippedAndTheReceiptPrints) {
    struct Case {
        std::string words, path, log;
        bool sourceKept;
    } cases[] = {
        {"middle", "/logo.bmp", "  img  没有尺寸属性", false},
        {"height100", "/logo.bmp", "  img  没有尺寸属性", false},
        {"w50", "/page.bmp", "  打印图片下载失败", false},
        {"w50", "/missing.png", "  打印图片下载失败", false},
        {"w50", "/", "  打印图片下载失败", false},
        {"w50", "/bad.png", "缩放图片失败", true},
        {"width100", "/bad.png", "缩放图片失败", true},
    };
    for (const Case& c : cases) {
        AppFolder folder;
        const std::string bytes = encode(img(c.words, c.path) + "<!--table \"\">x</table-->");
        EXPECT_EQ(hex(bytes), "1B 61 30 1C 21 00 1B 21 00 78 0A") << c.words << " " << c.path;
        EXPECT_NE(folder.softwareLog().find(c.log), std::string::npos)
            << c.path << ": " << folder.softwareLog();
        if (c.path != "/") {
            EXPECT_EQ(exists(cached(c.path)), c.sourceKept) << c.path;
            EXPECT_FALSE(exists(cached(c.path) + ".part")) << c.path;
        }
    }
}

TEST_F(ImageServer, StalledServerTimesOut) {
    AppFolder folder;
    writeFile(folder.path() + "service.ini",
              "[Printing]\nimageConnectTimeoutMs=1000\nimageTransferTimeoutMs=1000\n");
    const auto start = std::chrono::steady_clock::now();
    const std::string bytes = encode(img("w50", "/slow.png") + "<!--table \"\">x</table-->");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(10)); // bounded, not for ever
    EXPECT_EQ(hex(bytes), "1B 61 30 1C 21 00 1B 21 00 78 0A");
    EXPECT_NE(folder.softwareLog().find("  打印图片下载失败"), std::string::npos);
    EXPECT_NE(folder.softwareLog().find("Timeout"), std::string::npos);
    EXPECT_FALSE(exists(cached("/slow.png")));
}

// service.ini [Printing] imageMaxPixels bounds the source pictures that are
// decoded; the logo has 400 x 200 = 80000 pixels.
TEST_F(ImageServer, SourcesAboveThePixelBoundAreNotDecoded) {
    struct Case {
        const char* maxPixels;
        bool printed;
    } cases[] = {{"79999", false}, {"80000", true}};
    for (const Case& c : cases) {
        for (const char* words : {"w50", "width100"}) {
            AppFolder folder;
            writeFile(folder.path() + "service.ini",
                      std::string("[Printing]\nimageMaxPixels=") + c.maxPixels + "\n");
            const std::string bytes =
                encode(img(words, "/logo.bmp") + "<!--table \"\">x</table-->");
            EXPECT_EQ(bytes.find("\x1B\x2A\x21") != std::string::npos, c.printed)
                << c.maxPixels << " " << words;
            EXPECT_NE(bytes.find("x\n"), std::string::npos);
            EXPECT_EQ(folder.softwareLog().find("缩放图片失败") == std::string::npos, c.printed)
                << c.maxPixels << " " << words;
        }
    }
}

// service.ini [Printing] imageMaxDownloadBytes bounds what one image download
// may write to the disk; the logo's file is 400 x 200 x 3 + 54 bytes.
TEST_F(ImageServer, DownloadsAboveTheByteBoundAreRefused) {
    const size_t logoBytes = m_logo.size();
    struct Case {
        size_t maxBytes;
        bool kept;
    } cases[] = {{logoBytes - 1, false}, {logoBytes, true}};
    for (const Case& c : cases) {
        AppFolder folder;
        writeFile(folder.path() + "service.ini",
                  "[Printing]\nimageMaxDownloadBytes=" + std::to_string(c.maxBytes) + "\n");
        const std::string bytes = encode(img("w50", "/logo.bmp") + "<!--table \"\">x</table-->");
        EXPECT_EQ(bytes.find("\x1B\x2A\x21") != std::string::npos, c.kept) << c.maxBytes;
        EXPECT_NE(bytes.find("x\n"), std::string::npos) << c.maxBytes;
        EXPECT_EQ(exists(cached("/logo.bmp")), c.kept) << c.maxBytes;
        EXPECT_FALSE(exists(cached("/logo.bmp") + ".part")) << c.maxBytes;
        EXPECT_EQ(folder.softwareLog().find("image download over") == std::string::npos, c.kept)
            << c.maxBytes;
    }
}

TEST_F(ImageServer, SeventySixMillimetresDoesNotDownload) {
    AppFolder folder;
    encode(img("w50", "/logo.bmp"), 76);
    EXPECT_TRUE(m_server->requests().empty());
    EXPECT_FALSE(exists(cached("/logo.bmp")));
}

TEST_F(ImageServer, DotInFolderNameKeepsScaledFileInsideTheFolder) {
    AppFolder folder("app.v2/");
    // A source without an extension is not scaled, as before; nothing is
    // written outside the folder.
    EXPECT_EQ(encode(img("w50", "/img/logo")), "");
    EXPECT_TRUE(exists(cached("/img/logo")));
    EXPECT_EQ(imageCacheName(toUtf16(m_server->url("/img/logo"))).find('.'), std::string::npos);
    EXPECT_FALSE(exists(folder.path().substr(0, folder.path().size() - 7) + "app19296.bmp"));
    // With an extension the BMP lands beside its source.
    encode(img("w50", "/logo.bmp"));
    EXPECT_EQ(scaled("/logo.bmp", 192, 96).compare(0, imageFolder().size(), imageFolder()), 0);
    EXPECT_TRUE(exists(scaled("/logo.bmp", 192, 96)));
}

TEST_F(ImageServer, OtherProtocolsAreRefused) {
    AppFolder folder;
    TempDir outside;
    writeFile(outside.file("secret.png"), m_logo);
    encode("<!--table \"img w50\">file://" + outside.file("secret.png") + "</table-->");
    EXPECT_FALSE(
        exists(imageFolder() + imageCacheName(toUtf16("file://" + outside.file("secret.png")))));
    EXPECT_NE(folder.softwareLog().find("  打印图片下载失败"), std::string::npos);
}

// Two image servers, two sites: each has its own picture under the same
// names, as every shop and every other site has a "logo.bmp". A picture is
// 48 x 48, all black or all white, so a receipt's first raster column says
// which one it printed.
class ImageCache : public ::testing::Test {
protected:
    using Pictures = std::map<std::string, std::string>; // path -> picture bytes
    void SetUp() override {
        m_black = bmpBytes(filled(48, 48, 0));
        m_white = bmpBytes(filled(48, 48, 255));
        m_shop = serve(m_shopPictures);
        m_other = serve(m_otherPictures);
    }
    void TearDown() override {
        m_shop->stop();
        m_other->stop();
    }
    std::unique_ptr<HttpServer> serve(Pictures& pictures) {
        return std::make_unique<HttpServer>([this, &pictures](const HttpRequest& r) {
            std::lock_guard<std::mutex> hold(m_lock);
            HttpResponse response;
            const auto it = pictures.find(r.target);
            if (it == pictures.end() || it->second.empty()) {
                response.status = 404;
            } else {
                response.contentType = "image/bmp";
                response.body = it->second;
            }
            return response;
        });
    }
    void set(Pictures& pictures, const std::string& path, const std::string& picture) {
        std::lock_guard<std::mutex> hold(m_lock);
        pictures[path] = picture;
    }
    // What a receipt printing `url` at 48 dots shows: "black", "white", or
    // "none" when it printed no picture.
    std::string printed(const std::string& url) {
        const std::string bytes =
            body(test::encodeJob(toUtf16("<!--table \"img width48\">" + url + "</table-->")));
        if (bytes.size() < 14 || bytes.compare(6, 5, std::string("\x1B\x2A\x21\x30\x00", 5)) != 0)
            return "none";
        const std::string column = hex(bytes.substr(11, 3));
        return column == "FF FF FF" ? "black" : column == "00 00 00" ? "white" : column;
    }
    static std::string cached(const std::string& url) {
        return imageFolder() + imageCacheName(toUtf16(url));
    }
    size_t requests() const { return m_shop->requests().size() + m_other->requests().size(); }

    std::mutex m_lock;
    Pictures m_shopPictures, m_otherPictures;
    std::string m_black, m_white;
    std::unique_ptr<HttpServer> m_shop, m_other;
};

TEST_F(ImageCache, EachAddressPrintsItsOwnPicture) {
    set(m_shopPictures, "/logo.bmp", m_black);
    set(m_shopPictures, "/shop/logo.bmp", m_black);
    set(m_shopPictures, "/evil/logo.bmp", m_white);
    set(m_otherPictures, "/logo.bmp", m_white);
    struct Case {
        const char* what;
        std::string first, second; // black, then white; same last part
    } cases[] = {
        {"two hosts", m_shop->url("/logo.bmp"), m_other->url("/logo.bmp")},
        {"two folders", m_shop->url("/shop/logo.bmp"), m_shop->url("/evil/logo.bmp")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppFolder folder;
        const size_t before = requests();
        EXPECT_EQ(printed(c.first), "black");
        EXPECT_EQ(printed(c.second), "white");
        // Both stay cached side by side: no download the second time round.
        EXPECT_EQ(printed(c.first), "black");
        EXPECT_EQ(printed(c.second), "white");
        EXPECT_EQ(requests(), before + 2);
        EXPECT_NE(cached(c.first), cached(c.second));
    }
}

TEST_F(ImageCache, CacheNamesKeepTheExtensionOnly) {
    struct Case {
        std::string url, extension; // "" : no extension, so no scaling
    } cases[] = {
        {"http://shop.example/logo.png", ".png"},
        {"http://shop.example/img/logo.PNG?v=3", ".PNG"},
        {"http://shop.example/a.b/logo", ""},
        {"http://shop.example/logo.", ".img"},
        {"http://shop.example/x.verylongextension", ".verylong"},
        {"http://shop.example/p.../../x.jpg", ".jpg"},
        {"shop.example", ".example"},
    };
    for (const Case& c : cases) {
        const std::string name = imageCacheName(toUtf16(c.url));
        ASSERT_GE(name.size(), 64u) << c.url;
        EXPECT_EQ(name.substr(0, 64).find_first_not_of("0123456789abcdef"), std::string::npos)
            << c.url;
        EXPECT_EQ(name.substr(64), c.extension) << c.url;
    }
    // The hash is of the whole address, query included.
    EXPECT_NE(imageCacheName(u"http://a.example/x.png?1"),
              imageCacheName(u"http://a.example/x.png?2"));
    const std::u16string named[] = {u"http://a.example/", u"http://a.example/x/.",
                                    u"http://a.example/x/..",
                                    std::u16string(u"http://a/\0.png", 14)};
    for (const std::u16string& url : named)
        EXPECT_EQ(imageCacheName(url), "") << toUtf8(url);
}

// service.ini [Printing] imageCacheDays: a source downloaded longer ago is
// fetched again, and its picture printed, not the one scaled from the old.
TEST_F(ImageCache, OldCopiesAreFetchedAgain) {
    struct Case {
        const char* days; // "" : the default, 7
        long ageSeconds;
        const char* now; // what the server holds now: "white" or "gone"
        const char* printed;
    } cases[] = {
        {"", 7 * 86400 - 60, "white", "black"},
        {"", 7 * 86400 + 60, "white", "white"},
        {"1", 86400 - 60, "white", "black"},
        {"1", 86400 + 60, "white", "white"},
        {"0", 7 * 86400 + 60, "white", "white"}, // not a usable value: the default
        {"", -3600, "white", "white"},           // written "in the future": the clock moved
        // The file system's clock runs a little ahead of time(): just written.
        {"", -2, "white", "black"},
        // An old copy is not printed when it cannot be fetched again.
        {"1", 86400 + 60, "gone", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.days) + " " + std::to_string(c.ageSeconds) + " " + c.now);
        AppFolder folder;
        if (*c.days)
            writeFile(folder.path() + "service.ini",
                      std::string("[Printing]\nimageCacheDays=") + c.days + "\n");
        const std::string url = m_shop->url("/logo.bmp");
        set(m_shopPictures, "/logo.bmp", m_black);
        ASSERT_EQ(printed(url), "black");
        test::setAge(cached(url), c.ageSeconds);
        if (std::string(c.now) == "white")
            set(m_shopPictures, "/logo.bmp", m_white);
        else
            set(m_shopPictures, "/logo.bmp", {});
        const size_t before = requests();
        EXPECT_EQ(printed(url), c.printed);
        EXPECT_EQ(requests(), before + (std::string(c.printed) == "black" ? 0 : 1));
    }
}

// service.ini [Printing] imageCacheBytes: the folder keeps at most that
// much after a receipt, the oldest files going first. A picture takes two
// files (source and scaled copy) of 54 + 48 x 48 x 3 = 6966 bytes each.
TEST_F(ImageCache, TheFolderKeepsItsBoundOldestFirst) {
    AppFolder folder;
    writeFile(folder.path() + "service.ini", "[Printing]\nimageCacheBytes=30000\n");
    const std::string a = m_shop->url("/a.bmp"), b = m_shop->url("/b.bmp"),
                      c = m_shop->url("/c.bmp");
    for (const char* path : {"/a.bmp", "/b.bmp", "/c.bmp"})
        set(m_shopPictures, path, m_black);
    // Each picture a minute older than the next, whatever the clock's grain.
    auto age = [](const std::string& source, long seconds) {
        for (const std::string& file : {source, scaledFileName(source, 48, 48)})
            test::setAge(file, seconds);
    };
    ASSERT_EQ(printed(a), "black");
    age(cached(a), 120);
    ASSERT_EQ(printed(b), "black");
    age(cached(b), 60);
    EXPECT_TRUE(exists(cached(a)));
    ASSERT_EQ(printed(c), "black");
    auto folderBytes = [] {
        int64_t total = 0;
        for (const std::string& name : namesIn(imageFolder()))
            total += int64_t(readFile(imageFolder() + name).size());
        return total;
    };
    EXPECT_LE(folderBytes(), 30000);
    EXPECT_FALSE(exists(cached(a)));
    EXPECT_FALSE(exists(scaledFileName(cached(a), 48, 48)));
    EXPECT_TRUE(exists(cached(b)));
    EXPECT_TRUE(exists(cached(c)));
    // Printed again, the first picture is fetched again, and now b goes.
    const size_t before = requests();
    EXPECT_EQ(printed(a), "black");
    EXPECT_EQ(requests(), before + 1);
    EXPECT_LE(folderBytes(), 30000);
    EXPECT_FALSE(exists(cached(b)));
    EXPECT_TRUE(exists(cached(a)));
}

TEST(ImageCacheTrim, OldestFilesGoFirstUntilTheRestFit) {
    struct Case {
        int64_t maxBytes;
        std::set<std::string> kept;
    } cases[] = {
        {600, {"old", "middle", "new"}},
        {599, {"middle", "new"}},
        {400, {"middle", "new"}},
        {399, {"new"}},
        {200, {"new"}},
        {199, {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const auto& [name, age] :
             std::map<std::string, long>{{"old", 300}, {"middle", 200}, {"new", 100}}) {
            writeFile(dir.file(name), std::string(200, 'x'));
            test::setAge(dir.file(name), age);
        }
        ::mkdir(dir.file("folder").c_str(), 0700); // not a cached file: stays
        trimImageCache(dir.path(), c.maxBytes);
        std::set<std::string> kept;
        for (const std::string& name : namesIn(dir.path()))
            if (name != "folder")
                kept.insert(name);
        EXPECT_EQ(kept, c.kept) << c.maxBytes;
        EXPECT_TRUE(exists(dir.file("folder")));
    }
}

// Older versions named cached sources by the address's last part, in
// "images/". Whatever such a file holds, it is never printed now.
TEST_F(ImageCache, FilesOfTheOldCacheAreNotFound) {
    AppFolder folder;
    const std::string url = m_shop->url("/logo.bmp");
    set(m_shopPictures, "/logo.bmp", m_black);
    ::mkdir((folder.path() + "images").c_str(), 0755);
    ::mkdir(imageFolder().c_str(), 0700);
    for (const std::string& planted :
         {folder.path() + "images/logo.bmp", folder.path() + "images/logo4848.bmp",
          folder.path() + "images/" + imageCacheName(toUtf16(url)), imageFolder() + "logo.bmp",
          imageFolder() + "logo4848.bmp"})
        writeFile(planted, m_white);
    EXPECT_EQ(printed(url), "black");
    EXPECT_EQ(requests(), 1u);
}

} // namespace
} // namespace marvix
