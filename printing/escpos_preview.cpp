// The ESC/POS interpreter of the receipt preview: what each command means.
// It keeps the printer's modes (character sizes, emphasis, underline, the
// two-byte character mode, tab stops) and turns characters and images into
// items on the paper's line buffer, line feeds and cuts into paper moves
// (printing/preview_paper.h).
#include "printing/preview_paper.h"

#include <iconv.h>
#include <qrencode.h>
#include <zint.h>

#include <algorithm>

namespace marvix {

using namespace preview_detail;

namespace {

constexpr int kDefaultTabColumns = 8;
// Not a character: the font has no glyph for it, so a hollow box is drawn.
constexpr char32_t kNoCharacter = 0x110000;

// GBK two-byte characters to Unicode.
class GbkDecoder {
public:
    GbkDecoder() : m_cd(iconv_open("UTF-32LE", "GBK")) {}
    ~GbkDecoder() {
        if (m_cd != reinterpret_cast<iconv_t>(-1))
            iconv_close(m_cd);
    }
    char32_t decode(unsigned char lead, unsigned char trail) {
        if (m_cd == reinterpret_cast<iconv_t>(-1))
            return 0;
        char in[2] = {char(lead), char(trail)};
        unsigned char out[8] = {};
        char* inPtr = in;
        char* outPtr = reinterpret_cast<char*>(out);
        size_t inLeft = 2, outLeft = sizeof out;
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(m_cd, &inPtr, &inLeft, &outPtr, &outLeft) == size_t(-1) || outLeft != 4)
            return 0;
        return char32_t(out[0] | out[1] << 8 | out[2] << 16 | uint32_t(out[3]) << 24);
    }

private:
    iconv_t m_cd;
};

class Interpreter {
public:
    Interpreter(int dotWidth, PreviewFont& font, const PreviewLimits& limits)
        : m_font(font), m_paper(dotWidth, font, limits.maxRows), m_deadline(limits.deadline) {
        reset();
    }

    void run(std::string_view bytes);
    EscPosPreview finish() {
        EscPosPreview out = m_paper.finish();
        out.bytesDrawn = m_used;
        return out;
    }

private:
    void reset() {
        m_paper.setAlignment(0);
        m_paper.setLineSpacing(kDefaultLineSpacing);
        m_ankWide = m_ankTall = m_kanjiWide = m_kanjiTall = 1;
        m_bold = false;
        m_ankUnderline = m_kanjiUnderline = 0;
        m_kanji = true;
        m_tabs.clear();
        for (int stop = kDefaultTabColumns; stop * kAnkWidth < m_paper.width();
             stop += kDefaultTabColumns)
            m_tabs.push_back(stop * kAnkWidth);
        // ESC @ also clears what the line buffer holds.
        m_paper.clearLine();
    }
    void lineFeed() { m_paper.printLine(m_paper.lineSpacing()); }

    Item glyphItem(char32_t codepoint, bool kanji) {
        const int cellWidth = kanji ? kKanjiWidth : kAnkWidth;
        const int wide = kanji ? m_kanjiWide : m_ankWide;
        const int tall = kanji ? m_kanjiTall : m_ankTall;
        const int underline = kanji ? m_kanjiUnderline : m_ankUnderline;
        const PreviewGlyph g = m_font.glyph(codepoint, cellWidth, kCellHeight);
        Item item(cellWidth * wide, kCellHeight * tall);
        for (int y = 0; y < item.height; ++y)
            for (int x = 0; x < item.width; ++x)
                item.at(x, y) = g.dots[size_t(y / tall) * size_t(cellWidth) + size_t(x / wide)];
        if (m_bold) // emphasis strikes every dot twice, one dot apart
            for (int y = 0; y < item.height; ++y)
                for (int x = item.width - 1; x > 0; --x)
                    item.at(x, y) |= item.at(x - 1, y);
        for (int t = 0; t < underline; ++t)
            for (int x = 0; x < item.width; ++x)
                item.at(x, item.height - 1 - t) = 1;
        return item;
    }
    // ESC * m nL nH d...: one band of column image.
    void columnImage(int mode, int columns, std::string_view data) {
        const bool tall = mode == 32 || mode == 33;
        const int dotsPerColumn = tall ? 24 : 8;
        const int stretchX = (mode == 0 || mode == 32) ? 2 : 1;
        const int stretchY = tall ? 1 : 3;
        Item item(columns * stretchX, dotsPerColumn * stretchY);
        const int bytesPerColumn = dotsPerColumn / 8;
        for (int c = 0; c < columns; ++c)
            for (int j = 0; j < dotsPerColumn; ++j) {
                const auto byte = uint8_t(data[size_t(c * bytesPerColumn + j / 8)]);
                if (!((byte >> (7 - j % 8)) & 1))
                    continue;
                for (int sy = 0; sy < stretchY; ++sy)
                    for (int sx = 0; sx < stretchX; ++sx)
                        item.at(c * stretchX + sx, j * stretchY + sy) = 1;
            }
        m_paper.place(std::move(item));
    }
    // GS v 0 m xL xH yL yH d...: a raster image, printed at once.
    void rasterImage(int mode, int widthBytes, int rows, std::string_view data) {
        const int stretchX = (mode & 1) ? 2 : 1;
        const int stretchY = (mode & 2) ? 2 : 1;
        if (!m_paper.lineEmpty())
            lineFeed();
        Item item(widthBytes * 8 * stretchX, rows * stretchY);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < widthBytes * 8; ++x) {
                const auto byte = uint8_t(data[size_t(y * widthBytes + x / 8)]);
                if (!((byte >> (7 - x % 8)) & 1))
                    continue;
                for (int sy = 0; sy < stretchY; ++sy)
                    for (int sx = 0; sx < stretchX; ++sx)
                        item.at(x * stretchX + sx, y * stretchY + sy) = 1;
            }
        m_paper.place(std::move(item));
        m_paper.printLine(0);
    }
    // What the printer keeps for its own QR codes and barcodes (GS ( k, GS h,
    // GS w, GS H), with the printer's defaults.
    std::string m_qrData;
    int m_qrModule = 3;
    int m_qrLevel = 0; // L
    int m_barHeight = 162;
    int m_barWidth = 3;
    bool m_barDigits = false;

    // A picture of `width` x `height` dots where `dark(x, y)`, on a line of
    // its own, aligned as text is.
    template <typename Dark> void placePicture(int width, int height, Dark dark) {
        if (!m_paper.lineEmpty())
            lineFeed();
        Item item(width, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                item.at(x, y) = dark(x, y) ? 1 : 0;
        m_paper.place(std::move(item));
        m_paper.printLine(0);
    }

    // GS ( k 1 81 0: the QR code of the stored data, as the printer draws it.
    bool drawQrCode() {
        if (m_qrData.empty())
            return false;
        static const QRecLevel levels[] = {QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q, QR_ECLEVEL_H};
        QRcode* code = QRcode_encodeData(int(m_qrData.size()),
                                         reinterpret_cast<const unsigned char*>(m_qrData.data()), 0,
                                         levels[std::clamp(m_qrLevel, 0, 3)]);
        if (!code)
            return false;
        const int modules = code->width;
        const int size = std::clamp(m_qrModule, 1, 16);
        placePicture(modules * size, modules * size, [&](int x, int y) {
            return (code->data[(y / size) * modules + x / size] & 1) != 0;
        });
        QRcode_free(code);
        return true;
    }

    // GS k m n d1..dn (form B): CODE128, EAN13 and CODE39 as the printer
    // draws them; false for what the preview cannot draw.
    bool drawBarcode(int m, std::string_view data) {
        int symbology = 0;
        std::string text;
        if (m == 73) {
            // Code set selection first ("{B"); "{{" is a brace.
            if (data.size() < 2 || data[0] != '{')
                return false;
            symbology = BARCODE_CODE128;
            for (size_t i = 2; i < data.size(); ++i) {
                if (data[i] == '{' && i + 1 < data.size() && data[i + 1] == '{')
                    ++i;
                else if (data[i] == '{')
                    return false; // another code set: not drawn
                text += data[i];
            }
        } else if (m == 67) {
            symbology = BARCODE_EANX;
            text = std::string(data);
        } else if (m == 69) {
            symbology = BARCODE_CODE39;
            text = std::string(data);
        } else {
            return false;
        }
        zint_symbol* symbol = ZBarcode_Create();
        if (!symbol)
            return false;
        symbol->symbology = symbology;
        symbol->scale = float(std::clamp(m_barWidth, 1, 6)) / 2.0f;
        symbol->height = float(std::max(1, m_barHeight)) / float(std::clamp(m_barWidth, 1, 6));
        symbol->show_hrt = m_barDigits ? 1 : 0;
        symbol->whitespace_width = 0;
        symbol->border_width = 0;
        const bool drawn =
            ZBarcode_Encode_and_Buffer(symbol, reinterpret_cast<const unsigned char*>(text.data()),
                                       int(text.size()), 0) < ZINT_ERROR &&
            symbol->bitmap && symbol->bitmap_width > 0 && symbol->bitmap_height > 0;
        if (drawn) {
            const int width = std::min(symbol->bitmap_width, m_paper.width());
            placePicture(width, symbol->bitmap_height, [&](int x, int y) {
                return symbol->bitmap[(size_t(y) * symbol->bitmap_width + x) * 3] < 128;
            });
        }
        ZBarcode_Delete(symbol);
        return drawn;
    }

    // One GS ( k command of the QR code functions (cn 49): model, module
    // size, error correction, store, print. False for any other.
    bool qrCommand(std::string_view command) {
        if (command.size() < 7 || command[2] != 'k' || command[5] != '1')
            return false;
        switch (uint8_t(command[6])) {
        case 65: // model
            return true;
        case 67:
            if (command.size() < 8)
                return false;
            m_qrModule = std::clamp(int(uint8_t(command[7])), 1, 16);
            return true;
        case 69:
            if (command.size() < 8)
                return false;
            m_qrLevel = std::clamp(int(uint8_t(command[7])) - 48, 0, 3);
            return true;
        case 80:
            if (command.size() < 8)
                return false;
            m_qrData = std::string(command.substr(8));
            return true;
        case 81:
            return drawQrCode();
        default:
            return false;
        }
    }

    void horizontalTab() {
        for (int stop : m_tabs)
            if (stop > m_paper.x()) {
                // A stop past the line's end is not reached; the tab is ignored.
                if (stop <= m_paper.width())
                    m_paper.skipTo(stop);
                return;
            }
    }
    void setEscMode(uint8_t n) {
        m_ankWide = (n & 0x20) ? 2 : 1;
        m_ankTall = (n & 0x10) ? 2 : 1;
        m_bold = (n & 0x08) != 0;
        m_ankUnderline = (n & 0x80) ? 1 : 0;
    }
    void setFsMode(uint8_t n) {
        m_kanjiWide = (n & 0x04) ? 2 : 1;
        m_kanjiTall = (n & 0x08) ? 2 : 1;
        m_kanjiUnderline = (n & 0x80) ? 1 : 0;
    }
    static int underlineDots(uint8_t n) {
        return n == 1 || n == '1' ? 1 : n == 2 || n == '2' ? 2 : 0;
    }

    size_t escape(std::string_view rest);
    size_t fileSeparator(std::string_view rest);
    size_t groupSeparator(std::string_view rest);

    PreviewFont& m_font;
    Paper m_paper;
    const std::chrono::steady_clock::time_point m_deadline;
    size_t m_used = 0;
    GbkDecoder m_gbk;
    int m_ankWide = 1, m_ankTall = 1, m_kanjiWide = 1, m_kanjiTall = 1;
    bool m_bold = false;
    int m_ankUnderline = 0, m_kanjiUnderline = 0;
    bool m_kanji = true;
    std::vector<int> m_tabs;
};

// The number of bytes a command takes; 0 when `rest` ends inside it.
size_t Interpreter::escape(std::string_view rest) {
    if (rest.size() < 2)
        return 0;
    const auto op = uint8_t(rest[1]);
    auto need = [&](size_t n) { return rest.size() >= n; };
    switch (op) {
    case '@':
        reset();
        return 2;
    case '2':
        m_paper.setLineSpacing(kDefaultLineSpacing);
        return 2;
    case '3':
        if (!need(3))
            return 0;
        m_paper.setLineSpacing(uint8_t(rest[2]));
        return 3;
    case '!':
        if (!need(3))
            return 0;
        setEscMode(uint8_t(rest[2]));
        return 3;
    case 'a':
        if (!need(3))
            return 0;
        m_paper.setAlignment((uint8_t(rest[2]) & 0x0F) <= 2 ? uint8_t(rest[2]) & 0x0F : 0);
        return 3;
    case 'E':
    case 'G':
        if (!need(3))
            return 0;
        m_bold = (uint8_t(rest[2]) & 1) != 0;
        return 3;
    case '-':
        if (!need(3))
            return 0;
        m_ankUnderline = underlineDots(uint8_t(rest[2]));
        return 3;
    case 'D': {
        m_tabs.clear();
        size_t i = 2;
        int last = 0;
        for (; i < rest.size() && rest[i] != 0; ++i) {
            const int column = uint8_t(rest[i]);
            // Stops must rise; the list ends at the first one that does not.
            if (column > last && m_tabs.size() < 32)
                m_tabs.push_back(column * kAnkWidth * m_ankWide);
            last = std::max(last, column);
        }
        return i < rest.size() ? i + 1 : 0;
    }
    case 'J':
        if (!need(3))
            return 0;
        m_paper.printLine(uint8_t(rest[2]));
        return 3;
    case 'd':
        if (!need(3)) {
            return 0;
        } else {
            const int lines = uint8_t(rest[2]);
            m_paper.printLine(lines > 0 ? m_paper.lineSpacing() : 0);
            for (int i = 1; i < lines; ++i)
                lineFeed();
        }
        return 3;
    case 't':
    case 'R':
        // Code table and character set: GBK text does not depend on them.
        return need(3) ? 3 : 0;
    case 'M':
    case ' ':
    case 'U':
    case 'V':
    case '{':
    case 'c':
        // Font, spacing, direction and paper-sensor choices the picture does
        // not follow; their parameter is never text. (ESC c has two.)
        if (op == 'c')
            return need(4) ? 4 : 0;
        return need(3) ? 3 : 0;
    case 'i':
    case 'm':
        m_paper.markerRow(PreviewMark::Cut, rest.substr(0, 2),
                          U"ESC " + std::u32string(1, op) + U" 切纸");
        return 2;
    case 'p':
        if (!need(5))
            return 0;
        m_paper.markerRow(PreviewMark::DrawerPulse, rest.substr(0, 5),
                          std::u32string(U"钱箱 ESC p ") + ((rest[2] & 1) ? U"5" : U"2"));
        return 5;
    case '*': {
        if (!need(5))
            return 0;
        const int mode = uint8_t(rest[2]);
        const int columns = uint8_t(rest[3]) | uint8_t(rest[4]) << 8;
        if (mode != 0 && mode != 1 && mode != 32 && mode != 33) {
            m_paper.unknown(rest.substr(0, 3));
            return 3;
        }
        const size_t size = 5 + size_t(columns) * ((mode & 32) ? 3 : 1);
        if (!need(size))
            return 0;
        columnImage(mode, columns, rest.substr(5, size - 5));
        return size;
    }
    default:
        m_paper.unknown(rest.substr(0, 2));
        return 2;
    }
}

size_t Interpreter::fileSeparator(std::string_view rest) {
    if (rest.size() < 2)
        return 0;
    switch (uint8_t(rest[1])) {
    case '&':
        m_kanji = true;
        return 2;
    case '.':
        m_kanji = false;
        return 2;
    case '!':
        if (rest.size() < 3)
            return 0;
        setFsMode(uint8_t(rest[2]));
        return 3;
    case '-':
        if (rest.size() < 3)
            return 0;
        m_kanjiUnderline = underlineDots(uint8_t(rest[2]));
        return 3;
    default:
        m_paper.unknown(rest.substr(0, 2));
        return 2;
    }
}

size_t Interpreter::groupSeparator(std::string_view rest) {
    if (rest.size() < 2)
        return 0;
    switch (uint8_t(rest[1])) {
    case '!': {
        if (rest.size() < 3)
            return 0;
        const auto n = uint8_t(rest[2]);
        m_ankWide = m_kanjiWide = std::min(8, (n >> 4) + 1);
        m_ankTall = m_kanjiTall = std::min(8, (n & 0x0F) + 1);
        return 3;
    }
    case 'V': {
        if (rest.size() < 3)
            return 0;
        const auto m = uint8_t(rest[2]);
        const bool withFeed = m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104;
        const size_t size = withFeed ? 4 : 3;
        if (rest.size() < size)
            return 0;
        m_paper.markerRow(PreviewMark::Cut, rest.substr(0, size), U"GS V 切纸");
        return size;
    }
    case 'v':
        if (rest.size() < 8)
            return 0;
        if (rest[2] == '0') {
            const int widthBytes = uint8_t(rest[4]) | uint8_t(rest[5]) << 8;
            const int rows = uint8_t(rest[6]) | uint8_t(rest[7]) << 8;
            const size_t size = 8 + size_t(widthBytes) * size_t(rows);
            if (rest.size() < size)
                return 0;
            rasterImage(uint8_t(rest[3]) & 3, widthBytes, rows, rest.substr(8));
            return size;
        }
        m_paper.unknown(rest.substr(0, 3));
        return 3;
    case 'H':
    case 'h':
    case 'w':
    case 'f':
    case 'B':
    case 'b':
        // Barcode digits, height and width, which the barcodes follow; the
        // barcode font, reverse and smoothing, which the picture does not.
        if (rest.size() < 3)
            return 0;
        if (rest[1] == 'H')
            m_barDigits = (uint8_t(rest[2]) & 3) == 2 || (uint8_t(rest[2]) & 3) == 3 ||
                          rest[2] == '2' || rest[2] == '3';
        else if (rest[1] == 'h')
            m_barHeight = std::max(1, int(uint8_t(rest[2])));
        else if (rest[1] == 'w')
            m_barWidth = std::clamp(int(uint8_t(rest[2])), 1, 6);
        return 3;
    case 'L':
    case 'W':
        // Left margin and print area width (two bytes each).
        return rest.size() < 4 ? 0 : 4;
    case 'k': {
        // A barcode, drawn by the printer: marked once, over its whole length
        // (form A ends with a NUL, form B gives its length).
        if (rest.size() < 3)
            return 0;
        const auto m = uint8_t(rest[2]);
        size_t size = 0;
        if (m <= 6) {
            const size_t end = rest.find('\0', 3);
            if (end == std::string_view::npos)
                return 0;
            size = end + 1;
        } else {
            if (rest.size() < 4)
                return 0;
            size = 4 + size_t(uint8_t(rest[3]));
        }
        if (rest.size() < size)
            return 0;
        if (m <= 6 || !drawBarcode(m, rest.substr(4, size - 4)))
            m_paper.unknown(rest.substr(0, size));
        return size;
    }
    case '(': {
        // GS ( fn pL pH ...: the length is given, so the whole command is skipped.
        if (rest.size() < 5)
            return 0;
        const size_t size = 5 + (uint8_t(rest[3]) | size_t(uint8_t(rest[4])) << 8);
        if (rest.size() < size)
            return 0;
        if (!qrCommand(rest.substr(0, size)))
            m_paper.unknown(rest.substr(0, size));
        return size;
    }
    default:
        m_paper.unknown(rest.substr(0, 2));
        return 2;
    }
}

void Interpreter::run(std::string_view bytes) {
    // The clock is read every few commands: most take well under a
    // microsecond, and reading it costs about as much.
    constexpr unsigned kCommandsPerClockReading = 64;
    const bool timed = m_deadline != std::chrono::steady_clock::time_point::max();
    size_t i = 0;
    for (unsigned n = 0; i < bytes.size() && !m_paper.stopped(); ++n) {
        if (timed && n % kCommandsPerClockReading == 0 &&
            std::chrono::steady_clock::now() >= m_deadline) {
            m_paper.stop(PreviewStop::TimeLimit);
            break;
        }
        const auto b = uint8_t(bytes[i]);
        const std::string_view rest = bytes.substr(i);
        size_t used = 1;
        if (b == 0x1B) {
            used = escape(rest);
        } else if (b == 0x1C) {
            used = fileSeparator(rest);
        } else if (b == 0x1D) {
            used = groupSeparator(rest);
        } else if (b == 0x10 && rest.size() >= 2 && rest[1] == 0x04) {
            // DLE EOT n, the real-time status request: answered, not printed.
            used = rest.size() >= 3 ? 3 : 0;
        } else if (b == 0x10 && rest.size() >= 2 && rest[1] == 0x14) {
            // DLE DC4 fn ...: the real-time commands; fn 1 is the drawer pulse.
            if (rest.size() < 3) {
                used = 0;
            } else if (rest[2] == 0x01) {
                used = rest.size() >= 5 ? 5 : 0;
                if (used)
                    m_paper.markerRow(PreviewMark::DrawerPulse, rest.substr(0, 5),
                                      std::u32string(U"钱箱 DLE DC4 ") +
                                          ((rest[3] & 1) ? U"5" : U"2"));
            } else {
                // fn 2 (power off) and 7, 8 (buffer, error recovery) take two more.
                used = rest.size() >= 5 ? 5 : 0;
                if (used)
                    m_paper.unknown(rest.substr(0, 5));
            }
        } else if (b == 0x0A) {
            lineFeed();
        } else if (b == 0x09) {
            horizontalTab();
        } else if (b == 0x0D) {
            // Carriage return: printers without automatic line feed ignore it.
        } else if (b < 0x20) {
            m_paper.unknown(rest.substr(0, 1));
        } else if (b < 0x80) {
            m_paper.place(glyphItem(b, false));
        } else if (m_kanji && b >= 0x81 && b <= 0xFE && rest.size() >= 2 &&
                   uint8_t(rest[1]) >= 0x40 && uint8_t(rest[1]) != 0x7F &&
                   uint8_t(rest[1]) != 0xFF) {
            const char32_t c = m_gbk.decode(b, uint8_t(rest[1]));
            m_paper.place(glyphItem(c ? c : kNoCharacter, true));
            used = 2;
        } else {
            // A byte of no character: the box shows it was there.
            m_paper.place(glyphItem(kNoCharacter, false));
        }
        if (used == 0) {
            // The data ends inside a command.
            m_paper.unknown(rest);
            used = rest.size();
        }
        i += std::min(used, rest.size());
    }
    m_used = i;
}

} // namespace

bool PreviewPicture::ink(int x, int y) const {
    const size_t at = (size_t(y) * size_t(width) + size_t(x)) * 3;
    return rgb[at] == 0 && rgb[at + 1] == 0 && rgb[at + 2] == 0;
}

bool PreviewPicture::red(int x, int y) const {
    const size_t at = (size_t(y) * size_t(width) + size_t(x)) * 3;
    return rgb[at] > 0 && rgb[at] < 255 && rgb[at + 1] == 0;
}

int previewDotWidth(int paperWidthMm) {
    return paperWidthMm == 80 ? 576 : 384;
}

EscPosPreview renderEscPos(std::string_view bytes, int dotWidth, PreviewFont& font,
                           const PreviewLimits& limits) {
    Interpreter interpreter(dotWidth > 0 ? dotWidth : 384, font, limits);
    interpreter.run(bytes);
    return interpreter.finish();
}

} // namespace marvix
