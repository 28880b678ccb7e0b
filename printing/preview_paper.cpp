/*
 * Collects items on one line and turns them into RGB rows when the paper moves. place() and
 * unknown() fill the line buffer, and printLine() works out the line's offset, draws the dots and
 * advances m_y, the top of the next free row. Marks live in m_out and items refer to them by
 * index, so their positions can be corrected once the line is laid out. Both the row bound and an
 * outside stop end in endHere(), whose red row is the last thing drawn. finish() then moves the
 * result out, so it has to be the last call.
 */
#include "printing/preview_paper.h"

#include <algorithm>
#include <cstdio>

namespace marvix::preview_detail {

namespace {

constexpr int kMarkerHeight = kPreviewMarkRows;

// Bytes are read as unsigned char, so 0x80 and above still give two digits. The longest piece, a
// space and two digits, fills `two` with its terminator: 1B 40 becomes "1B 40".
std::string hexBytes(std::string_view bytes) {
    std::string out;
    char two[4];
    for (unsigned char b : bytes) {
        std::snprintf(two, sizeof two, out.empty() ? "%02X" : " %02X", b);
        out += two;
    }
    return out;
}

} // namespace

Paper::Paper(int dotWidth, PreviewFont& font, int maxRows)
    : m_width(dotWidth), m_maxRows(std::max(maxRows, 1)), m_font(font) {
    m_out.picture.width = dotWidth;
}

void Paper::setAlignment(int alignment) {
    m_align = alignment;
    // After skipTo() past 0 the line counts as begun even without an item, so the new alignment
    // waits for the next line.
    if (lineEmpty())
        m_lineAlign = alignment;
}

void Paper::clearLine() {
    std::vector<Item> marks;
    for (Item& item : m_items)
        if (item.mark >= 0)
            marks.push_back(std::move(item));
    m_items.clear();
    m_x = 0;
    // Reset before the marks are placed again, since their row is a new line and takes the current
    // alignment.
    m_lineAlign = m_align;
    if (marks.empty())
        return;
    for (Item& item : marks)
        place(std::move(item));
    printLine(0);
}

void Paper::grow(int rows) {
    if (m_y + rows > m_canvasRows) {
        m_canvasRows = m_y + rows;
        // New rows start white (255); rows already drawn keep their place because the width never
        // changes.
        m_out.picture.rgb.resize(size_t(m_width) * size_t(m_canvasRows) * 3, 255);
    }
}

void Paper::put(int x, int y, bool red) {
    if (x < 0 || x >= m_width || y < 0 || y >= m_canvasRows)
        return;
    uint8_t* p = &m_out.picture.rgb[(size_t(y) * size_t(m_width) + size_t(x)) * 3];
    p[0] = red ? 200 : 0;
    p[1] = 0;
    p[2] = 0;
}

void Paper::place(Item item) {
    // With width 384 and m_x 380, a 12-dot item would reach 392, so the line prints and the item
    // starts at 0. An item wider than the paper stays on an empty line and put() clips it.
    if (m_x > 0 && m_x + item.width > m_width)
        printLine(m_lineSpacing); // a full line prints and the text goes on below
    item.x = m_x;
    m_x += item.width;
    if (item.mark >= 0)
        m_out.marks[size_t(item.mark)].x = item.x;
    m_items.push_back(std::move(item));
}

void Paper::printLine(int spacing) {
    if (stopped()) {
        m_items.clear();
        m_x = 0;
        return;
    }
    int height = 0;
    for (const Item& item : m_items)
        height = std::max(height, item.height);
    // Spacing 30 with height 24 advances 30; with height 48 it advances 48, so lines don't
    // overlap.
    const int advance = std::max(spacing, height);
    // Capped so that an overlong line starts at 0 instead of a negative offset. For width 384 and
    // m_x 100, centre gives 142 and right gives 284.
    const int used = std::min(m_x, m_width);
    const int left = m_lineAlign == 1   ? (m_width - used) / 2
                     : m_lineAlign == 2 ? m_width - used
                                        : 0;
    // A line that crosses the bound is drawn as far as the bound (put() draws
    // nothing below the canvas) and the picture ends there.
    const bool crosses = advance > m_maxRows - m_y;
    grow(crosses ? m_maxRows - m_y : advance);
    for (const Item& item : m_items) {
        const int top = m_y + height - item.height;
        for (int y = 0; y < item.height; ++y)
            for (int x = 0; x < item.width; ++x)
                if (item.dots[size_t(y) * size_t(item.width) + size_t(x)])
                    put(left + item.x + x, top + y, item.red);
        if (item.mark >= 0) {
            m_out.marks[size_t(item.mark)].x = left + item.x;
            m_out.marks[size_t(item.mark)].y = top;
        }
    }
    m_out.lines.push_back({m_y, height, advance, left, m_x});
    m_items.clear();
    m_x = 0;
    m_lineAlign = m_align;
    if (crosses) {
        // The stop row starts exactly at the bound. With a bound of 100, m_y 90 and advance 30,
        // ten rows are added and the marker begins at row 100.
        m_y = m_maxRows;
        endHere(PreviewStop::RowLimit);
        return;
    }
    m_y += advance;
}

void Paper::drawLabel(Item& item, const std::string& label, int x0) {
    for (size_t i = 0; i < label.size(); ++i) {
        const PreviewGlyph g = m_font.glyph(char32_t(uint8_t(label[i])), kAnkWidth, kCellHeight);
        for (int y = 0; y < kCellHeight && y < item.height; ++y)
            for (int x = 0; x < kAnkWidth; ++x) {
                const int at = x0 + int(i) * kAnkWidth + x;
                if (at < item.width && g.dots[size_t(y) * kAnkWidth + size_t(x)])
                    item.at(at, y) = 1;
            }
    }
}

void Paper::unknown(std::string_view bytes) {
    // Only the label is shortened; the mark keeps all bytes. The longest label has 25 characters,
    // making a box 304 dots wide.
    const std::string label = hexBytes(bytes.substr(0, 8)) + (bytes.size() > 8 ? ".." : "");
    Item item(int(label.size()) * kAnkWidth + 4, kMarkerHeight);
    item.red = true;
    for (int x = 0; x < item.width; ++x)
        item.at(x, 0) = item.at(x, item.height - 1) = 1;
    for (int y = 0; y < item.height; ++y)
        item.at(0, y) = item.at(item.width - 1, y) = 1;
    drawLabel(item, label, 2);
    // A full line prints first, so the mark is recorded only where it is drawn.
    if (m_x > 0 && m_x + item.width > m_width)
        printLine(m_lineSpacing);
    if (stopped())
        return;
    // The index is the size before push_back. place() won't break the line again, as the check
    // above has already done so.
    item.mark = int(m_out.marks.size());
    m_out.marks.push_back({PreviewMark::Unknown, 0, 0, std::string(bytes)});
    place(std::move(item));
}

void Paper::markerRow(PreviewMark::Kind kind, std::string_view bytes, const std::u32string& label) {
    if (!lineEmpty())
        printLine(m_lineSpacing);
    if (stopped())
        return;
    if (kMarkerHeight > m_maxRows - m_y) {
        endHere(PreviewStop::RowLimit);
        return;
    }
    drawMarker(kind, bytes, label);
}

void Paper::stop(PreviewStop why) {
    if (!m_items.empty())
        printLine(m_lineSpacing); // may end the picture at the bound itself
    endHere(why);
}

void Paper::endHere(PreviewStop why) {
    // The first reason wins: if stop() prints a line that hits the bound, RowLimit stays.
    if (stopped() || why == PreviewStop::None)
        return;
    m_items.clear();
    m_x = 0;
    std::u32string label = U"以下未画：";
    if (why == PreviewStop::RowLimit) {
        label += U"超过";
        for (char c : std::to_string(m_maxRows))
            label += char32_t(c);
        label += U"行";
    } else {
        label += U"超时";
    }
    drawMarker(PreviewMark::Stop, {}, label);
    m_out.stop = why;
}

void Paper::drawMarker(PreviewMark::Kind kind, std::string_view bytes,
                       const std::u32string& label) {
    // Must come first, as the label ground below writes pixels without put()'s row check. The stop
    // row may lie past m_maxRows.
    grow(kMarkerHeight);
    const int middle = m_y + kMarkerHeight / 2;
    for (int x = 0; x < m_width; ++x)
        if (kind != PreviewMark::Cut || (x / 6) % 2 == 0) {
            put(x, middle - 1, true);
            put(x, middle, true);
        }
    // The label, on a paper-white ground, at the right end.
    int width = 0;
    for (char32_t c : label)
        width += c < 0x80 ? kAnkWidth : kKanjiWidth;
    // The label 以下未画：超过1000行 takes 8 × 24 + 4 × 12 = 240 dots, so at width 384 it starts at 140.
    // On narrow paper x can be negative and the left part is clipped.
    int x = m_width - width - 4;
    for (int y = 0; y < kMarkerHeight; ++y)
        for (int dx = -2; dx < width + 2; ++dx) {
            const int at = x + dx;
            if (at >= 0 && at < m_width) {
                uint8_t* p =
                    &m_out.picture.rgb[(size_t(m_y + y) * size_t(m_width) + size_t(at)) * 3];
                p[0] = p[1] = p[2] = 255;
            }
        }
    for (char32_t c : label) {
        const int cell = c < 0x80 ? kAnkWidth : kKanjiWidth;
        const PreviewGlyph g = m_font.glyph(c, cell, kCellHeight);
        for (int y = 0; y < kCellHeight; ++y)
            for (int dx = 0; dx < cell; ++dx)
                if (g.dots[size_t(y) * size_t(cell) + size_t(dx)])
                    put(x + dx, m_y + y, true);
        x += cell;
    }
    m_out.marks.push_back({kind, m_y, 0, std::string(bytes)});
    m_y += kMarkerHeight;
}

EscPosPreview Paper::finish() {
    // What is still in the line buffer is shown, not hidden.
    if (!m_items.empty() && !stopped())
        printLine(m_lineSpacing);
    // An empty picture still gets one white row, so its height is never 0.
    if (m_y == 0)
        grow(1);
    const int height = std::max(m_y, 1);
    m_out.picture.height = height;
    m_out.picture.rgb.resize(size_t(m_width) * size_t(height) * 3, 255);
    return std::move(m_out);
}

} // namespace marvix::preview_detail
