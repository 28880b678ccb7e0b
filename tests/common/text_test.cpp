#include "common/product.h"
#include "common/text.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

using test::hex;

class PrinterCodePage : public ::testing::Test {
protected:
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
        {u"a\u0E01b", "a?b"},                // Thai letter, not in GBK
        {u"\U0001F600", "?"},                // outside the BMP: one "?" for the pair
        {u"x\U0001F600y\u0E01", "x?y?"},     // several in one text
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
    EXPECT_EQ(ToNarrow(text).size(), 10000u);
}

TEST(PrinterCodePageChoice, PrefersCodePage936AndRejectsUnknownNames) {
    const std::string chosen = choosePrinterCodePage();
    EXPECT_TRUE(chosen == "CP936" || chosen == "GBK") << chosen;
    EXPECT_FALSE(setPrinterCodePage("NO-SUCH-CHARSET"));
    EXPECT_EQ(printerCodePage(), chosen);
    ASSERT_TRUE(setPrinterCodePage("UTF-8"));
    EXPECT_EQ(ToNarrow(u"中"), "\xE4\xB8\xAD");
    ASSERT_TRUE(setPrinterCodePage(chosen));
}

TEST(ToWide, ConvertsFromTheSystemCodePage) {
    ASSERT_TRUE(setSystemCodePage("UTF-8"));
    EXPECT_EQ(ToWide("ST,GS,+001.234kg"), u"ST,GS,+001.234kg");
    EXPECT_EQ(ToWide("\xE4\xB8\xAD"), u"中");
    EXPECT_EQ(ToWide("ok\xFF"), u"") << "input that does not convert gives an empty text";
    EXPECT_EQ(ToWide("\xE4\xB8"), u"") << "a cut multibyte sequence does not convert";
    ASSERT_TRUE(setSystemCodePage("GBK"));
    EXPECT_EQ(ToWide("\xD6\xD0"), u"中");
    ASSERT_TRUE(setSystemCodePage("UTF-8"));
}

TEST(Utf8, RoundTripsAndReplacesMalformedInput) {
    const std::u16string text = u"Marvix发单商户端 \U0001F600 ok";
    EXPECT_EQ(toUtf16(toUtf8(text)), text);
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"a\xFFz", u"a\uFFFDz"},
        {"\xE4\xB8", u"\uFFFD\uFFFD"},
        {"\xC0\xAF", u"\uFFFD"},           // overlong "/"
        {"\xED\xA0\x80", u"\uFFFD"},       // encoded surrogate
        {"", u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toUtf16(c.in), c.out) << hex(c.in);
    EXPECT_EQ(toUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
}

TEST(Product, HostWindowTitle) {
    EXPECT_EQ(toUtf8(hostWindowTitle()), "Marvix发单商户端 (版本2.6.0)");
    EXPECT_EQ(toUtf8(popupWindowTitle()), "Marvix发单商户端");
}

} // namespace
} // namespace marvix
