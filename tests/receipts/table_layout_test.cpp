#include "tests/receipts/receipt_test_util.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

using test::AppFolder;
using test::body;
using test::encodeJob;
using test::hex;
using test::printed;

std::string cell(const std::u16string& words, const std::u16string& content) {
    return toUtf8(u"<!--table \"td " + words + u"\">" + content + u"</table-->");
}
const std::string kRowBreak = "<!--table \"tr\"></table-->";

std::string rowBytes(const std::string& cells, int32_t paper = 58) {
    return body(encodeJob(toUtf16(cells), paper));
}
std::string spaces(int n) {
    return std::string(size_t(n), ' ');
}

TEST(TableLayout, WorkedExampleByteForByte) {
    AppFolder folder;
    const std::string bytes =
        rowBytes(cell(u"w50", u"Cola") + cell(u"w20 middle", u"2") + cell(u"w30 right", u"6.00"));
    const std::string pad = "1B 21 00 ";
    EXPECT_EQ(hex(bytes), "1B 61 30 1C 21 00 1B 21 00 43 6F 6C 61 " + pad + hex(spaces(12)) +
                              " 1B 21 00 " + "1C 21 00 1B 21 00 " + pad + "20 20 1B 21 00 32 " +
                              pad + "20 20 20 1B 21 00 " + "1C 21 00 1B 21 00 " + pad +
                              "20 20 20 20 20 1B 21 00 36 2E 30 30 0A");
    EXPECT_EQ(printed(bytes), "Cola" + spaces(14) + "2" + spaces(8) + "6.00\n");
}

TEST(TableLayout, WrappedFirstCell) {
    AppFolder folder;
    const std::u16string forty = u"abcdefghijklmnopABCDEFGHIJKLMNOP01234567";
    struct Case {
        std::u16string first;
        std::string paper;
    } cases[] = {
        // One line: the row ends with one LF.
        {u"Cola", "Cola" + spaces(12) + "2  |\n"},
        // Two lines: the first beside the other cells, the second under it.
        {forty.substr(0, 20), "abcdefghijklmnop2  |\nABCD\n"},
        // Three lines: two printed, the others beside the second, then the third.
        {forty, "abcdefghijklmnop\nABCDEFGHIJKLMNOP2  |\n01234567\n"},
    };
    for (const Case& c : cases) {
        const std::string bytes =
            rowBytes(cell(u"w50", c.first) + cell(u"w10", u"2") + cell(u"w1", u"|"));
        EXPECT_EQ(printed(bytes), c.paper) << toUtf8(c.first);
    }
}

TEST(TableLayout, CarryLinesKeepFirstCellStyleAndAlignment) {
    AppFolder folder;
    // 20 characters in 16-character columns: "qrst" is carried under the row.
    const std::u16string text = u"abcdefghijklmnopqrst";
    std::string bytes = rowBytes(cell(u"w50 bold", text) + cell(u"w50", u"x"));
    EXPECT_NE(hex(bytes).find("0A 1C 21 00 1B 21 08 71 72 73 74 0A"), std::string::npos)
        << hex(bytes);
    bytes = rowBytes(cell(u"w50 right", text) + cell(u"w50", u"x"));
    EXPECT_EQ(printed(bytes), "abcdefghijklmnopx" + spaces(15) + "\n" + spaces(12) + "qrst\n");
    bytes = rowBytes(cell(u"w50 middle", text) + cell(u"w50", u"x"));
    EXPECT_EQ(printed(bytes), "abcdefghijklmnopx" + spaces(15) + "\n" + spaces(6) + "qrst\n");
}

TEST(TableLayout, NarrowAndEmptyCells) {
    AppFolder folder;
    // w2 is narrower than one character: no text, yet 2 percent is taken,
    // and the 7 dots that no space filled are owed to the next column.
    std::string bytes = rowBytes(cell(u"w2", u"abc") + cell(u"w30 right", u"x"));
    EXPECT_EQ(printed(bytes), spaces(9) + "x\n");
    // w0 likewise prints no text, and owes nothing.
    bytes = rowBytes(cell(u"w0", u"abc") + cell(u"w30 right", u"x"));
    EXPECT_EQ(printed(bytes), spaces(8) + "x\n");
    // An empty middle cell is as if absent.
    EXPECT_EQ(rowBytes(cell(u"w50", u"Cola") + cell(u"w20", u"") + cell(u"w30 right", u"6.00")),
              rowBytes(cell(u"w50", u"Cola") + cell(u"w30 right", u"6.00")));
    // An empty first cell prints nothing of its own.
    bytes = rowBytes(cell(u"w50", u"") + cell(u"w30", u"x"));
    EXPECT_EQ(hex(bytes), "1C 21 00 1B 21 00 78 1B 21 00 " + hex(spaces(8)) + " 1B 21 00 0A");
}

TEST(TableLayout, RowAfterCarryWithEmptyFirstCellPrintsNoLeftover) {
    AppFolder folder;
    const std::string bytes =
        rowBytes(cell(u"w50", u"abcdefghijklmnopqrstuvwxyz") + cell(u"w50", u"1") + kRowBreak +
                 cell(u"w50", u"") + cell(u"w50", u"2"));
    EXPECT_EQ(printed(bytes),
              "abcdefghijklmnop1" + spaces(15) + "\nqrstuvwxyz\n2" + spaces(15) + "\n");
}

TEST(TableLayout, DoubleWidthAndOverrun) {
    AppFolder folder;
    // Double width measures AB as 48 dots: 144 left of 192, 12 spaces at the
    // normal pitch.
    std::string bytes = rowBytes(cell(u"w50 dw", u"AB") + cell(u"w50 right", u"x"));
    EXPECT_EQ(hex(bytes).substr(0, 47), "1B 61 30 1C 21 04 1B 21 20 41 42 1B 21 00 20 20");
    EXPECT_EQ(printed(bytes), "AB" + spaces(12) + spaces(15) + "x\n");
    // A middle cell wider than its column gets no fill; the next follows it.
    bytes = rowBytes(cell(u"w10", u"a") + cell(u"w10 right", u"123456789") + cell(u"w20", u"z"));
    EXPECT_EQ(printed(bytes), "a  123456789z" + spaces(5) + "\n");
}

TEST(TableLayout, CharacterWiderThanNarrowColumnNeedsNoFill) {
    AppFolder folder;
    // w5 gives 19 dots: a Chinese character (24 dots) does not fit. The
    // fill before it would be negative; it must not turn into hundreds of
    // millions of spaces.
    // The first line is empty (its character did not fit); right alignment
    // still pads that empty line by the 19 dots, one space.
    const std::pair<std::u16string, std::string> cases[] = {
        {u"w5", ""}, {u"w5 middle", ""}, {u"w5 right", " "}};
    for (const auto& [words, firstLine] : cases) {
        const std::string bytes = rowBytes(cell(words, u"中文") + cell(u"w50", u"x"));
        EXPECT_LT(bytes.size(), 200u) << toUtf8(words);
        EXPECT_EQ(printed(bytes), firstLine + "\n\xD6\xD0x" + spaces(15) + "\n\xCE\xC4\n")
            << toUtf8(words);
    }
}

TEST(TableLayout, FillOfExactlyTwelveDotsIsOneSpace) {
    AppFolder folder;
    // Each cell is one character (12 dots) short of its column, or its
    // centred or right-aligned carry line is: the fill is exactly one space.
    const std::u16string seven = u"abcdefg"; // 84 dots in a 96-dot (w25) column
    struct Case {
        std::string cells;
        std::string paper;
    } cases[] = {
        // First cell, left: trail after the text.
        {cell(u"w25", seven) + cell(u"w75", u"x"), "abcdefg x" + spaces(23) + "\n"},
        // First cell, right: lead before the text.
        {cell(u"w25 right", seven) + cell(u"w75", u"x"), " abcdefgx" + spaces(23) + "\n"},
        // Middle cell, left and right.
        {cell(u"w25", u"abcdefgh") + cell(u"w25", seven) + cell(u"w50", u"x"),
         "abcdefghabcdefg x" + spaces(15) + "\n"},
        {cell(u"w25", u"abcdefgh") + cell(u"w25 right", seven) + cell(u"w50", u"x"),
         "abcdefgh abcdefgx" + spaces(15) + "\n"},
        // Middle cell, centred: 6 dots before (no space), 12 after.
        {cell(u"w25", u"abcdefgh") + cell(u"w25 middle", seven) + cell(u"w50", u"x"),
         "abcdefghabcdefg x" + spaces(15) + "\n"},
        // Last cell, left: the trail.
        {cell(u"w50", u"Cola") + cell(u"w25", seven), "Cola" + spaces(12) + "abcdefg \n"},
        // A right-aligned carry line one character short of the column.
        {cell(u"w25 right", u"abcdefghijklmno") + cell(u"w75", u"x"),
         "abcdefghx" + spaces(23) + "\n ijklmno\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(printed(rowBytes(c.cells)), c.paper) << c.cells;
}

TEST(TableLayout, TabStopsOnSeventySixMillimetres) {
    AppFolder folder;
    const std::string bytes = rowBytes(
        cell(u"w50", u"Cola") + cell(u"w20 middle", u"2") + cell(u"w30 right", u"6.00"), 76);
    // Middle: 192 + (76 - 12) / 2 = 224 dots, column 18; right: 384 - 48 = 336, column 28.
    EXPECT_EQ(hex(bytes), "1B 61 30 1C 21 00 1B 21 00 43 6F 6C 61 "
                          "1C 21 00 1B 21 00 1B 21 00 1B 44 12 00 09 1B 21 00 32 "
                          "1C 21 00 1B 21 00 1B 21 00 1B 44 1C 00 09 1B 21 00 36 2E 30 30 0A");
    // Left-aligned middle cells start at their column; carry lines tab too.
    const std::string wrapped = rowBytes(cell(u"w50 right", u"abcdefghijklmnopqrst") +
                                             cell(u"w25", u"x") + cell(u"w25 bold", u"y"),
                                         76);
    EXPECT_EQ(hex(wrapped), "1B 61 30 1C 21 00 1B 21 00 " + hex("abcdefghijklmnop") +
                                " 1C 21 00 1B 21 00 1B 21 00 1B 44 10 00 09 1B 21 00 78"
                                " 1C 21 00 1B 21 08 1B 21 00 1B 44 18 00 09 1B 21 08 79"
                                " 0A 1C 21 00 1B 21 00 1B 21 00 1B 44 0C 00 09 1B 21 00 " +
                                hex("qrst") + " 0A");
}

} // namespace
} // namespace marvix
