/*
 * Feeds receipt templates to ReceiptPrinter and checks the elements it reads, the errors it
 * reports and the style that attribute words set. parse() covers the common path: it reads a
 * template, normalizes the table runs if that succeeded, and returns the elements for comparison.
 * Tests that need the raw tags, the messages or the style drive a printer directly, and there a
 * template must be parsed or an element appended before applyAttributes() is given its index.
 */
#include "tests/receipts/receipt_test_util.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

using test::AppFolder;

// Expected and actual texts are compared as UTF-8 so that a failing check prints readable text.
std::string u8(const std::u16string& text) {
    return toUtf8(text);
}

// `elements` is filled even when `ok` is false, and then holds what was read before the error.
struct Parsed {
    bool ok;
    std::vector<TemplateElement> elements;
};

Parsed parse(const std::u16string& text, bool normalize = true) {
    ReceiptPrinter printer;
    Parsed result{printer.parseTemplate(text), {}};
    // Normalizing renames td elements by their place in a run, so it is left out after a failed
    // parse, whose elements stay as they were read.
    if (result.ok && normalize)
        printer.normalizeTableRuns();
    result.elements = printer.elements();
    return result;
}

// The three td blocks form one run and come out as tdfirst, td and tdend. "middle dwh" starts with
// no known tag, so the block becomes text and keeps both words as attributes. The line breaks and
// the html markup between blocks give no element.
TEST(TemplateParser, WorkedExampleGivesElementsInOrder) {
    const std::u16string text = uR"(<html><!--table "middle dwh">shop name</table-->
<!--table "tr"></table--><!--table "td w50">item</table--><!--table "td w20 middle">qty</table-->
<!--table "td w30 right">amount</table--><!--table "/tr"></table-->
<!--table "dividing">=</table--><!--table "joint middle">-copy _LIAN_NUM_</table--></html>)";
    const Parsed p = parse(text);
    ASSERT_TRUE(p.ok);
    const std::vector<std::array<std::u16string, 3>> expected = {
        {u"text", u"middle dwh", u"shop name"},
        {u"tr", u"", u""},
        {u"tdfirst", u"w50", u"item"},
        {u"td", u"w20 middle", u"qty"},
        {u"tdend", u"w30 right", u"amount"},
        {u"/tr", u"", u""},
        {u"dividing", u"", u"="},
        {u"joint", u"middle", u"-copy _LIAN_NUM_"},
    };
    // A wrong count must end the test here, because the loop indexes `p.elements` by the expected
    // size.
    ASSERT_EQ(p.elements.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(u8(p.elements[i].tag), u8(expected[i][0])) << i;
        EXPECT_EQ(u8(p.elements[i].attributes), u8(expected[i][1])) << i;
        EXPECT_EQ(u8(p.elements[i].content), u8(expected[i][2])) << i;
    }
}

// The first quoted word is the tag only if it is a known one; otherwise the tag is text and the
// whole quoted text is attributes. Outer spaces go, and one space after the tag is dropped with
// it: "  joint  middle " gives joint and " middle", with the second space kept. A known tag keeps
// its spelling, as Img does.
TEST(TemplateParser, TagWordsAndQuotes) {
    struct Case {
        std::u16string block;
        std::u16string tag, attributes, content;
    } cases[] = {
        {u"<!--table 'dw bold'>x</table-->", u"text", u"dw bold", u"x"},
        {u"<!--table \"dw'>x</table-->", u"text", u"dw", u"x"},
        {u"<!--table \"   \">x</table-->", u"text", u"", u"x"},
        {u"<!--table \"\">x</table-->", u"text", u"", u"x"},
        {u"<!--table \"TD w40\">x</table-->", u"text", u"w40", u"x"}, // a lone td
        {u"<!--table \"Img w50\">u</table-->", u"Img", u"w50", u"u"},
        {u"<!--table \"text bold\">x</table-->", u"text", u"text bold", u"x"},
        {u"<!--table \"br\"></table-->", u"br", u"", u""},
        {u"<!--table  junk \"  joint  middle \" junk>-a b\n</table-->", u"joint", u" middle",
         u"-a b\n"},
        {u"<!--table \"x\">a<!--table \"y\">b</table-->", u"text", u"x", u"a<!--table \"y\">b"},
        // One quotation mark: it opens, and the apostrophe after it closes.
        {u"<!--table 'a\" b'>x</table-->", u"text", u"b", u"x"},
        // Quotes in the content are not the tag's.
        {u"<!--table \"td w50\">x\"y\"</table-->", u"text", u"w50", u"x\"y\""},
        {u"<!--table \"a\" \"b\">x</table-->", u"text", u"a", u"x"},
        // The tag's end as the 32nd unit after the opener, and as the 33rd.
        {u"<!--table \"" + std::u16string(28, u'a') + u"\">x</table-->", u"text",
         std::u16string(28, u'a'), u"x"},
        {u"<!--table \"" + std::u16string(29, u'a') + u"\">x</table-->", u"text",
         std::u16string(29, u'a'), u"x"},
        {u"<!--table" + std::u16string(40, u' ') + u"\"joint  bold\">-x</table-->", u"joint",
         u" bold", u"-x"},
    };
    // A block read where the text ends soon after it, and where more text follows.
    for (const std::u16string& after : {std::u16string(), std::u16string(40, u'.')}) {
        for (const Case& c : cases) {
            // parse() normalizes here, which is why the lone td blocks in the table are expected
            // as text.
            const Parsed p = parse(c.block + after);
            ASSERT_TRUE(p.ok) << u8(c.block);
            // The dots after the block must not become an element of their own.
            ASSERT_EQ(p.elements.size(), 1u) << u8(c.block);
            EXPECT_EQ(u8(p.elements[0].tag), u8(c.tag)) << u8(c.block);
            EXPECT_EQ(u8(p.elements[0].attributes), u8(c.attributes)) << u8(c.block);
            EXPECT_EQ(u8(p.elements[0].content), u8(c.content)) << u8(c.block);
        }
    }
}

// The reader keeps the quoted texts it has read: texts of the same length
// that differ in one unit anywhere must still be told apart.
TEST(TemplateParser, LookAlikeQuotedTextsAreToldApart) {
    // Neighbours differ in the last unit (w12, w13), the first (td w50, xd w50) or one in between
    // (td w50, td w30), so a comparison that skips any of these places mixes up two texts.
    const std::u16string quoted[] = {
        u"w1",       u"w2",       u"w12",       u"w13",       u"w123",      u"w124",
        u"td w50",   u"td w30",   u"td w5x",    u"xd w50",    u"dwh bold",  u"dwh boxd",
        u"xwh bold", u"dwh bolx", u"dw w10 dh", u"dw w10 dx", u"dw w11 dh", u"dx w10 dh",
    };
    // What each quoted text sets, read alone.
    const auto styleOf = [](ReceiptPrinter& printer, size_t index) {
        // One printer is asked about many elements in turn, so the style is reset first and the
        // result depends on this element alone.
        printer.resetStyle();
        printer.applyAttributes(index);
        const StyleState s = printer.style();
        return std::vector<int>{s.alignment, s.bold,   s.underline,
                                s.escSize,   s.fsSize, s.columnPercent};
    };
    std::vector<std::vector<int>> alone;
    for (const std::u16string& q : quoted) {
        // A new printer for each text has read nothing else, so its style can serve as the
        // reference for the shared printer below.
        ReceiptPrinter printer;
        ASSERT_TRUE(printer.parseTemplate(u"<!--table \"" + q + u"\">x</table-->"));
        alone.push_back(styleOf(printer, 0));
    }
    // The 18 texts are written three times over: the first pass meets each one new, the later
    // passes meet it again after all the others.
    std::u16string text;
    for (int pass = 0; pass < 3; ++pass)
        for (const std::u16string& q : quoted)
            text += u"<!--table \"" + q + u"\">x</table-->";
    ReceiptPrinter printer;
    ASSERT_TRUE(printer.parseTemplate(text));
    const std::vector<TemplateElement> elements = printer.elements();
    ASSERT_EQ(elements.size(), 3 * std::size(quoted));
    for (size_t i = 0; i < elements.size(); ++i) {
        const std::u16string& q = quoted[i % std::size(quoted)];
        // This printer's runs are not normalized, so td stays td. For "td w50" the three units "td
        // " are cut and "w50" is left, while "xd w50" is text and keeps everything.
        const bool td = q.rfind(u"td ", 0) == 0;
        EXPECT_EQ(u8(elements[i].tag), td ? "td" : "text") << u8(q);
        EXPECT_EQ(u8(elements[i].attributes), u8(td ? q.substr(3) : q)) << u8(q);
        EXPECT_EQ(styleOf(printer, i), alone[i % std::size(quoted)]) << u8(q);
    }
}

TEST(TemplateParser, TemplateWithoutBlocksHasNoElements) {
    // A closer without an opener is ordinary text, not an error.
    const Parsed p = parse(u"<p>just markup</p> </table-->");
    EXPECT_TRUE(p.ok);
    EXPECT_TRUE(p.elements.empty());
    // A job without elements still carries its frame: ESC @ to initialize, FS & for Chinese
    // characters, three line feeds and the cut command.
    EXPECT_EQ(test::hex(test::encodeJob(u"<p>nothing</p>")), "1B 40 1C 26 0A 0A 0A 1B 69");
}

// A block counts as read once its tag is complete. In the first case the second tag never ends, so
// one element is left; in the last case only the closer is missing, so there are two.
TEST(TemplateParser, ErrorsAreLoggedAndStopTheJob) {
    struct Case {
        std::u16string text;
        std::string message;
        size_t elementsRead;
    } cases[] = {
        {u"<!--table \"a\">x</table--><!--table \"b\"",
         "  模板书写出错（解析闭合标签的前标签时出错）", 1},
        {u"<!--table a>x</table-->", "  模板书写出错（标签属性集没用引号包含）", 0},
        {u"<!--table \"a>x</table-->", "  模板书写出错（标签属性集没用引号包含）", 0},
        // Quotes in the content, a few units past the tag's end, are not the tag's.
        {u"<!--table a>\"x\"</table-->", "  模板书写出错（标签属性集没用引号包含）", 0},
        {u"<!--table \"a>x\"</table-->", "  模板书写出错（标签属性集没用引号包含）", 0},
        {u"<!--table 'a>x'</table-->", "  模板书写出错（标签属性集没用引号包含）", 0},
        // The same with the rest of a long template after them.
        {u"<!--table \"a>x\"</table-->" + std::u16string(40, u'.'),
         "  模板书写出错（标签属性集没用引号包含）", 0},
        {u"<!--table a>\"x\"</table-->" + std::u16string(40, u'.'),
         "  模板书写出错（标签属性集没用引号包含）", 0},
        {u"<!--table \"a\">x</table--><!--table \"joint\">-x", "  缺少</table-->", 2},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder, so a message found in the log can't come from an earlier
        // case.
        AppFolder folder;
        ReceiptPrinter printer;
        std::vector<std::string> messages;
        printer.setMessageSink([&](std::u16string_view m) { messages.push_back(toUtf8(m)); });
        EXPECT_FALSE(printer.parseTemplate(c.text)) << u8(c.text);
        // Comparing the whole list also shows that one error is reported once, with no second
        // message after it.
        EXPECT_EQ(messages, std::vector<std::string>{c.message}) << u8(c.text);
        EXPECT_NE(folder.softwareLog().find(c.message), std::string::npos) << u8(c.text);
        EXPECT_EQ(printer.elements().size(), c.elementsRead) << u8(c.text);

        ReceiptPrinter job;
        // The list starts with an entry to show that a failed job empties it, so a caller can't
        // print copies left from an earlier one.
        std::vector<std::string> copies{"stale"};
        EXPECT_FALSE(encodeJobCopies(job, 58, 2, c.text, copies));
        EXPECT_TRUE(copies.empty());
    }
}

TEST(TemplateParser, MissingCloserKeepsTagAndAttributesOfLastBlock) {
    ReceiptPrinter printer;
    EXPECT_FALSE(printer.parseTemplate(u"<!--table \"joint middle\">-x"));
    ASSERT_EQ(printer.elements().size(), 1u);
    EXPECT_EQ(u8(printer.elements()[0].tag), "joint");
    EXPECT_EQ(u8(printer.elements()[0].attributes), "middle");
    // The content stays empty; the "-x" that was never closed is not kept.
    EXPECT_TRUE(printer.elements()[0].content.empty());
}

TEST(TemplateParser, TableRunsBecomeRows) {
    auto tags = [](const std::u16string& text) {
        std::string out;
        for (const TemplateElement& e : parse(text).elements)
            out += u8(e.tag) + ",";
        return out;
    };
    // A run of one td is no row, so it becomes text.
    EXPECT_EQ(tags(u"<!--table \"a\">t</table--><!--table \"td\">c</table-->"
                   u"<!--table \"b\">t</table-->"),
              "text,text,text,");
    // A tr ends a run: the two cells on each side of it become a row of their own, whatever the
    // case of their tags.
    EXPECT_EQ(tags(u"<!--table \"td\">1</table--><!--table \"Td\">2</table--><!--table \"tr\">"
                   u"</table--><!--table \"td\">3</table--><!--table \"TD\">4</table-->"),
              "tdfirst,tdend,tr,tdfirst,tdend,");
    // Only the ends of a run are renamed; the cells between them stay td.
    EXPECT_EQ(tags(u"<!--table \"td\">1</table--><!--table \"td\">2</table-->"
                   u"<!--table \"td\">3</table--><!--table \"td\">4</table-->"),
              "tdfirst,td,td,tdend,");
}

// Words are read in order and a later one replaces an earlier one of its kind: "dw dh" leaves the
// dh sizes 16 and 8, not the 48 and 12 of dwh. Case doesn't matter. A width takes the digits after
// the w, so W45x gives 45, while w and wide have none and leave the default 30. Widths above 100
// are not cut down.
TEST(TemplateParser, AttributeWordsSetTheStyle) {
    struct Case {
        std::u16string words;
        uint8_t alignment, bold, underline, escSize, fsSize;
        int32_t columnPercent;
    } cases[] = {
        {u"", '0', 0, 0, 0, 0, 30},
        {u"dw dh", '0', 0, 0, 16, 8, 30},
        {u"dh dw", '0', 0, 0, 32, 4, 30},
        {u"DWH", '0', 0, 0, 48, 12, 30},
        {u"  bold   underline  right ", '2', 8, 128, 0, 0, 30},
        {u"middle left", '0', 0, 0, 0, 0, 30},
        {u"Middle", '1', 0, 0, 0, 0, 30},
        {u"w0", '0', 0, 0, 0, 0, 0},
        {u"W45x", '0', 0, 0, 0, 0, 45},
        {u"w", '0', 0, 0, 0, 0, 30},
        {u"wide", '0', 0, 0, 0, 0, 30},
        {u"w20 w40", '0', 0, 0, 0, 0, 40},
        {u"w250", '0', 0, 0, 0, 0, 250},
        {u"dwh\tbold", '0', 0, 0, 0, 0, 30}, // only spaces separate words
    };
    for (const Case& c : cases) {
        ReceiptPrinter printer;
        // The element is appended directly, so the words reach applyAttributes() with their outer
        // spaces, which the parser would have trimmed.
        printer.appendElement({u"text", c.words, u"x"});
        printer.applyAttributes(0);
        const StyleState& s = printer.style();
        EXPECT_EQ(s.alignment, c.alignment) << u8(c.words);
        EXPECT_EQ(s.bold, c.bold) << u8(c.words);
        EXPECT_EQ(s.underline, c.underline) << u8(c.words);
        EXPECT_EQ(s.escSize, c.escSize) << u8(c.words);
        EXPECT_EQ(s.fsSize, c.fsSize) << u8(c.words);
        EXPECT_EQ(s.columnPercent, c.columnPercent) << u8(c.words);
        // The reset comes after the checks on `s`, which may refer to the printer's own style.
        printer.resetStyle();
        EXPECT_EQ(printer.style().columnPercent, 30);
        EXPECT_EQ(printer.style().alignment, '0');
    }
}

TEST(TemplateParser, KnownTags) {
    for (std::u16string_view word :
         {u"img", u"IMG", u"joint", u"dividing", u"td", u"br", u"tr", u"/tr", u"/TR"})
        EXPECT_TRUE(ReceiptPrinter::isKnownTag(word)) << toUtf8(word);
    // text, tdfirst and tdend are tags the printer assigns itself; written in a template they are
    // ordinary attribute words, as "text bold" shows above.
    for (std::u16string_view word : {u"text", u"tdfirst", u"tdend", u"invalidLabel", u"", u"tr/"})
        EXPECT_FALSE(ReceiptPrinter::isKnownTag(word)) << toUtf8(word);
}

} // namespace
} // namespace marvix
