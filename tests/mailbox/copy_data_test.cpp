// The copy-data blocks: layout, round trips and blocks that lie about their size.
#include "mailbox/copy_data.h"

#include <gtest/gtest.h>

using namespace marvix;

namespace {

// Joins two bytes, low byte first, into one UTF-16 unit. The offset counts bytes, not units, and
// offset + 1 must lie inside the block because nothing here checks it.
uint16_t unitAt(const std::vector<uint8_t>& b, size_t offset) {
    return static_cast<uint16_t>(b[offset] | (b[offset + 1] << 8));
}

TEST(PrintRequestBlock, LayoutIsByteExact) {
    PrintRequest request{80, -2, u"A7", u"<text>好</text>"};
    auto block = encodePrintRequest(request);
    const size_t n = request.templateText.size();
    // The size adds up as 8 bytes for the two numbers, 128 for the order number, 2n for the
    // template, 2 for its zero unit and 132 of zero padding: 2n + 270.
    ASSERT_EQ(block.size(), 2 * n + 270);
    // Both numbers are 32 bits wide with the low byte first, so -2 becomes FE FF FF FF. The order
    // number starts at byte 8.
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 12),
              (std::vector<uint8_t>{80, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 'A', 0, '7', 0}));
    // "A7" fills units 0 and 1; the other 62 units of the field must be zero, with no leftover
    // memory sent along.
    for (size_t i = 2; i < 64; ++i)
        EXPECT_EQ(unitAt(block, 8 + 2 * i), 0) << i;
    EXPECT_EQ(unitAt(block, 136), u'<');
    // The tag "<text>" takes six units, which puts this character at byte 136 + 12 = 148.
    EXPECT_EQ(unitAt(block, 136 + 2 * 6), u'好');
    EXPECT_EQ(unitAt(block, 136 + 2 * n), 0) << "the zero unit after the template";
    for (size_t i = 138 + 2 * n; i < block.size(); ++i)
        EXPECT_EQ(block[i], 0) << i;
}

// A full field has no room for a zero unit, so the decoder must stop at 64 units by itself.
// Otherwise it would run on into the template, which begins right behind the field.
TEST(PrintRequestBlock, OrderNumberFieldHoldsAtMostSixtyFourUnits) {
    struct Case {
        size_t length;
        size_t arrives;
    } cases[] = {{0, 0}, {1, 1}, {63, 63}, {64, 64}, {70, 64}};
    for (const auto& c : cases) {
        std::u16string order;
        for (size_t i = 0; i < c.length; ++i)
            order.push_back(static_cast<char16_t>(u'A' + i % 26));
        auto block = encodePrintRequest({58, 1, order, u"T"});
        auto back = decodePrintRequest(block.data(), block.size());
        ASSERT_TRUE(back) << c.length;
        EXPECT_EQ(back->orderNumber, order.substr(0, c.arrives)) << c.length;
        EXPECT_EQ(back->templateText, u"T") << "nothing of the template joins a full field";
    }
}

TEST(PrintRequestBlock, RoundTrips) {
    // The numbers travel unchecked: a width of -1 and the largest 32-bit copy count come back
    // unchanged. The long template shows that its length is not bound to a fixed field.
    const PrintRequest cases[] = {
        {58, 1, u"A7", u"x"},
        {80, 0, u"订单\"\\1", u"<table>\n</table>"},
        {-1, 2147483647, u"", std::u16string(100000, u'z')},
    };
    for (const auto& c : cases) {
        auto block = encodePrintRequest(c);
        auto back = decodePrintRequest(block.data(), block.size());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->paperWidth, c.paperWidth);
        EXPECT_EQ(back->copies, c.copies);
        EXPECT_EQ(back->orderNumber, c.orderNumber);
        EXPECT_EQ(back->templateText, c.templateText);
    }
}

TEST(PrintRequestBlock, ShortOrUnterminatedBlocksAreIgnored) {
    // "abc" fills bytes 136 to 141 and its zero unit bytes 142 and 143, so 144 bytes is the
    // smallest size that decodes. At 142 the zero unit is missing, and at 143 only half of it is
    // there.
    auto block = encodePrintRequest({58, 1, u"A7", u"abc"});
    // Without its padding the block still carries everything that is read.
    EXPECT_TRUE(decodePrintRequest(block.data(), 136 + 8));
    // Cut before the template's zero unit, or before the fixed fields end.
    for (size_t size : {size_t{0}, size_t{7}, size_t{135}, size_t{136}, size_t{137},
                        size_t{136 + 6}, size_t{136 + 7}})
        EXPECT_FALSE(decodePrintRequest(block.data(), size)) << size;
    EXPECT_FALSE(decodePrintRequest(nullptr, 300));
    // A template with no zero unit anywhere within the block.
    std::vector<uint8_t> unterminated(400, 0x41);
    // The order number may lack a zero unit, so the refusal comes from the template: the 264 bytes
    // after offset 136 hold none.
    EXPECT_FALSE(decodePrintRequest(unterminated.data(), unterminated.size()));
}

TEST(OpenUrlBlock, IsTheAddressAndOneZeroUnit) {
    auto block = encodeOpenUrl(u"https://例.cn/a");
    ASSERT_EQ(block.size(), 2 * 14 + 2);
    EXPECT_EQ(unitAt(block, 16), u'例');
    EXPECT_EQ(unitAt(block, 28), 0);
    EXPECT_EQ(decodeOpenUrl(block.data(), block.size()), u"https://例.cn/a");
    EXPECT_FALSE(decodeOpenUrl(block.data(), 2)) << "cut before the zero unit";
    EXPECT_FALSE(decodeOpenUrl(block.data(), block.size() - 1)) << "half a zero unit";
    EXPECT_FALSE(decodeOpenUrl(block.data(), 0));
    const uint8_t empty[] = {0, 0};
    // A lone zero unit is a valid, empty address, unlike a block of no bytes, which decodes to
    // nothing.
    EXPECT_EQ(decodeOpenUrl(empty, 2), u"");
    // Text after the first zero unit is not part of the address.
    const uint8_t two[] = {'a', 0, 0, 0, 'b', 0};
    EXPECT_EQ(decodeOpenUrl(two, sizeof(two)), u"a");
}

} // namespace

namespace {

TEST(ClipboardTextBlock, TextAndOneZeroUnitRoundTrip) {
    for (const char16_t* text : {u"", u"中文", u"a\"b\\c\r\n", u"😀"}) {
        const std::u16string t = text;
        auto block = encodeClipboardText(t);
        // Length is counted in UTF-16 units, not characters: the emoji is a surrogate pair, so its
        // block has 2 * 2 + 2 = 6 bytes.
        ASSERT_EQ(block.size(), 2 * t.size() + 2);
        EXPECT_EQ(block[block.size() - 2] | block[block.size() - 1], 0);
        EXPECT_EQ(decodeClipboardText(block.data(), block.size()), t);
    }
    const std::vector<uint8_t> unterminated = {'a', 0, 'b', 0};
    // Without a zero unit the result is no text at all, rather than "ab" or an empty string.
    EXPECT_EQ(decodeClipboardText(unterminated.data(), unterminated.size()), std::nullopt);
}

TEST(ScreenRegionReply, FourFieldsRoundTripThroughOneReply) {
    struct Case {
        ScreenRegion in, out;
    } cases[] = {
        {{0, 0, 0, 0}, {0, 0, 0, 0}},
        {{1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}},
        {{-1280, -768, 1280, 768}, {-1280, -768, 1280, 768}},
        {{-32768, 32767, 65535, 65535}, {-32768, 32767, 65535, 65535}},
        // Beyond what X11 can hold: clamped, never wrapped into a wrong sign.
        {{40000, -40000, 70000, -5}, {32767, -32768, 65535, 0}},
    };
    for (const Case& c : cases) {
        // Positions keep the range of a signed 16-bit number and sizes that of an unsigned one.
        // Plain truncation would turn x 40000 into -25536 and width 70000 into 4464. The negative
        // rows also show that one field's sign does not spill into its neighbours.
        const ScreenRegion r = unpackScreenRegion(packScreenRegion(c.in));
        EXPECT_EQ((std::vector<int32_t>{r.x, r.y, r.width, r.height}),
                  (std::vector<int32_t>{c.out.x, c.out.y, c.out.width, c.out.height}))
            << c.in.x << "," << c.in.y << "," << c.in.width << "," << c.in.height;
    }
    EXPECT_EQ(packScreenRegion({}), 0) << "no host (reply 0) reads as no second screen";
}

} // namespace
