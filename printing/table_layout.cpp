// Table rows on the printer's fixed-pitch line: an over-long first cell is
// wrapped and the other cells print beside its middle line. The standard
// variant fills columns with spaces, the 76 mm variant jumps with tab stops.
#include "common/text.h"
#include "printing/receipt_detail.h"
#include "printing/receipt_printer.h"

namespace marvix {

using namespace receipt_detail;

namespace {

// The length is passed explicitly, so a style value of 0 is still sent as a byte instead of ending
// a string.
void appendStyleByte(Bytes& out, char command, uint8_t value) {
    const char bytes[3] = {command, '\x21', char(value)};
    out.append(bytes, sizeof bytes);
}

} // namespace

// Wraps the caller's string in Bytes for the length of one pad() call. finish() runs on both the
// normal and the throwing path, before the exception travels on.
void ReceiptPrinter::padWithSpaces(std::string& out, int32_t dots) const {
    Bytes bytes(out);
    try {
        pad(bytes, dots);
    } catch (...) {
        bytes.finish();
        throw;
    }
    bytes.finish();
}

void ReceiptPrinter::tabTo(std::string& out, int32_t pos) const {
    Bytes bytes(out);
    tab(bytes, pos);
    bytes.finish();
}

// Moves to an absolute position on the line by setting one tab stop and jumping to it. The stop
// counts 12-dot characters, rounded down: 360 dots gives column 30, and so does 371. The column is
// sent as one byte, so pos must stay below 3072 dots.
void ReceiptPrinter::tab(Bytes& out, int32_t pos) const {
    // The style is cleared first because the printer measures a tab stop in characters of the
    // current width; a double-width style would put the stop too far right.
    out += "\x1B\x21";
    out += '\0';
    out += "\x1B\x44";
    out += char(uint8_t(uint32_t(pos) / 12));
    out += '\0';
    out += '\x09';
    // Sends the ESC style held in m_style again, since the zero style above switched it off.
    appendStyleByte(out, '\x1B', m_style.escSize | m_style.underline | m_style.bold);
}

// A row is encoded in the order first cell, middle cells, last cell, because they share m_row. The
// three Spaces wrappers differ only in the cell function they call.
void ReceiptPrinter::encodeFirstCell(std::string& target, size_t index) {
    Bytes out(target);
    try {
        firstCell(out, index, Variant::Spaces);
    } catch (...) {
        out.finish();
        throw;
    }
    out.finish();
}
void ReceiptPrinter::encodeCell(std::string& target, size_t index) {
    Bytes out(target);
    try {
        middleCell(out, index, Variant::Spaces);
    } catch (...) {
        out.finish();
        throw;
    }
    out.finish();
}
void ReceiptPrinter::encodeLastCell(std::string& target, size_t index) {
    Bytes out(target);
    try {
        lastCell(out, index, Variant::Spaces);
    } catch (...) {
        out.finish();
        throw;
    }
    out.finish();
}
// The Tabs wrappers use the same cell functions; a row should keep one variant throughout, as each
// places its columns differently.
void ReceiptPrinter::encodeFirstCellTab(std::string& target, size_t index) {
    Bytes out(target);
    try {
        firstCell(out, index, Variant::Tabs);
    } catch (...) {
        out.finish();
        throw;
    }
    out.finish();
}
void ReceiptPrinter::encodeCellTab(std::string& target, size_t index) {
    Bytes out(target);
    try {
        middleCell(out, index, Variant::Tabs);
    } catch (...) {
        out.finish();
        throw;
    }
    out.finish();
}
void ReceiptPrinter::encodeLastCellTab(std::string& target, size_t index) {
    Bytes out(target);
    try {
        lastCell(out, index, Variant::Tabs);
    } catch (...) {
        out.finish();
        throw;
    }
    out.finish();
}

void ReceiptPrinter::firstCell(Bytes& out, size_t index, Variant variant) {
    // Cleared before the check for empty content, so that an empty first cell leaves no lines of
    // an earlier row for lastCell to print.
    m_row.carryText = {};
    m_row.segments.clear();
    m_row.savedFsStyle = 0;
    m_row.savedEscStyle = 0;
    m_row.acceptedPercent = 0;
    const std::u16string_view content = this->content(index);
    if (content.empty())
        return;

    // The printer itself stays left-aligned; alignment inside a column comes from the lead and
    // trail computed below.
    out.append("\x1B\x61\x30", 3);
    applyAttributes(index);
    // Alignment and style are kept for lastCell, which prints the remaining lines after other
    // cells have changed m_style.
    m_row.firstColumnAlignment = m_style.alignment;
    m_row.savedFsStyle = m_style.fsSize | m_style.underline;
    m_row.savedEscStyle = m_style.underline | m_style.escSize | m_style.bold;
    style(out);

    // Bit 32 is double width, set by both "dw" (32) and "dwh" (48).
    const int32_t m = (m_style.escSize & 32) ? 2 : 1;
    const int32_t colDots = mulDiv(m_dotWidth, m_style.columnPercent, 100);
    m_row.firstColumnDots = colDots;

    // A column too narrow for one 12-dot character, doubled if need be, prints no text, but its
    // percentage still counts below.
    if (uint32_t(colDots) >= uint32_t(12 * m)) {
        std::vector<LineSegment>& segments = m_segments;
        segments.clear();
        int32_t w = 0, c = 0;
        for (char16_t ch : content) {
            const int32_t cw = (ch < 128 ? m_asciiCharDots : m_wideCharDots) * m;
            w += cw;
            // The character that overflows closes the line without itself and opens the next one.
            // With 288 dots and 24-dot characters, the 13th makes 312, so the segment {12, 288} is
            // stored and w restarts at 24.
            if (w > colDots) {
                segments.push_back({c, w - cw});
                w = cw;
                c = 0;
            }
            ++c;
        }
        if (c > 0)
            segments.push_back({c, w});

        // Lead before and trail after the text of one line of the column.
        auto fill = [&](const LineSegment& s, int32_t& lead, int32_t& trail) {
            lead = trail = 0;
            switch (m_row.firstColumnAlignment) {
            case '1':
                lead = (colDots - s.widthDots) / 2;
                // The trail makes up for the lead being cut to whole 12-dot spaces. For a 132-dot
                // text in 288 dots, lead is 78, printed as 72, which leaves a trail of 84.
                trail = colDots - s.widthDots - (lead / 12) * 12;
                break;
            case '2':
                lead = colDots - s.widthDots;
                break;
            default:
                trail = colDots - s.widthDots;
                break;
            }
            // The next cell jumps to an absolute position, so nothing has to be filled up to it.
            if (variant == Variant::Tabs)
                trail = 0;
        };
        auto placeLead = [&](int32_t lead) {
            if (lead == 0)
                return;
            if (variant == Variant::Tabs)
                tab(out, lead);
            else
                pad(out, lead);
        };

        // The first half of the lines (rounded up) prints now, so that the
        // other cells of the row land beside the middle one.
        const size_t printNow = segments.size() == 1 ? 1 : (segments.size() + 1) / 2;
        std::u16string_view remaining = content;
        for (size_t s = 0; s < printNow; ++s) {
            int32_t lead, trail;
            fill(segments[s], lead, trail);
            placeLead(lead);
            const size_t take = size_t(segments[s].charCount);
            appendText(out, remaining.substr(0, take));
            // The last line printed now stays open for the other cells; only that one needs its
            // trail. Of five lines, three print here and two are carried.
            if (s + 1 < printNow)
                out += '\n';
            else if (trail != 0)
                pad(out, trail);
            remaining = remaining.substr(std::min(take, remaining.size()));
        }
        m_row.carryText = remaining;
        // Copied out because m_segments is scratch space that the next first cell clears.
        m_row.segments.assign(segments.begin() + std::ptrdiff_t(printNow), segments.end());
    }
    m_row.acceptedPercent = m_style.columnPercent;
    resetStyle();
}

// Prints on the open line without wrapping: a text wider than its column is written whole and
// unpadded. An empty cell prints nothing and leaves acceptedPercent unchanged.
void ReceiptPrinter::middleCell(Bytes& out, size_t index, Variant variant) {
    const std::u16string_view content = this->content(index);
    if (content.empty())
        return;
    applyAttributes(index);
    style(out);
    const int32_t m = (m_style.escSize & 32) ? 2 : 1;
    const int32_t tDots = wrap32(int64_t(textDots(content, m_asciiCharDots, m_wideCharDots)) * m);
    const int32_t colDots = mulDiv(m_dotWidth, m_style.columnPercent, 100);
    const int32_t acceptedDots = mulDiv(m_dotWidth, m_row.acceptedPercent, 100);

    if (variant == Variant::Spaces) {
        // Whole spaces could not fill the preceding columns exactly; the
        // remainder is owed to this one.
        const int32_t rem = acceptedDots % 12;
        // With 290 dots before this column, 24 spaces cover 288, so rem is 2 and the free space
        // grows by it.
        const int32_t free = colDots + rem - tDots;
        int32_t trail = 0;
        if (free > 0) {
            switch (m_style.alignment) {
            case '1': {
                const int32_t lead = rem + (colDots - tDots) / 2;
                // For a 120-dot text in a 290-dot column with rem 2, free is 172, lead 87 prints
                // as 84, and trail is 88.
                trail = free - (lead / 12) * 12;
                if (lead > 0)
                    pad(out, lead);
                break;
            }
            case '2':
                pad(out, free);
                break;
            default:
                trail = free;
                break;
            }
        }
        appendText(out, content);
        if (trail > 0)
            pad(out, trail);
    } else {
        // Positions count from the line start. Right alignment adds the percentages before
        // converting them: at 576 dots, 50 plus 25 percent ends at 432, so a 72-dot text starts at
        // 360.
        int32_t pos = acceptedDots;
        const int32_t spare = colDots - tDots;
        if (m_style.alignment == '1' && spare > 0)
            pos = acceptedDots + spare / 2;
        else if (m_style.alignment == '2' && spare > 0)
            pos = mulDiv(m_dotWidth, wrap32(int64_t(m_row.acceptedPercent) + m_style.columnPercent),
                         100) -
                  tDots;
        if (pos > 0)
            tab(out, pos);
        appendText(out, content);
    }
    // Added in 64 bits and wrapped, since percentages come from the template and a plain 32-bit
    // sum could overflow.
    m_row.acceptedPercent = wrap32(int64_t(m_row.acceptedPercent) + m_style.columnPercent);
    resetStyle();
}

// Finishes the row even when its own cell is empty: the carried lines of the first cell and the
// closing line feed are still sent.
void ReceiptPrinter::lastCell(Bytes& out, size_t index, Variant variant) {
    middleCell(out, index, variant);
    if (!m_row.carryText.empty()) {
        out += '\n';
        // The other cells have printed in their own styles since, so the first cell's saved style
        // is sent again.
        appendStyleByte(out, '\x1C', m_row.savedFsStyle);
        appendStyleByte(out, '\x1B', m_row.savedEscStyle);
        std::u16string_view carry = m_row.carryText;
        for (size_t s = 0; s < m_row.segments.size(); ++s) {
            const LineSegment& segment = m_row.segments[s];
            // Same lead as in firstCell, but no trail, because nothing follows these lines in the
            // row.
            int32_t lead = 0;
            if (m_row.firstColumnAlignment == '1')
                lead = (m_row.firstColumnDots - segment.widthDots) / 2;
            else if (m_row.firstColumnAlignment == '2')
                lead = m_row.firstColumnDots - segment.widthDots;
            if (lead != 0) {
                if (variant == Variant::Tabs)
                    tab(out, lead);
                else
                    pad(out, lead);
            }
            // Limited to what is left, so that the substr(take) below cannot start past the end
            // and throw.
            const size_t take = std::min(size_t(segment.charCount), carry.size());
            appendText(out, carry.substr(0, take));
            if (s + 1 < m_row.segments.size()) {
                out += '\n';
                carry = carry.substr(take);
            }
        }
        m_row.carryText = {};
        m_row.segments.clear();
    }
    // Ends the last line of the row, carried or not; the loop above leaves it open for this.
    out += '\n';
}

} // namespace marvix
