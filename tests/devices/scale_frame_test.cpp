/*
 * Checks the decoding of one 44-byte read without a port or a thread. Each case is laid into a
 * full buffer and handed to ParseScaleFrame(), which looks for the first LF CR pair and reads the
 * 22-byte frame there. The port name rule is tested apart from it.
 */
#include "devices/scale_reader.h"

#include "tests/devices/fake_scale.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

using test::scaleFrame;

// 44 bytes: `content` padded with a filler that holds no LF.
ScaleBuffer bufferOf(const std::string& content) {
    ScaleBuffer buffer;
    buffer.fill('x');
    // Shorter content leaves the filler behind it, longer content is cut at 44 bytes, as a read
    // would cut it.
    std::copy_n(content.begin(), std::min(content.size(), buffer.size()), buffer.begin());
    return buffer;
}

const std::string kGood = scaleFrame(" 1234", " 1250", "  1543");

TEST(ScaleFrames, DecodeTheFirstFrameOfTheRead) {
    struct Case {
        // The point goes before the last three characters of the weight and the last two of price
        // and total. Spaces before it are dropped, those after it kept: "1  2 3" splits into "1
        // 2" and " 3" and gives "12. 3". A pair at index 22 is the last that fits, since 22 + 22 =
        // 44.
        const char* what;
        std::string content;
        const char *weight, *price, *total;
    } cases[] = {
        {"at the start", kGood + kGood, "1.234", "12.50", "15.43"},
        {"after a torn frame", "4  12" + kGood + kGood, "1.234", "12.50", "15.43"},
        {"pair at index 22", std::string(22, '7') + kGood, "1.234", "12.50", "15.43"},
        {"lone LF before the pair", "\n" + kGood, "1.234", "12.50", "15.43"},
        {"weight without integer digits", scaleFrame("  234", " 1250", "  1543"), ".234", "12.50",
         "15.43"},
        {"one integer digit", scaleFrame(" 1234", "  050", "    00"), "1.234", "0.50", ".00"},
        {"every position used", scaleFrame("12345", "12345", "123456"), "12.345", "123.45",
         "1234.56"},
        {"a sign is copied through", scaleFrame("-1234", "  100", "  -123"), "-1.234", "1.00",
         "-1.23"},
        {"space inside the integer", scaleFrame("1 234", "1 250", "1  2 3"), "1.234", "12.50",
         "12. 3"},
    };
    for (const auto& c : cases) {
        ScaleFrameTexts texts;
        ASSERT_TRUE(ParseScaleFrame(bufferOf(c.content), texts)) << c.what;
        EXPECT_EQ(texts.weight, c.weight) << c.what;
        EXPECT_EQ(texts.price, c.price) << c.what;
        EXPECT_EQ(texts.total, c.total) << c.what;
    }
}

TEST(ScaleFrames, RejectFramesThatDoNotFitOrLackTheSeparators) {
    // Within a frame the weight takes offsets 2 to 6, the price 9 to 13 and the total 16 to 21;
    // the separators at 7, 8, 14 and 15 must be spaces.
    auto withByte = [](size_t offset, char c) {
        std::string frame = kGood;
        frame[offset] = c;
        return frame + kGood;
    };
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"pair at index 23", std::string(23, '7') + kGood},
        {"pair at index 42", std::string(42, '7') + "\n\r"},
        {"no pair", std::string(44, '7')},
        {"CR LF instead of LF CR", "\r\n" + kGood.substr(2) + "xx"},
        {"all zero", std::string(44, '\0')},
        {"offset 7 not a space", withByte(7, '0')},
        {"offset 8 not a space", withByte(8, '0')},
        {"offset 14 not a space", withByte(14, '0')},
        {"offset 15 not a space", withByte(15, 'k')},
        // The first pair decides even though a valid frame follows it.
        {"first pair fails, a later one would decode", withByte(7, '0').substr(0, 22) + kGood},
    };
    for (const auto& c : cases) {
        // Preset texts reveal a parser that writes some fields before it finds the frame invalid.
        ScaleFrameTexts texts{"w", "p", "t"};
        EXPECT_FALSE(ParseScaleFrame(bufferOf(c.content), texts)) << c.what;
        EXPECT_EQ(texts.weight, "w") << c.what; // untouched on failure
        EXPECT_EQ(texts.total, "t") << c.what;
    }
}

TEST(ScalePortNames, OnlyComPrefixedNamesLongerThanThreeCount) {
    // The prefix matches in either letter case and must come first, so a leading space fails. What
    // follows need not be a number: COMX counts.
    struct Case {
        std::u16string text;
        bool expected;
    } cases[] = {
        {u"COM3", true}, {u"com3", true},          {u"cOm12", true}, {u"COMX", true},
        {u"COM", false}, {u"CO3", false},          {u"", false},     {u" COM3", false},
        {u"3", false},   {u"/dev/ttyUSB0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsScalePortName(c.text), c.expected);
}

} // namespace
} // namespace marvix
