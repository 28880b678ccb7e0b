// The template language: blocks shaped like HTML comments, their tags and
// attribute words, and the rewriting of table cells into rows.
//
// A template is read once: the tag and the attribute words of every block
// become a kind and a StyleWords here, so the encoders never look at words
// again, and the texts stay where they are in the template (as spans of
// m_text) instead of being copied out element by element.
#include "printing/receipt_detail.h"
#include "printing/receipt_printer.h"

namespace marvix {

using namespace receipt_detail;

namespace {

constexpr std::u16string_view kOpener = u"<!--table";
constexpr std::u16string_view kCloser = u"</table-->";
constexpr size_t npos = std::u16string_view::npos;

// Whether the n units at a and b are the same. The quoted texts compared are
// a few units long, too short for a call to memcmp to pay.
inline bool sameUnits(const char16_t* a, const char16_t* b, size_t n) {
    const auto eight = [](const char16_t* p) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    if (n < 4) {
        for (size_t i = 0; i < n; ++i) {
            if (a[i] != b[i])
                return false;
        }
        return true;
    }
    // Four units at a time; the last four may overlap the ones before.
    for (size_t i = 0; i + 4 < n; i += 4) {
        if (eight(a + i) != eight(b + i))
            return false;
    }
    return eight(a + n - 4) == eight(b + n - 4);
}

// The 32 units at `from`: bit k of `end` is set for the first '>' (k), and
// bit j of `quotes` for every quotation mark before it. Both are 0 when
// there is no '>' among them or fewer than 32 units are left.
struct TagWindow {
    uint32_t end = 0;
    uint32_t quotes = 0;
};

inline TagWindow readTagWindow(std::u16string_view text, size_t from) {
    TagWindow window;
    if (text.size() < 32 || from > text.size() - 32)
        return window;
    uint32_t ends = 0;
    const char16_t* const data = text.data() + from;
#if defined(__SSE2__)
    const __m128i gt = _mm_set1_epi16(short(u'>'));
    const __m128i quote = _mm_set1_epi16(short(u'"'));
    const auto* p = reinterpret_cast<const __m128i*>(data);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
    const __m128i c = _mm_loadu_si128(p + 2), d = _mm_loadu_si128(p + 3);
    // Each comparison is 0 or -1 a unit, which packs to one byte a unit.
    ends =
        uint32_t(
            _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(a, gt), _mm_cmpeq_epi16(b, gt)))) |
        uint32_t(_mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(c, gt), _mm_cmpeq_epi16(d, gt))))
            << 16;
    if (ends == 0)
        return window;
    window.quotes = uint32_t(_mm_movemask_epi8(
                        _mm_packs_epi16(_mm_cmpeq_epi16(a, quote), _mm_cmpeq_epi16(b, quote)))) |
                    uint32_t(_mm_movemask_epi8(
                        _mm_packs_epi16(_mm_cmpeq_epi16(c, quote), _mm_cmpeq_epi16(d, quote))))
                        << 16;
#else
    for (uint32_t k = 0; k < 32; ++k) {
        ends |= uint32_t(data[k] == u'>') << k;
        window.quotes |= uint32_t(data[k] == u'"') << k;
    }
    if (ends == 0)
        return window;
#endif
    window.end = ends & (~ends + 1); // the first '>'
    window.quotes &= window.end - 1;
    return window;
}

} // namespace

bool ReceiptPrinter::isKnownTag(std::u16string_view word) {
    switch (kindOf(word)) {
    case Kind::Img:
    case Kind::Joint:
    case Kind::Dividing:
    case Kind::Td:
    case Kind::Br:
    case Kind::Tr:
    case Kind::EndTr:
        return true;
    default:
        return false;
    }
}

ReceiptPrinter::Kind ReceiptPrinter::kindOf(std::u16string_view tag) {
    switch (tag.size()) {
    case 2:
        if (isWord(tag, "td"))
            return Kind::Td;
        if (isWord(tag, "br"))
            return Kind::Br;
        if (isWord(tag, "tr"))
            return Kind::Tr;
        break;
    case 3:
        if (isWord(tag, "img"))
            return Kind::Img;
        if (isWord(tag, "/tr"))
            return Kind::EndTr;
        break;
    case 4:
        if (isWord(tag, "text"))
            return Kind::Text;
        break;
    case 5:
        if (isWord(tag, "joint"))
            return Kind::Joint;
        if (isWord(tag, "tdend"))
            return Kind::TdEnd;
        break;
    case 6:
        if (isWord(tag, "qrcode"))
            return Kind::QrCode;
        break;
    case 7:
        if (isWord(tag, "tdfirst"))
            return Kind::TdFirst;
        if (isWord(tag, "barcode"))
            return Kind::Barcode;
        break;
    case 8:
        if (isWord(tag, "dividing"))
            return Kind::Dividing;
        break;
    case 12:
        if (isWord(tag, "invalidlabel"))
            return Kind::InvalidLabel;
        break;
    }
    return Kind::Other;
}

ReceiptPrinter::StyleWords ReceiptPrinter::readStyleWords(std::u16string_view attributes) {
    StyleWords words;
    // Words are separated by single spaces; the empty pieces between two
    // spaces match nothing.
    const char16_t* const data = attributes.data();
    const size_t size = attributes.size();
    size_t start = 0;
    while (start < size) {
        size_t space = start;
        while (space < size && data[space] != u' ')
            ++space;
        const std::u16string_view word(data + start, space - start);
        start = space + 1;
        switch (word.size()) {
        case 0:
        case 1:
            continue;
        case 2:
            if (isWord(word, "dw")) {
                words.set |= StyleWords::kSize;
                words.escSize = 32;
                words.fsSize = 4;
                continue;
            }
            if (isWord(word, "dh")) {
                words.set |= StyleWords::kSize;
                words.escSize = 16;
                words.fsSize = 8;
                continue;
            }
            break;
        case 3:
            if (isWord(word, "dwh")) {
                words.set |= StyleWords::kSize;
                words.escSize = 48;
                words.fsSize = 12;
                continue;
            }
            break;
        case 4:
            if (isWord(word, "bold")) {
                words.set |= StyleWords::kBold;
                continue;
            }
            if (isWord(word, "left")) {
                words.set |= StyleWords::kAlignment;
                words.alignment = '0';
                continue;
            }
            break;
        case 5:
            if (isWord(word, "right")) {
                words.set |= StyleWords::kAlignment;
                words.alignment = '2';
                continue;
            }
            break;
        case 6:
            if (isWord(word, "middle")) {
                words.set |= StyleWords::kAlignment;
                words.alignment = '1';
                continue;
            }
            break;
        case 9:
            if (isWord(word, "underline")) {
                words.set |= StyleWords::kUnderline;
                continue;
            }
            break;
        }
        if ((word[0] == u'w' || word[0] == u'W') && isDigit(word[1])) {
            words.set |= StyleWords::kPercent;
            words.columnPercent = leadingNumber(word.substr(1));
        }
    }
    return words;
}

ReceiptPrinter::QuotedText ReceiptPrinter::readQuoted(std::u16string_view quoted) {
    QuotedText reading;
    reading.text = quoted;
    const size_t space = findUnit(quoted, 0, u' ');
    const std::u16string_view firstWord = quoted.substr(0, space);
    const Kind kind = kindOf(firstWord);
    if (kind != Kind::Text && kind != Kind::TdFirst && kind != Kind::TdEnd &&
        kind != Kind::InvalidLabel && kind != Kind::Other) {
        // A known tag: the attribute words follow its first space.
        reading.kind = kind;
        reading.tagSize = firstWord.size();
        reading.attributesAt = space == npos ? quoted.size() : space + 1;
    } else {
        // Text: the whole quoted text is its attribute words, first word
        // included.
        reading.kind = Kind::Text;
        reading.attributesAt = 0;
    }
    reading.words = readStyleWords(quoted.substr(reading.attributesAt));
    return reading;
}

ReceiptPrinter::Span ReceiptPrinter::keep(std::u16string_view piece) {
    const Span span{m_text.size(), piece.size()};
    m_text.append(piece);
    return span;
}

void ReceiptPrinter::appendElement(const TemplateElement& element) {
    Element e;
    e.kind = kindOf(element.tag);
    e.tag = keep(element.tag);
    e.attributes = keep(element.attributes);
    e.content = keep(element.content);
    e.words = readStyleWords(element.attributes);
    m_elements.push_back(e);
    m_hasImages |= e.kind == Kind::Img;
}

std::vector<TemplateElement> ReceiptPrinter::elements() const {
    std::vector<TemplateElement> result;
    result.reserve(m_elements.size());
    for (const Element& e : m_elements) {
        TemplateElement copy;
        if (e.tag.size != 0) {
            copy.tag = std::u16string(text(e.tag));
        } else {
            switch (e.kind) {
            case Kind::Text:
                copy.tag = u"text";
                break;
            case Kind::TdFirst:
                copy.tag = u"tdfirst";
                break;
            case Kind::TdEnd:
                copy.tag = u"tdend";
                break;
            case Kind::InvalidLabel:
                copy.tag = u"invalidLabel";
                break;
            default:
                break;
            }
        }
        copy.attributes = std::u16string(text(e.attributes));
        copy.content = std::u16string(text(e.content));
        result.push_back(std::move(copy));
    }
    return result;
}

bool ReceiptPrinter::parseTemplate(const std::u16string& templateText) {
    // The elements point into the printer's own copy of the template.
    const size_t base = m_text.size();
    m_text.append(templateText);
    const std::u16string_view text(m_text.data() + base, templateText.size());
    const auto span = [base](size_t offset, size_t size) { return Span{base + offset, size}; };
    // A receipt repeats a handful of quoted texts ("tr", "td w50", ...) row
    // after row: the few last ones read are kept with their reading. Rows
    // repeat them in the same order, so the one after the last found is
    // looked at first.
    struct QuotedTexts {
        QuotedText recent[8];
        size_t next = 0;
        size_t found = 0;
        const QuotedText& read(std::u16string_view quoted) {
            const size_t size = std::size(recent);
            for (size_t k = 1; k <= size; ++k) {
                const size_t at = (found + k) % size;
                const QuotedText& r = recent[at];
                if (r.text.size() == quoted.size() && r.text.data() &&
                    sameUnits(r.text.data(), quoted.data(), quoted.size())) {
                    found = at;
                    return r;
                }
            }
            found = next++ % size;
            QuotedText& r = recent[found];
            r = readQuoted(quoted);
            return r;
        }
    } quotedTexts;
    size_t searchFrom = 0;
    for (;;) {
        // Blocks mostly follow each other directly.
        const size_t opener = text.size() - searchFrom >= kOpener.size() &&
                                      std::memcmp(text.data() + searchFrom, kOpener.data(),
                                                  sizeof(u"<!--table") - 2) == 0
                                  ? searchFrom
                                  : findMarker(text, searchFrom, kOpener);
        if (opener == npos)
            return true;
        const size_t afterOpener = opener + kOpener.size();
        size_t tagEnd = npos, openQuote = npos, closeQuote = npos;
        // Most tags are short and quoted with quotation marks: the tag's end
        // and its two quotes are found in one look at the 32 units after
        // the opener when they are there.
        if (const TagWindow window = readTagWindow(text, afterOpener);
            window.end != 0 && (window.quotes & (window.quotes - 1)) != 0) {
            tagEnd = afterOpener + size_t(__builtin_ctz(window.end));
            openQuote = afterOpener + size_t(__builtin_ctz(window.quotes));
            closeQuote = afterOpener + size_t(__builtin_ctz(window.quotes & (window.quotes - 1)));
        } else {
            tagEnd = findUnit(text, afterOpener, u'>');
            if (tagEnd == npos) {
                log(u"  模板书写出错（解析闭合标签的前标签时出错）");
                return false;
            }
            // The two quotes may differ: a quotation mark is preferred on
            // each side, an apostrophe is taken when there is none.
            // The opener itself holds no quote.
            openQuote = findUnitBefore(text, afterOpener, tagEnd, u'"');
            if (openQuote == npos)
                openQuote = findUnitBefore(text, afterOpener, tagEnd, u'\'');
            if (openQuote == npos) {
                log(u"  模板书写出错（标签属性集没用引号包含）");
                return false;
            }
            closeQuote = findUnitBefore(text, openQuote + 1, tagEnd, u'"');
            if (closeQuote == npos)
                closeQuote = findUnitBefore(text, openQuote + 1, tagEnd, u'\'');
            if (closeQuote == npos) {
                log(u"  模板书写出错（标签属性集没用引号包含）");
                return false;
            }
        }
        // The quoted text trimmed of spaces.
        size_t begin = openQuote + 1, end = closeQuote;
        while (begin < end && text[begin] == u' ')
            ++begin;
        while (end > begin && text[end - 1] == u' ')
            --end;
        const std::u16string_view quoted = text.substr(begin, end - begin);

        // Built in place: copying a whole element into the vector costs more
        // than everything else done for it here.
        Element& element = m_elements.emplace_back();
        const QuotedText& reading = quotedTexts.read(quoted);
        element.kind = reading.kind;
        element.words = reading.words;
        m_hasImages |= reading.kind == Kind::Img;
        if (reading.tagSize != 0)
            element.tag = span(begin, reading.tagSize);
        element.attributes =
            span(begin + reading.attributesAt, quoted.size() - reading.attributesAt);

        const size_t closer = findMarker(text, tagEnd + 1, kCloser);
        if (closer == npos) {
            // The element stays (without content) as the block was read so
            // far; the job is abandoned anyway.
            log(u"  缺少</table-->");
            return false;
        }
        element.content = span(tagEnd + 1, closer - tagEnd - 1);
        searchFrom = closer + kCloser.size();
        if ((element.kind == Kind::QrCode || element.kind == Kind::Barcode) &&
            !codeContentFits(element.kind, this->text(element.attributes),
                             this->text(element.content)))
            return false;
    }
}

void ReceiptPrinter::normalizeTableRuns() {
    const size_t count = m_elements.size();
    size_t i = 0;
    while (i < count) {
        if (m_elements[i].kind != Kind::Td) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < count && m_elements[end].kind == Kind::Td)
            ++end;
        if (end - i == 1) {
            m_elements[i].kind = Kind::Text;
            m_elements[i].tag = {};
        } else {
            m_elements[i].kind = Kind::TdFirst;
            m_elements[i].tag = {};
            m_elements[end - 1].kind = Kind::TdEnd;
            m_elements[end - 1].tag = {};
        }
        i = end;
    }
}

} // namespace marvix
