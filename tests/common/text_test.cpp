/*
 * Checks the conversions between UTF-16 and the narrow texts for the printer and the system, and
 * between UTF-16 and UTF-8. The printer conversion is compared with iconv, called here directly by
 * iconvBytes, for single characters, long texts and random mixtures. Both code pages are state
 * shared by the process, so the fixture sets the printer's before each of its tests, and the other
 * tests put back a usable one when they finish.
 */
#include "common/product.h"
#include "common/text.h"
#include "tests/support/temp_dir.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <iconv.h>
#include <random>

namespace marvix {
namespace {

using test::hex;

class PrinterCodePage : public ::testing::Test {
protected:
    // iconv implementations differ in the names they know, so GBK is tried only if CP936 is
    // refused. If both fail, the failed assertion here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(setPrinterCodePage("CP936") || setPrinterCodePage("GBK")); }
};

TEST_F(PrinterCodePage, ConvertsChineseAndAsciiToGbk) {
    EXPECT_EQ(hex(ToNarrow(u"中文abc")), "D6 D0 CE C4 61 62 63");
}

TEST_F(PrinterCodePage, UnrepresentableCharactersBecomeOneQuestionMark) {
    struct Case {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"a\u0E01b", "a?b"},                               // Thai letter, not in GBK
        {u"\U0001F600", "?"},                               // outside the BMP: one "?" for the pair
        {u"x\U0001F600y\u0E01", "x?y?"},                    // several in one text
        {std::u16string(1, char16_t(0xD800)) + u"z", "?z"}, // lone surrogate
        {u"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToNarrow(c.in), c.out) << toUtf8(c.in);
}

TEST_F(PrinterCodePage, LongTextsConvertWhole) {
    std::u16string text;
    for (int i = 0; i < 5000; ++i)
        text += u"号";
    // 5000 characters of two bytes each make 10000 bytes; a conversion that stopped at a full
    // buffer would return fewer.
    EXPECT_EQ(ToNarrow(text).size(), 10000u);
}

// What iconv itself gives for `text`, converted whole, with one "?" for each
// character it refuses: a surrogate pair is one character, a lone surrogate
// another.
std::string iconvBytes(const std::string& codePage, std::u16string_view text) {
    // Naming the byte order keeps iconv from treating a leading U+FEFF as a mark and swallowing
    // it. The units are passed as they lie in memory, which presumes a little-endian machine.
    iconv_t cd = iconv_open(codePage.c_str(), "UTF-16LE");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << codePage;
    std::string out(text.size() * 4 + 8, '\0');
    char* in = const_cast<char*>(reinterpret_cast<const char*>(text.data()));
    size_t inLeft = text.size() * 2;
    char* to = out.data();
    size_t toLeft = out.size();
    while (inLeft > 0 && iconv(cd, &in, &inLeft, &to, &toLeft) == size_t(-1)) {
        // The output buffer has four bytes per unit and some spare, so running out of room would
        // be a mistake in this helper and not a refused character.
        EXPECT_NE(errno, E2BIG);
        *to++ = '?';
        --toLeft;
        const char16_t unit = *reinterpret_cast<const char16_t*>(in);
        size_t skip = 2;
        // iconv stops with its input pointer at the refused character. D83D DE00 is skipped as
        // four bytes for one "?", while D83D followed by "a" skips two, so that "a" is still
        // converted. The check for four remaining bytes keeps the look ahead inside the text.
        if (unit >= 0xD800 && unit <= 0xDBFF && inLeft >= 4) {
            const char16_t next = *reinterpret_cast<const char16_t*>(in + 2);
            if (next >= 0xDC00 && next <= 0xDFFF)
                skip = 4;
        }
        in += skip;
        inLeft -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // A call without input writes out whatever the converter still holds back; only then is the
    // output length final.
    iconv(cd, nullptr, nullptr, &to, &toLeft);
    iconv_close(cd);
    out.resize(size_t(to - out.data()));
    return out;
}

TEST_F(PrinterCodePage, GivesIconvBytesForEveryCharacterOfTheBmp) {
    for (const std::string codePage : {"GBK", "CP936"}) {
        ASSERT_TRUE(setPrinterCodePage(codePage));
        int mismatches = 0;
        std::u16string all;
        // The counter is wider than char16_t, which would wrap to 0 before reaching 0x10000 and
        // never end the loop.
        for (uint32_t c = 0; c < 0x10000; ++c) {
            const std::u16string one(1, char16_t(c));
            all += one;
            const std::string expected = iconvBytes(codePage, one);
            // Mismatches are counted only when the bytes differ, and the first nine are reported,
            // so a wrong table does not flood the output.
            if (ToNarrow(one) != expected && ++mismatches < 10)
                ADD_FAILURE() << codePage << " U+" << std::hex << c << ": " << hex(ToNarrow(one))
                              << " instead of " << hex(expected);
        }
        // In one text: surrogates next to each other, DBFF DC00 making a pair.
        EXPECT_TRUE(ToNarrow(all) == iconvBytes(codePage, all)) << codePage;
        // Reversed, each low surrogate comes before the high ones, so no pair forms and DC00 DBFF
        // has to give two question marks.
        const std::u16string backwards(all.rbegin(), all.rend());
        EXPECT_TRUE(ToNarrow(backwards) == iconvBytes(codePage, backwards)) << codePage;
    }
}

TEST_F(PrinterCodePage, SurrogatesGiveOneQuestionMarkForAPairAndForEachLoneOne) {
    const char16_t hi = 0xD83D, lo = 0xDE00;
    // The order decides: hi, hi, lo is a lone surrogate and a pair, so two question marks. 0xE000
    // lies just past the low surrogates and must not complete a pair.
    const std::u16string cases[] = {
        {hi, lo},
        {hi},
        {lo},
        {lo, hi},
        {hi, hi, lo},
        {hi, u'a'},
        {u'a', hi},
        {u'中', lo},
        {hi, u'中'},
        {lo, lo},
        {0xDBFF, 0xDFFF},
        {0xD800, 0xDC00},
        {hi, lo, hi, lo, u'x'},
        {hi, 0xE000},
    };
    for (const std::u16string& c : cases)
        EXPECT_EQ(hex(ToNarrow(c)), hex(iconvBytes(printerCodePage(), c))) << hex(toUtf8(c));

    // Random texts mixing ASCII, Chinese, symbols GBK lacks and surrogates.
    std::mt19937 random(17);
    const char16_t pool[] = {u'a',      u' ',      u'中',     u'文',  u'€',   u'\u0E01',
                             u'\u00B7', 0xD800,    0xDBFF,    0xDC00, 0xDFFF, u'\uFFFF',
                             u'\uFEFF', u'\u3000', u'\uE000', u'—'};
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 0 to 11, so empty texts and surrogates at either end occur too.
        std::u16string text(random() % 12, u' ');
        for (char16_t& c : text)
            c = pool[random() % std::size(pool)];
        ASSERT_EQ(hex(ToNarrow(text)), hex(iconvBytes(printerCodePage(), text))) << round;
    }
}

TEST(PrinterCodePageChoice, PrefersCodePage936AndRejectsUnknownNames) {
    const std::string chosen = choosePrinterCodePage();
    EXPECT_TRUE(chosen == "CP936" || chosen == "GBK") << chosen;
    EXPECT_FALSE(setPrinterCodePage("NO-SUCH-CHARSET"));
    // A refused name must leave the earlier choice in force.
    EXPECT_EQ(printerCodePage(), chosen);
    ASSERT_TRUE(setPrinterCodePage("UTF-8"));
    EXPECT_EQ(ToNarrow(u"中"), "\xE4\xB8\xAD");
    ASSERT_TRUE(setPrinterCodePage(chosen));
}

TEST(ToWide, ConvertsFromTheSystemCodePage) {
    ASSERT_TRUE(setSystemCodePage("UTF-8"));
    EXPECT_EQ(ToWide("ST,GS,+001.234kg"), u"ST,GS,+001.234kg");
    EXPECT_EQ(ToWide("\xE4\xB8\xAD"), u"中");
    // Conversion is all or nothing here: the valid "ok" is lost as well, unlike in toUtf16, which
    // replaces only the bad bytes.
    EXPECT_EQ(ToWide("ok\xFF"), u"") << "input that does not convert gives an empty text";
    EXPECT_EQ(ToWide("\xE4\xB8"), u"") << "a cut multibyte sequence does not convert";
    ASSERT_TRUE(setSystemCodePage("GBK"));
    EXPECT_EQ(ToWide("\xD6\xD0"), u"中");
    ASSERT_TRUE(setSystemCodePage("UTF-8"));
}

TEST(Utf8, RoundTripsAndReplacesMalformedInput) {
    const std::u16string text = u"Marvix发单商户端 \U0001F600 ok";
    EXPECT_EQ(toUtf16(toUtf8(text)), text);
    // The number of replacement characters is part of the check: the cut sequence E4 B8 gives two,
    // while the overlong C0 AF and the encoded surrogate ED A0 80 give one each.
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"a\xFFz", u"a\uFFFDz"},
        {"\xE4\xB8", u"\uFFFD\uFFFD"},
        {"\xC0\xAF", u"\uFFFD"},     // overlong "/"
        {"\xED\xA0\x80", u"\uFFFD"}, // encoded surrogate
        {"", u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toUtf16(c.in), c.out) << hex(c.in);
    EXPECT_EQ(toUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
}

TEST(Product, HostWindowTitle) {
    // The version is part of the expected title, so this line has to change along with the product
    // version.
    EXPECT_EQ(toUtf8(hostWindowTitle()), "Marvix发单商户端 (版本2.6.0)");
    EXPECT_EQ(toUtf8(popupWindowTitle()), "Marvix发单商户端");
}

} // namespace
} // namespace marvix
