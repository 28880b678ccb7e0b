/*
 * Turns small receipt templates into printer bytes and compares them with exact expected
 * sequences. Most cases build elements with block() and go through bodyOf(), which encodes one
 * copy and keeps the receipt body; tests about copy counts, failures or a reused printer call
 * encodeJobCopies() directly. A printed line opens with three commands of three bytes each
 * (alignment, style of two-byte characters, style of single-byte characters), which is why many
 * checks skip 9 bytes to reach the text. An AppFolder supplies the service.ini that a job reads
 * and the log where its errors are looked up, so it must exist before the job is encoded.
 */
#include "tests/receipts/receipt_test_util.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

using test::AppFolder;
using test::body;
using test::encodeJob;
using test::hex;
using test::unhex;

// The result is UTF-8, so blocks can be joined as plain strings before bodyOf() converts the whole
// template to UTF-16. The content goes in unescaped.
std::string block(const std::u16string& words, const std::u16string& content) {
    return toUtf8(u"<!--table \"" + words + u"\">" + content + u"</table-->");
}
std::string bodyOf(const std::string& utf8Template, int32_t paper = 58) {
    return body(encodeJob(toUtf16(utf8Template), paper));
}
// n counts repetitions, not bytes: a two-byte filler repeated 7 times gives 14 bytes. Zero or less
// gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(Encoder, PaperGeometry) {
    ReceiptPrinter printer;
    EXPECT_EQ(printer.paperWidthMm(), 58);
    EXPECT_EQ(printer.dotWidth(), 384);
    for (auto [mm, dots] : {std::pair{58, 384}, {76, 384}, {80, 576}, {60, 384}, {0, 384}}) {
        // Starting from 80 mm makes the fallback visible: a setter that ignored an unknown width
        // would leave 576 dots. With 60 the dots fall back to 384 while the width itself is still
        // reported as 60.
        printer.setPaperWidth(80);
        printer.setPaperWidth(mm);
        EXPECT_EQ(printer.dotWidth(), dots) << mm;
        EXPECT_EQ(printer.paperWidthMm(), mm);
    }
    // The loop above left the width at 0, and this adds an element, so resetForJob() has both a
    // width and a list to restore.
    printer.appendElement({u"text", u"", u"x"});
    printer.resetForJob();
    EXPECT_EQ(printer.paperWidthMm(), 58);
    EXPECT_EQ(printer.dotWidth(), 384);
    EXPECT_TRUE(printer.elements().empty());
}

// The digit after ESC a is ASCII: 30 left, 31 middle, 32 right. The style is sent twice because FS
// ! and ESC ! use different bits: for underline dwh, 8C is 80 underline + 08 height + 04 width,
// and B0 is 80 underline + 20 width + 10 height. Bold appears only in ESC !, as 08. An empty
// element with no words gives no bytes at all, not even a line feed.
TEST(Encoder, TextLines) {
    AppFolder folder;
    struct Case {
        std::u16string words, content;
        std::string bytes;
    } cases[] = {
        {u"", u"", ""},
        {u"", u"Hi", "1B 61 30 1C 21 00 1B 21 00 48 69 0A"},
        {u"middle bold", u"Hi", "1B 61 31 1C 21 00 1B 21 08 48 69 0A"},
        {u"right underline dwh", u"中", "1B 61 32 1C 21 8C 1B 21 B0 D6 D0 0A"},
        {u"left dw", u" a ", "1B 61 30 1C 21 04 1B 21 20 20 61 20 0A"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(bodyOf(block(c.words, c.content))), c.bytes) << toUtf8(c.words);
    // A styled element leaves the defaults for the next one.
    EXPECT_EQ(hex(bodyOf(block(u"dwh bold right", u"a") + block(u"", u"b"))),
              "1B 61 32 1C 21 0C 1B 21 38 61 0A 1B 61 30 1C 21 00 1B 21 00 62 0A");
}

// br gives a bare line feed without the style commands and drops its content; a row with no cells
// between tr and /tr adds nothing.
TEST(Encoder, LineFeedAndSilentTags) {
    EXPECT_EQ(hex(bodyOf(block(u"br", u"ignored") + block(u"tr", u"x") + block(u"/tr", u"y"))),
              "0A");
}

// The filler is the first character of the content that is not a space, or a hyphen when there is
// none. The count is the dot width divided by the filler's width: 12 dots per byte, doubled by dw
// or dwh but not by dh. So 80 mm with dw gives 576 / 24 = 24, and 58 mm with a two-byte filler
// gives 384 / 24 = 16.
TEST(Encoder, DividingLines) {
    const std::string styleLeft = "1B 61 30 1C 21 00 1B 21 00";
    struct Case {
        int32_t paper;
        std::u16string words, content;
        std::string fillerHex;
        int count;
    } cases[] = {
        {58, u"", u"", "2D", 32},
        {58, u"", u"=", "3D", 32},
        {58, u"", u"   ", "2D", 32},
        {58, u"", u" *# ", "2A", 32},
        {76, u"", u"", "2D", 32},
        {80, u"", u"", "2D", 48},
        {60, u"", u"", "2D", 32},
        {80, u"dw", u"", "2D", 24},
        {58, u"dwh", u"", "2D", 16},
        {58, u"dh", u"", "2D", 32},
        // A two-byte filler is a double-width character: half as many, whole.
        {58, u"", u"＝", "A3 BD", 16},
        {80, u"", u"—", "A1 AA", 24},
    };
    for (const Case& c : cases) {
        const std::string bytes = bodyOf(block(u"dividing " + c.words, c.content), c.paper);
        const std::string filler = unhex(c.fillerHex);
        // substr(9) throws on a shorter string, so a missing style prefix has to stop the test
        // here.
        ASSERT_GE(bytes.size(), 9u);
        EXPECT_EQ(bytes.substr(9), repeat(filler, c.count) + "\n")
            << c.paper << " " << toUtf8(c.words) << " " << toUtf8(c.content);
    }
    EXPECT_EQ(hex(bodyOf(block(u"dividing", u"=")).substr(0, 9)), styleLeft);
    EXPECT_EQ(hex(bodyOf(block(u"dividing middle dw", u"=")).substr(0, 9)),
              "1B 61 31 1C 21 04 1B 21 20");
}

// The first character is the filler and the rest is the text. Each side gets the free dots divided
// by the filler's width, then halved, rounding down both times: for -A on 58 mm, (384 - 12) / 12 =
// 31 and 31 / 2 = 15, so the line is 31 columns wide and one stays unused.
TEST(Encoder, JointLines) {
    struct Case {
        int32_t paper;
        std::u16string words, content;
        std::string line;
    } cases[] = {
        {58, u"", u"-A", repeat("-", 15) + "A" + repeat("-", 15)},
        {80, u"", u"-A", repeat("-", 23) + "A" + repeat("-", 23)},
        {58, u"", u"*ab", repeat("*", 15) + "ab" + repeat("*", 15)}, // q 30
        {58, u"dw", u"-A", repeat("-", 7) + "A" + repeat("-", 7)},
        {58, u"", u"-中文", repeat("-", 14) + "\xD6\xD0\xCE\xC4" + repeat("-", 14)},
        // Wider than the line: no filler, the text still prints.
        {58, u"", u"-" + std::u16string(40, u'x'), std::string(40, 'x')},
        // A two-byte filler stays whole and counts 24 dots: (384 - 24) / 24 / 2 = 7.
        {58, u"", u"＝ab", repeat("\xA3\xBD", 7) + "ab" + repeat("\xA3\xBD", 7)},
    };
    for (const Case& c : cases) {
        const std::string bytes = bodyOf(block(u"joint " + c.words, c.content), c.paper);
        ASSERT_GE(bytes.size(), 9u);
        EXPECT_EQ(bytes.substr(9), c.line + "\n") << toUtf8(c.content);
    }
}

TEST(Encoder, JointWithoutFillerIsLoggedAndSkipped) {
    // A filler without text is treated like empty content: the element is logged and dropped, and
    // the job goes on to print the next one.
    for (std::u16string content : {u"", u"-"}) {
        AppFolder folder;
        EXPECT_EQ(hex(bodyOf(block(u"joint", content) + block(u"", u"x"))),
                  "1B 61 30 1C 21 00 1B 21 00 78 0A");
        EXPECT_NE(folder.softwareLog().find("  joint标签没有写明占位符"), std::string::npos);
    }
}

TEST(Encoder, CopyNumbers) {
    AppFolder folder;
    ReceiptPrinter printer;
    std::vector<std::string> copies;
    ASSERT_TRUE(encodeJobCopies(
        printer, 58, 11, u"<!--table \"\">[_LIAN_NUM_|_lian_num_|_LIAN_NUM_]</table-->", copies));
    ASSERT_EQ(copies.size(), 11u);
    const char* numerals[] = {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十"};
    for (int k = 1; k <= 11; ++k) {
        // Numerals exist for 1 to 10 only. From copy 11 on the upper-case placeholder stays in the
        // text as it is, while the lower-case one still becomes digits.
        const std::string n = k <= 10 ? ToNarrow(toUtf16(numerals[k - 1])) : "_LIAN_NUM_";
        const std::string line = "[" + n + "|" + std::to_string(k) + "|" + n + "]\n";
        EXPECT_EQ(body(copies[size_t(k) - 1]).substr(9), line) << k;
    }

    // Copies below 1 print once; the substitution does not rescan its output.
    ASSERT_TRUE(encodeJobCopies(printer, 58, 0, u"<!--table \"\">_lian_num_</table-->", copies));
    ASSERT_EQ(copies.size(), 1u);
    // Two placeholders side by side are both replaced, with no separator needed between them.
    std::string bytes = "_lian_num__lian_num_ _LIAN_NUM_";
    ReceiptPrinter::substituteCopyNumber(bytes, 3);
    EXPECT_EQ(bytes, "33 " + ToNarrow(u"三"));
    bytes = "_LIAN_NUM_ _lian_num_";
    // Zero has no numeral either, so only the digit form changes.
    ReceiptPrinter::substituteCopyNumber(bytes, 0);
    EXPECT_EQ(bytes, "_LIAN_NUM_ 0");

    // The bytes move within the copy when the number is no longer than its
    // placeholder, and into a new string when it is (a negative number).
    const struct {
        const char* bytes;
        // Both placeholders are 10 bytes long. 1234567890 is just as long and fits exactly;
        // INT32_MIN takes 11 bytes with its sign and is the one case here that makes the text
        // grow.
        int32_t number;
        std::string expected;
    } cases[] = {
        {"_lian_num_", 7, "7"},
        {"a_lian_num_b_lian_num_c", 12, "a12b12c"},
        {"_lian_num_lian_num_", 5, "5lian_num_"},
        {"__lian_num__", 1234567890, "_1234567890_"},
        {"x_lian_num_y", INT32_MIN, "x-2147483648y"},
        {"_LIAN_NUM__LIAN_NUM_", 10, ToNarrow(u"十十")},
        {"no placeholder", 1, "no placeholder"},
    };
    // Matching runs left to right and a match uses up its bytes: in _lian_num_lian_num_ the first
    // match takes the shared underscore, so the remaining lian_num_ is no placeholder and stays.
    for (const auto& c : cases) {
        std::string copy = c.bytes;
        ReceiptPrinter::substituteCopyNumber(copy, c.number);
        EXPECT_EQ(copy, c.expected) << c.bytes << " " << c.number;
    }

    // A job that fails after one that printed leaves no copies behind.
    ASSERT_TRUE(encodeJobCopies(printer, 58, 2, u"<!--table \"\">_lian_num_</table-->", copies));
    // The opening marker is never closed, which makes the template invalid.
    EXPECT_FALSE(encodeJobCopies(printer, 58, 2, u"<!--table \"\">x", copies));
    EXPECT_TRUE(copies.empty());
}

TEST(Encoder, ThreeCopiesAreSeparateBuffers) {
    AppFolder folder;
    ReceiptPrinter printer;
    std::vector<std::string> copies;
    ASSERT_TRUE(encodeJobCopies(printer, 58, 3,
                                u"<!--table \"joint middle\">-第_LIAN_NUM_联</table-->", copies));
    ASSERT_EQ(copies.size(), 3u);
    // Centred by the width of the placeholder, filled in afterwards.
    const std::string fill = repeat("-", 9);
    // The placeholder with its two characters is 14 bytes or 168 dots, so each side gets (384 -
    // 168) / 12 / 2 = 9 hyphens. The numeral is 8 bytes shorter than the placeholder, so the
    // finished line has 24 columns and not 32, with the same fill on every copy.
    EXPECT_EQ(body(copies[0]).substr(9), fill + ToNarrow(u"第一联") + fill + "\n");
    EXPECT_EQ(body(copies[1]).substr(9), fill + ToNarrow(u"第二联") + fill + "\n");
    EXPECT_EQ(body(copies[2]).substr(9), fill + ToNarrow(u"第三联") + fill + "\n");
}

// One receipt may take at most maxReceiptBytes ([Printing] in service.ini,
// 8 MiB by default); a larger one is a template error, logged, whatever
// element makes it large. The limit is for one copy, not for all of them.
TEST(Encoder, ReceiptAboveTheSizeLimitIsATemplateError) {
    const std::u16string receipt =
        toUtf16(block(u"td w50", u"Cola") + block(u"td w20", u"2") +
                block(u"td w30 right", u"6.00") + block(u"joint", u"-合计"));
    // Encoded under the default limit, this copy gives both the exact size for the cases below and
    // the bytes they must reproduce. Its folder goes out of scope before the loop creates its own.
    std::string first;
    {
        AppFolder folder;
        first = encodeJob(receipt);
        ASSERT_FALSE(first.empty());
    }
    const std::string size = std::to_string(first.size());
    const std::string tooLarge = "小票超过大小上限（";
    struct Case {
        std::string setting;
        int32_t copies;
        bool fits;
    } cases[] = {
        {size, 1, true},
        {size, 3, true},
        {std::to_string(first.size() - 1), 1, false},
        // Unusable values leave the default.
        {"0", 1, true},
        {"-1", 1, true},
        {"lots", 1, true},
        {"8MB", 1, true},
    };
    // The limit is inclusive: a setting equal to the receipt's size fits, one byte less fails.
    // Three copies at that same setting also pass, although together they are three times the
    // limit.
    for (const Case& c : cases) {
        AppFolder folder;
        test::writeFile(folder.path() + "service.ini",
                        "[Printing]\nmaxReceiptBytes=" + c.setting + "\n");
        ReceiptPrinter printer;
        // The old entry shows that a successful job replaces the list instead of appending to it,
        // and that a failed one clears it.
        std::vector<std::string> copies{"stale"};
        EXPECT_EQ(encodeJobCopies(printer, 58, c.copies, receipt, copies), c.fits) << c.setting;
        if (c.fits) {
            ASSERT_EQ(copies.size(), size_t(c.copies)) << c.setting;
            EXPECT_EQ(copies[0], first) << c.setting;
            EXPECT_EQ(folder.softwareLog().find(tooLarge), std::string::npos) << c.setting;
        } else {
            EXPECT_TRUE(copies.empty()) << c.setting;
            EXPECT_NE(folder.softwareLog().find("  " + tooLarge + c.setting + "字节）"),
                      std::string::npos)
                << c.setting << ": " << folder.softwareLog();
        }
    }

    // With the default limit: columns millions of percent wide (1.8 MB of
    // spaces a cell), many cells of fewer spaces each, and a text that is
    // simply too long.
    const std::string wide = block(u"td w5592405", u"x");
    // At 32 columns a line, 5592405 percent is about 1,789,569 spaces, so five cells pass
    // 8,388,608 bytes where four would not. Multiplied by 384 dots, that percentage is still just
    // below the 32-bit signed maximum. The second template reaches 30 x 320,000 = 9,600,000 bytes,
    // and the third is 9 MiB of plain text.
    const std::u16string hostile[] = {
        toUtf16(repeat(wide, 5)),
        toUtf16(repeat(block(u"td w1000000", u"x"), 30)),
        toUtf16(block(u"", std::u16string(9 * 1024 * 1024, u'x'))),
    };
    for (const std::u16string& text : hostile) {
        AppFolder folder;
        ReceiptPrinter printer;
        std::vector<std::string> copies;
        EXPECT_FALSE(encodeJobCopies(printer, 58, 1, text, copies)) << text.size();
        EXPECT_NE(folder.softwareLog().find(tooLarge + "8388608字节）"), std::string::npos)
            << folder.softwareLog();
    }
}

TEST(Encoder, SeventySixMillimetreReceiptPrintsNoImage) {
    AppFolder folder;
    const std::string t = block(u"img w50", u"http://127.0.0.1:9/logo.png") + block(u"", u"x");
    // At 76 mm the image element adds neither bytes nor a log entry, and the text after it prints
    // as usual.
    EXPECT_EQ(hex(bodyOf(t, 76)), "1B 61 30 1C 21 00 1B 21 00 78 0A");
    EXPECT_EQ(folder.softwareLog(), "");
}

} // namespace
} // namespace marvix

namespace marvix {
namespace {

// QR codes and barcodes are drawn by the printer: GS ( k (model 2, module
// size, error correction, the UTF-8 content stored, printed) and GS H / h /
// w / k, each after its alignment and ending its line.
TEST(Encoder, QrCodesAndBarcodesAreThePrintersOwn) {
    AppFolder folder;
    // The head selects model 2 and stops in the middle of the module size command; each case
    // supplies the size byte, then error correction (30 to 33 for L, M, Q, H; M by default) and
    // the stored content.
    const std::string qrHead = "1D 28 6B 04 00 31 41 32 00 1D 28 6B 03 00 31 43";
    const std::string qrPrint = "1D 28 6B 03 00 31 51 30 0A";
    // Words match in any letter case. A bare barcode is CODE128 with height 80, module width 2 and
    // no printed text. Its data starts with 7B 42 to select code set B, and a brace in the content
    // is doubled because a single one would start another such selection: A1{ becomes 6 bytes. The
    // 12 EAN13 digits are sent without a check digit.
    struct Case {
        std::u16string words, content;
        std::string bytes;
    } cases[] = {
        {u"qrcode", u"ab",
         "1B 61 30 " + qrHead + " 06 1D 28 6B 03 00 31 45 31 1D 28 6B 05 00 31 50 30 61 62 " +
             qrPrint},
        {u"QRCode middle s16 eL", u"ab",
         "1B 61 31 " + qrHead + " 10 1D 28 6B 03 00 31 45 30 1D 28 6B 05 00 31 50 30 61 62 " +
             qrPrint},
        {u"qrcode right s1 eq", u"店", // UTF-8, not the printer's code page
         "1B 61 32 " + qrHead + " 01 1D 28 6B 03 00 31 45 32 1D 28 6B 06 00 31 50 30 E5 BA 97 " +
             qrPrint},
        {u"qrcode s17 eH", u"a", // a size out of range keeps 6
         "1B 61 30 " + qrHead + " 06 1D 28 6B 03 00 31 45 33 1D 28 6B 04 00 31 50 30 61 " +
             qrPrint},
        {u"barcode", u"A1{",
         "1B 61 30 1D 48 00 1D 68 50 1D 77 02 1D 6B 49 06 7B 42 41 31 7B 7B 0A"},
        {u"barcode middle h80 w2 hri ean13", u"690123456789",
         "1B 61 31 1D 48 02 1D 68 50 1D 77 02 1D 6B 43 0C 36 39 30 31 32 33 34 35 36 37 38 39 0A"},
        {u"BARCODE right h1 w6 code39", u"A-1",
         "1B 61 32 1D 48 00 1D 68 01 1D 77 06 1D 6B 45 03 41 2D 31 0A"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(bodyOf(block(c.words, c.content))), c.bytes) << toUtf8(c.words);
    // A QR code's content is stored with its length in two bytes.
    const std::u16string long300(300, u'x');
    // The length field counts three bytes of the command besides the content: 300 + 3 = 303 =
    // 0x012F, sent low byte first as 2F 01.
    EXPECT_NE(hex(bodyOf(block(u"qrcode", long300))).find("1D 28 6B 2F 01 31 50 30"),
              std::string::npos);
}

TEST(Encoder, CodesThatCannotBeDrawnAreTemplateErrors) {
    AppFolder folder;
    struct Case {
        // The QR limit counts UTF-8 bytes, not characters: 667 characters of three bytes make
        // 2,001. The second EAN13 value has a valid length of 12 and fails because of its letter.
        std::u16string words, content;
        const char* logged;
    } cases[] = {
        {u"qrcode", std::u16string(2001, u'x'), "二维码内容超过2000字节"},
        {u"qrcode", std::u16string(667, u'店'), "二维码内容超过2000字节"}, // 2,001 bytes
        {u"barcode ean13", u"69012345678", "EAN13条码须是12或13位数字"},
        {u"barcode ean13", u"69012345678X", "EAN13条码须是12或13位数字"},
        {u"barcode code39", u"abc", "CODE39条码只能含大写字母"},
        {u"barcode", u"", "CODE128条码须有1到253个字符"},
        {u"barcode", u"单号", "条码只能含ASCII可见字符"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.words) + " " + std::to_string(c.content.size()));
        ReceiptPrinter printer;
        std::vector<std::string> copies;
        EXPECT_FALSE(encodeJobCopies(printer, 58, 1, toUtf16(block(c.words, c.content)), copies));
        EXPECT_NE(folder.softwareLog().find(c.logged), std::string::npos) << folder.softwareLog();
    }
    // 2,000 bytes fit.
    EXPECT_FALSE(bodyOf(block(u"qrcode", std::u16string(2000, u'x'))).empty());
}

} // namespace
} // namespace marvix
