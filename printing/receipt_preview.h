// Pictures of receipts, made from the exact bytes a printer receives: an
// interpreter of the ESC/POS commands the encoder sends (initialise, code
// page, alignment, the two print-mode commands, bold, underline, line feeds
// and line spacing, tab stops, 24-dot column images, cut, drawer pulse) and a
// few common others (GS !, ESC E, ESC -, ESC J, ESC d, GS V, GS v 0), drawn on
// a strip of paper 384 or 576 dots wide, one pixel per printer dot.
//
// Text is drawn in a CJK font of the system (found through fontconfig,
// rendered by FreeType without smoothing, as a printer's dots) at the
// printer's cells: 12 x 24 dots for a one-byte character, 24 x 24 for a
// two-byte (GBK) one, doubled in width and height by the print modes. Images
// are copied dot for dot. What the printer does that is not ink is drawn in
// red: the cut (a dashed line), the drawer pulse (a labelled bar), and every
// command the interpreter does not know (a red box with its bytes), which is
// never skipped silently.
//
// A PreviewFont may be shared by threads (its glyphs are made under a lock);
// everything else belongs to the calling thread. Nothing here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace marvix {

// One glyph in its cell: width x height dots, row by row, 1 for ink.
struct PreviewGlyph {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> dots;
    bool missing = false; // the font has no such character: a hollow box is drawn
};

class PreviewFont {
public:
    // The system's font for Chinese text: fontconfig's best match for
    // "monospace" in the zh-cn language, made once per process. Without any
    // such font every character is drawn as a hollow box, which the picture
    // shows plainly.
    static std::shared_ptr<PreviewFont> system();
    // A font file (TrueType, OpenType, a collection's first face).
    static std::shared_ptr<PreviewFont> fromFile(const std::string& path);
    ~PreviewFont();

    bool usable() const { return m_face != nullptr; }
    // The family and the file of the font, for the tools.
    const std::string& description() const { return m_description; }
    // `codepoint` drawn into a cell of width x height dots (12 x 24 or
    // 24 x 24), centred on its advance, on the font's baseline.
    PreviewGlyph glyph(char32_t codepoint, int width, int height);

private:
    PreviewFont() = default;
    static std::shared_ptr<PreviewFont> load(const std::string& path, int index);
    std::mutex m_lock;
    void* m_library = nullptr; // FT_Library
    void* m_face = nullptr;    // FT_Face
    std::string m_description;
};

// A picture, RGB, one pixel per printer dot; white is paper.
struct PreviewPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb; // width x height x 3

    // Whether the dot at (x, y) is black ink (not paper, not a red marker).
    bool ink(int x, int y) const;
    bool red(int x, int y) const;
};

// What the interpreter met, besides the picture, in the order it met it.
struct PreviewMark {
    enum Kind { Cut, DrawerPulse, Unknown };
    Kind kind;
    int y = 0;         // the top of the marker on the picture
    int x = 0;         // the left edge (an unknown command sits in its line)
    std::string bytes; // the command's bytes
};

// One printed line: where it went and how far the paper moved for it.
struct PreviewLine {
    int top = 0;     // first dot row of the line
    int height = 0;  // its tallest character or image band
    int advance = 0; // how far the paper moved (the line spacing, or the height when larger)
    int left = 0;    // where the alignment put its first dot
    int width = 0;   // its width in dots, spaces and tab gaps included
};

struct EscPosPreview {
    PreviewPicture picture;
    std::vector<PreviewMark> marks;
    std::vector<PreviewLine> lines;
};

// The printer's line spacing after ESC @ or ESC 2, in dots.
inline constexpr int kDefaultLineSpacing = 30;

// Interprets `bytes` on paper `dotWidth` dots wide (384 for 58 and 76 mm,
// 576 for 80 mm).
EscPosPreview renderEscPos(std::string_view bytes, int dotWidth, PreviewFont& font);

// The dot width of a paper width as the client prints it: 576 for 80, else 384.
int previewDotWidth(int paperWidthMm);

// Writes the picture as a PNG file, mode 0600 (it shows an order). False
// with `error` set when it cannot.
bool writePreviewPng(const PreviewPicture& picture, const std::string& path, std::string& error);

// service.ini [Printing] previewFolder: where the client keeps a picture of
// every job it printed; relative to the client's folder; empty (the
// default) keeps none.
std::string previewFolderSetting();

// The file name of a job's picture: local time to the millisecond and the
// order number, "20250314-093015-123_A1001.png". The order number comes from
// the page, so only letters, digits, '-' and '_' of it are kept (others
// become '_'), at most 64 of them: it can never leave the folder.
std::string previewFileName(const std::u16string& orderNo);

// Renders `bytes` and saves them in `folder` (made when missing, mode 0700) under
// previewFileName. A failure is written to the software log; the job is not
// affected.
void saveJobPreview(const std::string& folder, const std::u16string& orderNo, int dotWidth,
                    const std::string& bytes);

} // namespace marvix
