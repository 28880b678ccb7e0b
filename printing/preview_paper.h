// The paper of the receipt preview, for the preview's own files: the line
// buffer and the strip of paper it is printed on. The interpreter
// (escpos_preview.cpp) turns commands into items and paper moves; this keeps
// the items of the current line and lays the line out when the paper moves:
// aligned as the alignment was at the line's start, every item standing on
// the line's bottom, the paper then moved by the line spacing (or the line's
// height when that is larger). The paper ends at its row bound: what would
// go past it is cut off there, and a red row tells so. One thread.
#pragma once

#include "printing/receipt_preview.h"

#include <string>
#include <string_view>
#include <vector>

namespace marvix::preview_detail {

inline constexpr int kAnkWidth = 12;
inline constexpr int kKanjiWidth = 24;
inline constexpr int kCellHeight = 24;

// One thing on the current line: dots of one colour, standing on the line's
// bottom.
struct Item {
    int x = 0;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> dots; // width x height, row by row, 1 = ink
    bool red = false;
    int mark = -1; // the PreviewMark of an unknown command, placed with the line

    Item() = default;
    Item(int w, int h) : width(w), height(h), dots(size_t(w) * size_t(h), 0) {}
    uint8_t& at(int dx, int y) { return dots[size_t(y) * size_t(width) + size_t(dx)]; }
};

class Paper {
public:
    Paper(int dotWidth, PreviewFont& font, int maxRows);

    int width() const { return m_width; }
    // Where the next item goes on the line, in dots from its start.
    int x() const { return m_x; }
    bool lineEmpty() const { return m_items.empty() && m_x == 0; }

    // The alignment (0 left, 1 centre, 2 right) counts from a line's start:
    // set on an empty line it is that line's, else the next one's.
    void setAlignment(int alignment);
    // Moves the position on the line to `x` (a tab stop), leaving a gap.
    void skipTo(int x) { m_x = x; }
    // Drops the line buffer (ESC @). The marks of unknown commands in it are
    // drawn on a row of their own: the printer drops the line, the picture
    // keeps every mark.
    void clearLine();
    // The line spacing in dots: how far a line feed moves the paper.
    void setLineSpacing(int dots) { m_lineSpacing = dots; }
    int lineSpacing() const { return m_lineSpacing; }

    // Puts `item` on the line; a full line is printed first and the item
    // starts the next one.
    void place(Item item);
    // Prints the line and moves the paper by `spacing` (or the line's height).
    void printLine(int spacing);
    // A red box with the bytes of a command nobody knows, in the line.
    void unknown(std::string_view bytes);
    // A row of its own, in red, for what the printer does besides printing:
    // a cut (dashed line) or the drawer pulse (solid bar), with a label.
    void markerRow(PreviewMark::Kind kind, std::string_view bytes, const std::u32string& label);
    // Ends the picture for a reason other than the row bound (the deadline):
    // the line buffer is printed, then the red stop row. Nothing is drawn after.
    void stop(PreviewStop why);
    bool stopped() const { return m_out.stop != PreviewStop::None; }

    // The picture so far; the paper is used up.
    EscPosPreview finish();

private:
    void grow(int rows);
    void put(int x, int y, bool red);
    void drawLabel(Item& item, const std::string& label, int x0);
    void drawMarker(PreviewMark::Kind kind, std::string_view bytes, const std::u32string& label);
    void endHere(PreviewStop why);

    const int m_width;
    const int m_maxRows;
    PreviewFont& m_font;
    EscPosPreview m_out;
    int m_y = 0;
    int m_canvasRows = 0;
    int m_align = 0;
    int m_lineAlign = 0;
    int m_lineSpacing = kDefaultLineSpacing;
    std::vector<Item> m_items;
    int m_x = 0;
};

} // namespace marvix::preview_detail
