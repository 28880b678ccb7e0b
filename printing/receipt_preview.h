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
// A picture is bounded: bytes can feed paper far faster than they can hold
// anything (a few bytes of ESC d feed metres), so the drawing stops at a
// number of dot rows (PreviewLimits, service.ini [Printing] previewMaxRows),
// or at a deadline when the caller gives one, with a red row saying so.
//
// A PreviewFont may be shared by threads (its glyphs are made under a lock);
// everything else belongs to the calling thread. Nothing here throws.
#pragma once

#include <chrono>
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
    // Stop: the picture ends here, before the bytes do (EscPosPreview::stop).
    enum Kind { Cut, DrawerPulse, Unknown, Stop };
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

// Why a picture ends before its bytes do.
enum class PreviewStop {
    None,      // every byte was drawn
    RowLimit,  // the paper went past PreviewLimits::maxRows
    TimeLimit, // PreviewLimits::deadline passed
};

struct EscPosPreview {
    PreviewPicture picture;
    std::vector<PreviewMark> marks;
    std::vector<PreviewLine> lines;
    PreviewStop stop = PreviewStop::None;
    size_t bytesDrawn = 0; // the bytes interpreted; all of them unless it stopped
};

// The printer's line spacing after ESC @ or ESC 2, in dots.
inline constexpr int kDefaultLineSpacing = 30;

// 20,000 dot rows are 2.5 metres of paper at 203 dots per inch: far more
// than any receipt, and a picture of 23 MB at 58 mm, 35 MB at 80 mm.
inline constexpr int kDefaultPreviewMaxRows = 20000;
// The most the setting may ask for: libpng writes no picture taller than a
// million rows, and the stop row comes below the bound.
inline constexpr int kLargestPreviewMaxRows = 900000;

struct PreviewLimits {
    // Dot rows of receipt drawn at most. When the paper would move past
    // them, what fits is drawn, then a red row of kPreviewMarkRows (a
    // PreviewMark::Stop) and nothing more: the picture is at most maxRows +
    // kPreviewMarkRows rows tall.
    int maxRows = kDefaultPreviewMaxRows;
    // When it passes, the line being built is drawn and the picture stops
    // the same way. The clock is read every few commands, so one command
    // (an image, say) may run past it.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The height of the red rows for the cut, the drawer pulse and the stop.
inline constexpr int kPreviewMarkRows = 24;

// Interprets `bytes` on paper `dotWidth` dots wide (384 for 58 and 76 mm,
// 576 for 80 mm).
EscPosPreview renderEscPos(std::string_view bytes, int dotWidth, PreviewFont& font,
                           const PreviewLimits& limits = {});

// The dot width of a paper width as the client prints it: 576 for 80, else 384.
int previewDotWidth(int paperWidthMm);

// Writes the picture as a PNG file, mode 0600 (it shows an order). False
// with `error` set when it cannot.
// The file is written under a name of its own beside `path` and renamed to
// `path` only when complete, so `path` never holds an empty or partial
// picture, and a file already there stays as it was when writing fails.
// (A `path` that exists and is not a regular file, /dev/stdout say, is
// written directly.)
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

// service.ini [Printing] previewMaxRows: the row bound of every picture
// (PreviewLimits::maxRows); a whole number from 1 to kLargestPreviewMaxRows,
// else kDefaultPreviewMaxRows.
int previewMaxRowsSetting();

// How long the print thread may draw one job's picture: long enough for a
// picture at the row bound, short enough that the next receipt hardly waits.
inline constexpr std::chrono::milliseconds kJobPreviewTimeLimit{2000};

// A line for the log or the terminal when `preview` stopped before its
// `totalBytes` did ("the picture stops at 20000 dot rows ..."); empty when
// it did not.
std::string previewStopMessage(const EscPosPreview& preview, size_t totalBytes,
                               const PreviewLimits& limits);

// Renders `bytes` within previewMaxRowsSetting() and kJobPreviewTimeLimit
// and saves them in `folder` (made when missing, mode 0700) under previewFileName. A
// failure, or a picture that stopped short, is written to the software log;
// the job is not affected. The print thread calls it once the job's bytes
// are written and its result posted.
void saveJobPreview(const std::string& folder, const std::u16string& orderNo, int dotWidth,
                    const std::string& bytes);

} // namespace marvix
