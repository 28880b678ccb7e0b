// The popup-name block: its layout, and blocks that are cut short or too long.
#include "mailbox/popup_name_block.h"

#include <gtest/gtest.h>

using namespace marvix;

namespace {

TEST(PopupNameBlock, LayoutIsByteExact) {
    // The page id comes first, low byte first, then the name as UTF-16 units, also low byte first
    // (好 is 0x597D, hence 0x7D, 0x59), then a zero unit: 8 + 2 * 4 + 2 = 18 bytes.
    const auto block = encodePopupName({0x0102030405060708ull, u"no_好"});
    EXPECT_EQ(block, (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1, 'n', 0, 'o', 0, '_', 0, 0x7D,
                                           0x59, 0, 0}));
    const auto back = decodePopupName(block.data(), block.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pageId, 0x0102030405060708ull);
    EXPECT_EQ(back->name, u"no_好");
}

TEST(PopupNameBlock, ShortOrUnterminatedBlocksAreRefused) {
    const auto block = encodePopupName({7, u"ab"});
    // The block is 14 bytes, so sizes 0 to 13 cut into the id, the name or the closing zero unit.
    for (size_t size = 0; size < block.size(); ++size)
        EXPECT_FALSE(decodePopupName(block.data(), size)) << size;
    EXPECT_FALSE(decodePopupName(nullptr, 10));
    const auto empty = encodePopupName({7, u""});
    ASSERT_EQ(empty.size(), 10u);
    EXPECT_EQ(decodePopupName(empty.data(), empty.size())->name, u"");
}

TEST(PopupNameBlock, LongNamesAreCut) {
    const std::u16string longName(kMaxPopupNameUnits + 40, u'x');
    const auto block = encodePopupName({1, longName});
    EXPECT_EQ(block.size(), 8 + 2 * kMaxPopupNameUnits + 2);
    // A peer that sends more anyway still gets no more kept.
    std::vector<uint8_t> raw(8, 0);
    // The decoder keeps the front of an overlong name instead of refusing the block; this
    // expectation needs the limit to be at most 1000 units.
    for (size_t i = 0; i < 1000; ++i)
        raw.insert(raw.end(), {'y', 0});
    raw.insert(raw.end(), {0, 0});
    const auto back = decodePopupName(raw.data(), raw.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, std::u16string(kMaxPopupNameUnits, u'y'));
}

} // namespace
