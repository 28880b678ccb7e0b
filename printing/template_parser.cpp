// The template language: blocks shaped like HTML comments, their tags and
// attribute words, and the rewriting of table cells into rows.
#include "printing/receipt_detail.h"
#include "printing/receipt_printer.h"

namespace marvix {

using namespace receipt_detail;

namespace {

constexpr std::u16string_view kOpener = u"<!--table";
constexpr std::u16string_view kCloser = u"</table-->";

} // namespace

bool ReceiptPrinter::isKnownTag(std::u16string_view word) {
    for (std::u16string_view tag : {u"img", u"joint", u"dividing", u"td", u"br", u"tr", u"/tr"}) {
        if (equalsIgnoreCase(word, tag))
            return true;
    }
    return false;
}

bool ReceiptPrinter::parseTemplate(const std::u16string& templateText) {
    const std::u16string_view text = templateText;
    size_t searchFrom = 0;
    for (;;) {
        const size_t opener = text.find(kOpener, searchFrom);
        if (opener == std::u16string_view::npos)
            return true;
        const size_t tagEnd = text.find(u'>', opener + kOpener.size());
        if (tagEnd == std::u16string_view::npos) {
            log(u"  模板书写出错（解析闭合标签的前标签时出错）");
            return false;
        }
        // The two quotes may differ: a quotation mark is preferred on each
        // side, an apostrophe is taken when there is none.
        const std::u16string_view tagText = text.substr(opener, tagEnd - opener);
        size_t openQuote = tagText.find(u'"');
        if (openQuote == std::u16string_view::npos)
            openQuote = tagText.find(u'\'');
        if (openQuote == std::u16string_view::npos) {
            log(u"  模板书写出错（标签属性集没用引号包含）");
            return false;
        }
        size_t closeQuote = tagText.find(u'"', openQuote + 1);
        if (closeQuote == std::u16string_view::npos)
            closeQuote = tagText.find(u'\'', openQuote + 1);
        if (closeQuote == std::u16string_view::npos) {
            log(u"  模板书写出错（标签属性集没用引号包含）");
            return false;
        }
        const std::u16string_view quoted =
            trimSpaces(tagText.substr(openQuote + 1, closeQuote - openQuote - 1));

        TemplateElement element;
        const size_t space = quoted.find(u' ');
        const std::u16string_view firstWord = quoted.substr(0, space);
        if (isKnownTag(firstWord)) {
            element.tag = std::u16string(firstWord);
            if (space != std::u16string_view::npos)
                element.attributes = std::u16string(quoted.substr(space + 1));
        } else {
            element.tag = u"text";
            element.attributes = std::u16string(quoted);
        }

        const size_t closer = text.find(kCloser, tagEnd + 1);
        if (closer == std::u16string_view::npos) {
            // The element stays (without content) as the block was read so
            // far; the job is abandoned anyway.
            m_elements.push_back(std::move(element));
            log(u"  缺少</table-->");
            return false;
        }
        element.content = std::u16string(text.substr(tagEnd + 1, closer - tagEnd - 1));
        m_elements.push_back(std::move(element));
        searchFrom = closer + kCloser.size();
    }
}

void ReceiptPrinter::normalizeTableRuns() {
    const size_t count = m_elements.size();
    size_t i = 0;
    while (i < count) {
        if (!equalsIgnoreCase(m_elements[i].tag, u"td")) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < count && equalsIgnoreCase(m_elements[end].tag, u"td"))
            ++end;
        if (end - i == 1) {
            m_elements[i].tag = u"text";
        } else {
            m_elements[i].tag = u"tdfirst";
            m_elements[end - 1].tag = u"tdend";
        }
        i = end;
    }
}

void ReceiptPrinter::resetStyle() {
    m_style = StyleState{};
}

void ReceiptPrinter::applyAttributes(size_t index) {
    std::u16string_view rest = trimSpaces(m_elements.at(index).attributes);
    for (;;) {
        const size_t space = rest.find(u' ');
        const std::u16string_view word = trimSpaces(rest.substr(0, space));
        if (equalsIgnoreCase(word, u"dw")) {
            m_style.escSize = 32;
            m_style.fsSize = 4;
        } else if (equalsIgnoreCase(word, u"dh")) {
            m_style.escSize = 16;
            m_style.fsSize = 8;
        } else if (equalsIgnoreCase(word, u"dwh")) {
            m_style.escSize = 48;
            m_style.fsSize = 12;
        } else if (equalsIgnoreCase(word, u"bold")) {
            m_style.bold = 8;
        } else if (equalsIgnoreCase(word, u"underline")) {
            m_style.underline = 128;
        } else if (equalsIgnoreCase(word, u"left")) {
            m_style.alignment = '0';
        } else if (equalsIgnoreCase(word, u"middle")) {
            m_style.alignment = '1';
        } else if (equalsIgnoreCase(word, u"right")) {
            m_style.alignment = '2';
        } else if (word.size() >= 2 && (word[0] == u'w' || word[0] == u'W') && isDigit(word[1])) {
            m_style.columnPercent = leadingNumber(word.substr(1));
        }
        if (space == std::u16string_view::npos)
            break;
        rest = rest.substr(space + 1);
    }
}

} // namespace marvix
