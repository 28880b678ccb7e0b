// Receipt previews drawn from the encoder's exact bytes: where the text and
// the image dots land, what the markers show, the PNG file, and the picture
// the print thread keeps of each job.
#include "mailbox/messages.h"
#include "printing/print_queue.h"
#include "printing/printer_output.h"
#include "printing/receipt_image.h"
#include "printing/receipt_preview.h"
#include "tests/receipts/receipt_test_util.h"
#include "tests/support/host_recorder.h"
#include "tests/support/http_server.h"

#include <gtest/gtest.h>
#include <png.h>

#include <dirent.h>

namespace marvix {
namespace {

using test::AppFolder;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;
using test::TempDir;
using test::unhex;

PreviewFont& font() {
    static const std::shared_ptr<PreviewFont> shared = PreviewFont::system();
    return *shared;
}

EscPosPreview render(const std::string& bytes, int dotWidth = 384) {
    return renderEscPos(bytes, dotWidth, font());
}

// A file of tests/receipts/fixtures/.
std::string fixture(const std::string& name) {
    return test::readFile(RECEIPT_FIXTURES + name);
}

int redIn(const PreviewPicture& p, int left, int top, int width, int height) {
    int red = 0;
    for (int y = top; y < top + height && y < p.height; ++y)
        for (int x = left; x < left + width && x < p.width; ++x)
            red += p.red(x, y);
    return red;
}

bool inkIn(const PreviewPicture& p, int left, int top, int width, int height) {
    for (int y = top; y < top + height && y < p.height; ++y)
        for (int x = left; x < left + width && x < p.width; ++x)
            if (p.ink(x, y))
                return true;
    return false;
}

// The first and last dot rows with ink between rows `from` and `to`; -1 when none.
std::pair<int, int> inkRows(const PreviewPicture& p, int from, int to) {
    int first = -1, last = -1;
    for (int y = from; y < to && y < p.height; ++y)
        if (inkIn(p, 0, y, p.width, 1)) {
            if (first < 0)
                first = y;
            last = y;
        }
    return {first, last};
}

TEST(Preview, TheFontIsAChineseOne) {
    ASSERT_TRUE(font().usable()) << "no CJK font: scripts/setup.sh installs fonts-wqy-microhei";
    EXPECT_FALSE(font().glyph(U'店', 24, 24).missing);
    EXPECT_FALSE(font().glyph(U'A', 12, 24).missing);
    EXPECT_TRUE(font().glyph(0x110000, 12, 24).missing);
}

// The table row of the layout's worked example: Cola, 14 spaces, 2, 8 spaces,
// 6.00 on 58 mm paper, in both encoder variants.
TEST(Preview, WorkedTableRowSitsWhereTheEncoderPutIt) {
    AppFolder folder;
    const std::u16string row = u"<!--table \"td w50\">Cola</table-->"
                               u"<!--table \"td w20 middle\">2</table-->"
                               u"<!--table \"td w30 right\">6.00</table-->";
    struct Case {
        int paper;
        std::string line; // one character per 12-dot column
    } cases[] = {
        {58, "Cola" + std::string(14, ' ') + "2" + std::string(8, ' ') + "6.00"},
        // Tab stops: 2 at column 18 (dot 216), 6.00 ending at dot 384.
        {76, "Cola" + std::string(14, ' ') + "2" + std::string(9, ' ') + "6.00"},
    };
    for (const Case& c : cases) {
        const EscPosPreview preview = render(test::encodeJob(row, c.paper));
        const PreviewPicture& p = preview.picture;
        EXPECT_EQ(p.width, 384) << c.paper;
        ASSERT_GE(preview.lines.size(), 1u);
        EXPECT_EQ(preview.lines[0].top, 0);
        EXPECT_EQ(preview.lines[0].height, 24);
        EXPECT_EQ(preview.lines[0].width, int(c.line.size()) * 12) << c.paper;
        for (size_t k = 0; k < 32; ++k) {
            const bool letter = k < c.line.size() && c.line[k] != ' ';
            EXPECT_EQ(inkIn(p, int(k) * 12, 0, 12, 24), letter)
                << c.paper << " mm, column " << k << " '" << (k < c.line.size() ? c.line[k] : ' ')
                << "'";
        }
        // Then three empty lines, then the cut.
        EXPECT_EQ(inkRows(p, 24, p.height).first, -1) << c.paper;
        ASSERT_EQ(preview.marks.size(), 1u);
        EXPECT_EQ(preview.marks[0].kind, PreviewMark::Cut);
        EXPECT_EQ(preview.marks[0].y, 4 * kDefaultLineSpacing);
    }
}

TEST(Preview, TextRowsSitWhereTheLineFeedsPutThem) {
    AppFolder folder;
    const std::u16string text = u"<!--table \"\">Aa 小</table-->"
                                u"<!--table \"dh\">Bb 店</table-->"
                                u"<!--table \"dw right\">Cc</table-->"
                                u"<!--table \"br\"></table-->"
                                u"<!--table \"dwh middle\">合计</table-->"
                                u"<!--table \"\">Dd</table-->";
    const EscPosPreview preview = render(test::encodeJob(text, 80), 576);
    const PreviewPicture& p = preview.picture;
    EXPECT_EQ(p.width, 576);
    struct Row {
        int top, height, left, width;
    } rows[] = {
        {0, 24, 0, 3 * 12 + 24},       // Aa 小
        {30, 48, 0, 3 * 12 + 24},      // Bb 店 in double height
        {78, 24, 576 - 48, 48},        // Cc in double width, right
        {108, 0, 0, 0},                // br: an empty line
        {138, 48, (576 - 96) / 2, 96}, // 合计 in double width and height, centred
        {186, 24, 0, 24},              // Dd
    };
    ASSERT_GE(preview.lines.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        const Row& r = rows[i];
        const PreviewLine& line = preview.lines[i];
        EXPECT_EQ(line.top, r.top) << "line " << i;
        EXPECT_EQ(line.height, r.height) << "line " << i;
        EXPECT_EQ(line.advance, std::max(kDefaultLineSpacing, r.height)) << "line " << i;
        if (r.height == 0) {
            EXPECT_EQ(inkRows(p, r.top, r.top + kDefaultLineSpacing).first, -1);
            continue;
        }
        EXPECT_EQ(line.left, r.left) << "line " << i;
        EXPECT_EQ(line.width, r.width) << "line " << i;
        // Its ink stays inside its own rows and its own columns.
        const auto [first, last] = inkRows(p, r.top, r.top + line.advance);
        EXPECT_GE(first, r.top) << "line " << i;
        EXPECT_LT(last, r.top + r.height) << "line " << i;
        EXPECT_TRUE(inkIn(p, r.left, r.top, r.width, r.height)) << "line " << i;
        EXPECT_FALSE(inkIn(p, 0, r.top, r.left, line.advance)) << "line " << i;
        EXPECT_FALSE(inkIn(p, r.left + r.width, r.top, 576 - r.left - r.width, line.advance))
            << "line " << i;
    }
}

// A picture served on the loopback, scaled to half the paper, dithered: its
// dots in the preview are the dithered bitmap's, one for one.
TEST(Preview, ImageDotsAreTheDitheredBitmap) {
    Bitmap gradient;
    gradient.width = 400;
    gradient.height = 200;
    gradient.pixels.resize(400 * 200 * 4);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 400; ++x) {
            uint8_t* px = gradient.row(y) + x * 4;
            px[0] = uint8_t(x * 255 / 399);
            px[1] = uint8_t(y * 255 / 199);
            px[2] = uint8_t((x + y) % 256);
            px[3] = 255;
        }
    TempDir scratch;
    ASSERT_TRUE(ReceiptImage::saveAsBmp(gradient, scratch.file("g.bmp")));
    const std::string source = test::readFile(scratch.file("g.bmp"));
    HttpServer server([&](const HttpRequest&) {
        HttpResponse r;
        r.contentType = "image/bmp";
        r.body = source;
        return r;
    });
    AppFolder folder;
    const std::u16string text = u"<!--table \"\">Logo</table--><!--table \"img w50 middle\">" +
                                toUtf16(server.url("/gradient.bmp")) +
                                u"</table--><!--table \"\">after</table-->";
    const EscPosPreview preview = render(test::encodeJob(text));
    server.stop();
    Bitmap dithered;
    const std::string cached = imageFolder() + imageCacheName(toUtf16(server.url("/gradient.bmp")));
    ASSERT_TRUE(readBmp(scaledFileName(cached, 192, 96), dithered));
    ASSERT_EQ(dithered.width, 192);
    ASSERT_EQ(dithered.height, 96);

    // "Logo", then 96 / 24 + 1 = 5 bands of 24 dots, then "after".
    ASSERT_GE(preview.lines.size(), 7u);
    const int top = preview.lines[1].top;
    EXPECT_EQ(top, kDefaultLineSpacing);
    for (int band = 0; band < 5; ++band) {
        EXPECT_EQ(preview.lines[size_t(1 + band)].top, top + 24 * band);
        EXPECT_EQ(preview.lines[size_t(1 + band)].left, (384 - 192) / 2);
    }
    EXPECT_EQ(preview.lines[6].top, top + 5 * 24);
    const PreviewPicture& p = preview.picture;
    int differences = 0;
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 384; ++x) {
            const bool inside = y < 96 && x >= 96 && x < 96 + 192;
            const bool black = inside && dithered.row(y)[(x - 96) * 4] == 0;
            differences += p.ink(x, top + y) != black;
        }
    EXPECT_EQ(differences, 0);
}

TEST(Preview, UnknownCommandsAreShownNotSkipped) {
    // ESC z 1 (not a command the encoder sends), a stray control byte, and a
    // column image whose data ends early.
    const std::string bytes = unhex("1B 40 1C 26 41 1B 7A 01 42 0A 07 0A 1B 2A 21 10 00 FF");
    const EscPosPreview preview = render(bytes);
    std::vector<std::string> unknown;
    for (const PreviewMark& m : preview.marks)
        if (m.kind == PreviewMark::Unknown)
            unknown.push_back(test::hex(m.bytes));
    EXPECT_EQ(unknown, (std::vector<std::string>{"1B 7A", "01", "07", "1B 2A 21 10 00 FF"}));
    const PreviewMark& first = preview.marks[0];
    // It stands in the line, after the A, in red.
    EXPECT_EQ(first.x, 12);
    EXPECT_EQ(first.y, 0);
    int red = 0;
    for (int y = first.y; y < first.y + 24; ++y)
        for (int x = first.x; x < first.x + 60; ++x)
            red += preview.picture.red(x, y);
    EXPECT_GT(red, 100);
    EXPECT_TRUE(inkIn(preview.picture, 0, 0, 12, 24)); // the A is ink
}

// The settings of barcodes, margins and fonts are stepped over whole, so no
// parameter byte is drawn as a character. A barcode of form B is drawn; one
// the preview cannot draw (form A) and a QR code printed with nothing stored
// are marked once each over their whole length; the real-time drawer pulse
// is shown as a pulse.
TEST(Preview, ParametersOfCommandsAreNeverText) {
    const std::string bytes =
        unhex("1B 40 1D 68 50 1D 77 02 1D 48 02 1D 66 00 1D 4C 00 00 1D 57 80 01 1D 42 00 1B 4D 00 "
              "1B 20 00 1B 63 34 00 1D 6B 49 04 7B 42 41 42 "
              "1D 6B 04 41 42 43 00 1D 28 6B 03 00 31 51 30 10 14 01 00 02 0A");
    const EscPosPreview preview = render(bytes);
    std::vector<std::string> unknown;
    int pulses = 0;
    for (const PreviewMark& m : preview.marks) {
        if (m.kind == PreviewMark::Unknown)
            unknown.push_back(test::hex(m.bytes));
        pulses += m.kind == PreviewMark::DrawerPulse;
    }
    EXPECT_EQ(unknown,
              (std::vector<std::string>{"1D 6B 04 41 42 43 00", "1D 28 6B 03 00 31 51 30"}));
    EXPECT_EQ(pulses, 1);
    EXPECT_EQ(preview.bytesDrawn, bytes.size());
}

// ESC @ drops what the line buffer holds; the red box of an unknown command
// in it stays in the picture, on a row of its own, as the tool reports it.
TEST(Preview, ResetKeepsTheMarkOfAnUnknownCommand) {
    // A, a NUL byte (no command), ESC @, B, line feed.
    const EscPosPreview preview = render(fixture("preview-unknown-mark-lost-at-reset.bin"));
    const PreviewPicture& p = preview.picture;
    ASSERT_EQ(preview.marks.size(), 1u);
    const PreviewMark& mark = preview.marks[0];
    EXPECT_EQ(mark.kind, PreviewMark::Unknown);
    EXPECT_EQ(test::hex(mark.bytes), "00");
    EXPECT_EQ(mark.x, 0);
    EXPECT_EQ(mark.y, 0);
    EXPECT_GT(redIn(p, 0, 0, 40, 24), 50);
    // The A went with the line; the B is printed below the mark.
    EXPECT_FALSE(inkIn(p, 0, 0, p.width, 24));
    ASSERT_EQ(preview.lines.size(), 2u);
    EXPECT_EQ(preview.lines[1].top, 24);
    EXPECT_TRUE(inkIn(p, 0, 24, 12, 24));
    EXPECT_EQ(redIn(p, 0, 24, p.width, p.height - 24), 0);
}

// What the fuzzer found: a few bytes that feed metres of paper (ESC 3 255
// then ESC d 255 again and again; GS v 0 images 0 bytes wide and 65535 rows
// high; a template whose text carries ESC 3 and ESC d). The picture stops at
// the bound, with the red stop row below it.
TEST(Preview, PaperFedPastTheBoundStopsThereWithAMark) {
    AppFolder folder;
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"line feeds", fixture("preview-feed-unbounded-picture.bin")},
        {"empty raster rows", fixture("preview-raster-zero-width-rows.bin")},
        {"template", test::encodeJob(toUtf16(fixture("preview-template-feed.txt")))},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.name;
        const EscPosPreview preview = render(c.bytes);
        const PreviewPicture& p = preview.picture;
        EXPECT_EQ(preview.stop, PreviewStop::RowLimit) << c.name;
        EXPECT_LT(preview.bytesDrawn, c.bytes.size()) << c.name;
        EXPECT_EQ(p.height, kDefaultPreviewMaxRows + kPreviewMarkRows) << c.name;
        EXPECT_EQ(p.rgb.size(), size_t(p.width) * size_t(p.height) * 3) << c.name;
        ASSERT_FALSE(preview.marks.empty()) << c.name;
        const PreviewMark& last = preview.marks.back();
        EXPECT_EQ(last.kind, PreviewMark::Stop) << c.name;
        EXPECT_EQ(last.y, kDefaultPreviewMaxRows) << c.name;
        EXPECT_GT(redIn(p, 0, last.y, p.width, kPreviewMarkRows), 300) << c.name;
    }
}

// Twenty lines of text, 30 dot rows each: 600 rows of receipt. A bound they
// fit in changes nothing; a line that crosses it is drawn to the bound.
TEST(Preview, TheBoundCutsTheLineThatCrossesIt) {
    std::string lines;
    for (int i = 0; i < 20; ++i)
        lines += "A\n";
    const EscPosPreview whole = render(lines);
    struct Case {
        int maxRows;
        PreviewStop stop;
        int height;
        size_t bytesDrawn;
    } cases[] = {
        {600, PreviewStop::None, 600, 40},
        {601, PreviewStop::None, 600, 40},
        {599, PreviewStop::RowLimit, 599 + kPreviewMarkRows, 40},
        {45, PreviewStop::RowLimit, 45 + kPreviewMarkRows, 4}, // in the second line
        {30, PreviewStop::RowLimit, 30 + kPreviewMarkRows, 4}, // the first fits exactly
        {1, PreviewStop::RowLimit, 1 + kPreviewMarkRows, 2},
    };
    for (const Case& c : cases) {
        PreviewLimits limits;
        limits.maxRows = c.maxRows;
        const EscPosPreview preview = renderEscPos(lines, 384, font(), limits);
        const PreviewPicture& p = preview.picture;
        EXPECT_EQ(preview.stop, c.stop) << c.maxRows;
        EXPECT_EQ(p.height, c.height) << c.maxRows;
        EXPECT_EQ(preview.bytesDrawn, c.bytesDrawn) << c.maxRows;
        // Above the bound, the dots are those of the whole picture.
        const int above = std::min(c.maxRows, whole.picture.height);
        EXPECT_TRUE(std::equal(p.rgb.begin(), p.rgb.begin() + ptrdiff_t(above) * 384 * 3,
                               whole.picture.rgb.begin()))
            << c.maxRows;
        const bool stopped = c.stop != PreviewStop::None;
        EXPECT_EQ(!preview.marks.empty() && preview.marks.back().kind == PreviewMark::Stop, stopped)
            << c.maxRows;
        if (stopped) {
            EXPECT_GT(redIn(p, 0, c.maxRows, 384, kPreviewMarkRows), 300) << c.maxRows;
        }
    }
}

// A deadline that has passed stops the picture at the next reading of the
// clock, the first one before any command.
TEST(Preview, APassedDeadlineStopsThePictureWithAMark) {
    PreviewLimits limits;
    limits.deadline = std::chrono::steady_clock::now();
    const EscPosPreview preview = renderEscPos("A\nB\n", 384, font(), limits);
    EXPECT_EQ(preview.stop, PreviewStop::TimeLimit);
    EXPECT_EQ(preview.bytesDrawn, 0u);
    EXPECT_EQ(preview.picture.height, kPreviewMarkRows);
    ASSERT_EQ(preview.marks.size(), 1u);
    EXPECT_EQ(preview.marks[0].kind, PreviewMark::Stop);
    EXPECT_EQ(previewStopMessage(preview, 4, limits),
              "the picture stops at its time limit; 4 of 4 bytes not drawn");
}

TEST(Preview, RowBoundComesFromTheSettings) {
    struct Case {
        const char* value; // nullptr: no such line
        int rows;
    } cases[] = {
        {nullptr, kDefaultPreviewMaxRows},
        {"600", 600},
        {"1", 1},
        {"900000", 900000},
        {"900001", kDefaultPreviewMaxRows},
        {"0", kDefaultPreviewMaxRows},
        {"-5", kDefaultPreviewMaxRows},
        {"600 rows", kDefaultPreviewMaxRows},
        {"", kDefaultPreviewMaxRows},
    };
    for (const Case& c : cases) {
        AppFolder folder;
        test::writeFile(folder.path() + "service.ini",
                        c.value ? std::string("[Printing]\npreviewMaxRows=") + c.value + "\n"
                                : "[Printing]\n");
        EXPECT_EQ(previewMaxRowsSetting(), c.rows) << (c.value ? c.value : "none");
    }
}

TEST(Preview, DrawerPulseAndCutsAreMarked) {
    const std::string bytes =
        std::string(kCashDrawerPulse, kCashDrawerPulseSize) + unhex("41 0A 1D 56 42 00 1B 6D");
    const EscPosPreview preview = render(bytes);
    ASSERT_EQ(preview.marks.size(), 3u);
    EXPECT_EQ(preview.marks[0].kind, PreviewMark::DrawerPulse);
    EXPECT_EQ(test::hex(preview.marks[0].bytes), "1B 70 00 64 64");
    EXPECT_EQ(preview.marks[1].kind, PreviewMark::Cut);
    EXPECT_EQ(test::hex(preview.marks[1].bytes), "1D 56 42 00");
    EXPECT_EQ(preview.marks[2].kind, PreviewMark::Cut);
    EXPECT_EQ(preview.marks[0].y, 0);
    EXPECT_EQ(preview.lines[0].top, 24); // the A, below the drawer's row
    for (const PreviewMark& m : preview.marks) {
        int red = 0;
        for (int x = 0; x < 384; ++x)
            red += preview.picture.red(x, m.y + 12);
        EXPECT_GT(red, 100) << test::hex(m.bytes);
    }
}

struct PngCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// The file's width, height and RGB rows; empty when it is not an 8-bit RGB PNG.
bool readPng(const std::string& path, int& width, int& height, std::vector<uint8_t>& rgb) {
    std::unique_ptr<FILE, PngCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file.get());
    png_read_info(png, info);
    width = int(png_get_image_width(png, info));
    height = int(png_get_image_height(png, info));
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB || png_get_bit_depth(png, info) != 8) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    rgb.resize(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y)
        png_read_row(png, &rgb[size_t(y) * size_t(width) * 3], nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

TEST(Preview, PngFileHoldsThePictureDotForDot) {
    AppFolder folder;
    TempDir dir;
    for (int paper : {58, 80}) {
        const EscPosPreview preview =
            render(test::encodeJob(u"<!--table \"middle\">小店 Shop</table-->", paper),
                   previewDotWidth(paper));
        const std::string path = dir.file("p" + std::to_string(paper) + ".png");
        std::string error;
        ASSERT_TRUE(writePreviewPng(preview.picture, path, error)) << error;
        int width = 0, height = 0;
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(readPng(path, width, height, rgb));
        EXPECT_EQ(width, paper == 80 ? 576 : 384);
        EXPECT_EQ(height, preview.picture.height);
        EXPECT_TRUE(rgb == preview.picture.rgb);
    }
    std::string error;
    EXPECT_FALSE(writePreviewPng(PreviewPicture{}, dir.file("empty.png"), error));
    EXPECT_FALSE(writePreviewPng(render("A\n").picture, dir.file("no/such/folder.png"), error));
    EXPECT_EQ(error, "No such file or directory");
}

std::vector<std::string> filesIn(const std::string& folder);

// The picture goes to another name first and is renamed when complete: one
// that cannot be written (libpng takes at most a million rows) leaves no
// file behind, and a file already at the path stays as it was.
TEST(Preview, APictureThatCannotBeWrittenLeavesNoFile) {
    TempDir dir;
    const std::string path = dir.file("p.png");
    PreviewPicture tooTall;
    tooTall.width = 1;
    tooTall.height = 1000001;
    tooTall.rgb.assign(size_t(tooTall.height) * 3, 255);
    for (const bool existing : {false, true}) {
        if (existing)
            test::writeFile(path, "earlier picture");
        std::string error;
        EXPECT_FALSE(writePreviewPng(tooTall, path, error));
        EXPECT_EQ(error, "PNG encoding failed");
        EXPECT_EQ(filesIn(dir.path()),
                  existing ? std::vector<std::string>{"p.png"} : std::vector<std::string>{});
        if (existing) {
            EXPECT_EQ(test::readFile(path), "earlier picture");
        }
    }
    // One that can be written replaces it, and nothing else is left beside it.
    const EscPosPreview preview = render("A\n");
    std::string error;
    ASSERT_TRUE(writePreviewPng(preview.picture, path, error)) << error;
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"p.png"});
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(readPng(path, width, height, rgb));
    EXPECT_TRUE(rgb == preview.picture.rgb);
}

TEST(Preview, FileNamesKeepTheOrderNumberInsideTheFolder) {
    struct Case {
        std::u16string order;
        std::string tail;
    } cases[] = {
        {u"A-1001", "_A-1001.png"},
        {u"../../etc/passwd", "_______etc_passwd.png"},
        {u"订单 7", "____7.png"},
        {u"", "_.png"},
        {std::u16string(100, u'x'), "_" + std::string(64, 'x') + ".png"},
    };
    for (const Case& c : cases) {
        const std::string name = previewFileName(c.order);
        // "YYYYMMDD-HHMMSS-mmm" then the order number.
        ASSERT_EQ(name.size(), 19 + c.tail.size()) << name;
        EXPECT_EQ(name.substr(19), c.tail);
        EXPECT_EQ(name.find('/'), std::string::npos);
    }
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// With [Printing] previewFolder set, the client keeps a picture of each job
// it printed; without it, none.
TEST(Preview, PrintThreadKeepsAPictureOfEachPrintedJob) {
    for (const bool enabled : {false, true}) {
        AppFolder folder;
        if (enabled)
            test::writeFile(folder.path() + "service.ini", "[Printing]\npreviewFolder=previews\n");
        const std::string printer = folder.path() + "printer.bin";
        test::writeFile(printer, "");
        test::HostRecorder host;
        PrintQueue queue;
        std::thread thread = startPrintThread(host, makeExplicitPrinter(printer), queue, "");
        for (const char16_t* order : {u"P-1", u"P/2"}) {
            PrintJob job;
            job.type = JobPrint;
            job.orderNo = order;
            job.copies = 2;
            job.paperWidthMm = 80;
            job.templateText = u"<!--table \"\">第_LIAN_NUM_联</table-->";
            queue.push(job);
        }
        PrintJob quit;
        quit.type = JobQuit;
        queue.push(quit);
        thread.join();
        const std::vector<std::string> files = filesIn(folder.path() + "previews");
        if (!enabled) {
            EXPECT_TRUE(files.empty());
            continue;
        }
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0].substr(19), "_P-1.png");
        EXPECT_EQ(files[1].substr(19), "_P_2.png");
        int width = 0, height = 0;
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(readPng(folder.path() + "previews/" + files[0], width, height, rgb));
        EXPECT_EQ(width, 576);
        // The picture of both copies, as they went to the printer.
        const std::string sent = test::readFile(printer);
        const EscPosPreview expected = render(sent.substr(0, sent.size() / 2), 576);
        EXPECT_EQ(height, expected.picture.height);
        EXPECT_TRUE(rgb == expected.picture.rgb);
    }
}

// Counts the pictures in the preview folder whenever a result is posted.
struct PicturesAtEachResult : test::HostRecorder {
    std::string folder;
    std::vector<size_t> counted; // the print thread's; read after it ended

    bool post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        if (message == MSG_PRINT_RESULT)
            counted.push_back(filesIn(folder).size());
        return HostRecorder::post(message, wParam, lParam);
    }
};

// A job's picture never holds up its result: the print thread posts the
// result first. A template that feeds metres of paper gives a picture cut at
// previewMaxRows, and the software log says so.
TEST(Preview, PrintThreadDrawsThePictureAfterTheResultWithinTheBound) {
    AppFolder folder;
    test::writeFile(folder.path() + "service.ini",
                    "[Printing]\npreviewFolder=previews\npreviewMaxRows=600\n");
    const std::string printer = folder.path() + "printer.bin";
    test::writeFile(printer, "");
    PicturesAtEachResult host;
    host.folder = folder.path() + "previews";
    PrintQueue queue;
    std::thread thread = startPrintThread(host, makeExplicitPrinter(printer), queue, "");
    const std::u16string feeds = toUtf16(fixture("preview-template-feed.txt"));
    for (const std::u16string& text : {std::u16string(u"<!--table \"\">A</table-->"), feeds}) {
        PrintJob job;
        job.type = JobPrint;
        job.orderNo = text == feeds ? u"F-2" : u"F-1";
        job.paperWidthMm = 58;
        job.templateText = text;
        queue.push(job);
    }
    PrintJob quit;
    quit.type = JobQuit;
    queue.push(quit);
    thread.join();
    EXPECT_EQ(host.counted, (std::vector<size_t>{0, 1}));
    const std::vector<test::HostMessage> results = host.messages();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].lParam, PrintOk);
    const std::vector<std::string> files = filesIn(host.folder);
    ASSERT_EQ(files.size(), 2u);
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(readPng(host.folder + "/" + files[1], width, height, rgb));
    EXPECT_EQ(height, 600 + kPreviewMarkRows);
    const std::string log = folder.softwareLog();
    EXPECT_NE(
        log.find(files[1] + ": the picture stops at 600 dot rows ([Printing] previewMaxRows)"),
        std::string::npos)
        << log;
}

} // namespace
} // namespace marvix
