// Receipts: the template language, the ESC/POS encoder and the table layout.
//
// A ReceiptPrinter turns one wide-character template into the byte string a
// USB receipt printer understands. It is owned by the print thread (and by
// the receipt tool) and is not thread-safe: one thread per object.
//
// Failures never leave as exceptions from encodeJobCopies; the other
// operations report a bool or an empty output as documented. Template and
// element messages go to the software log with two leading blanks.
//
// Setting (service.ini, section "Printing"): "maxReceiptBytes" (default
// kDefaultMaxReceiptBytes) bounds the encoded bytes of one receipt, so that a
// template cannot make the client take all memory. It is measured before copy
// numbers are filled in, which never makes a copy longer. "maxCopies"
// (default kDefaultMaxCopies) is the most copies one job prints; a job asking
// for more prints that many and says so in the software log. "cut" chooses
// the command that ends every receipt (CutCommand).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marvix {

namespace receipt_detail {
class Bytes;
}

// Far above any real receipt (a long one with a logo takes a few hundred
// kilobytes), far below what would hurt the counter computer.
inline constexpr size_t kDefaultMaxReceiptBytes = 8 * 1024 * 1024;

// A counter prints a receipt, a kitchen copy, a copy for the driver: twenty
// is far above any real need and a short stretch of paper.
inline constexpr int32_t kDefaultMaxCopies = 20;

// The command that ends every receipt, after three line feeds. ESC i is
// what the receipts have always ended with; current printers, which may not
// know it, cut on GS V.
enum class CutCommand {
    EscI,       // "esc-i": ESC i, the default
    GsVPartial, // "gs-v": GS V 66 0, feed to the cutter and cut partially
    GsVFull,    // "gs-v-full": GS V 65 0, feed to the cutter and cut through
    None,       // "none": no cut (printers with a tear bar)
};

// The setting's word for each command, and back; nullopt for any other word.
std::optional<CutCommand> cutCommandFromWord(std::string_view word);
const char* cutCommandWord(CutCommand cut);
// The command's bytes.
std::string_view cutCommandBytes(CutCommand cut);
// A print job's cut is service.ini [Printing] cut: esc-i when unset, and for
// an unknown word (with a software-log line). A tool's --cut replaces it for
// its process.
void setCutOverride(std::optional<CutCommand> cut);

// One block of the template: its tag ("text", "joint", "td", "tdfirst", ...
// in any letter case), the attribute words and the content between the
// opening tag and the closing marker. For "img" the content is the image
// address until prepareImages replaces it with the prepared bitmap's path.
// This is the form the printer hands out and takes in; it keeps its
// elements in a compact form of its own (see ReceiptPrinter::Element).
struct TemplateElement {
    std::u16string tag;
    std::u16string attributes;
    std::u16string content;
};

// The style that the attribute words of one element set. Every element that
// applies its attributes restores the defaults afterwards.
struct StyleState {
    uint8_t alignment = '0'; // ASCII digit sent with ESC a: '0' left, '1' centre, '2' right
    uint8_t bold = 0;        // 0 or 8
    uint8_t underline = 0;   // 0 or 128
    uint8_t escSize = 0;     // ESC ! size bits: 0, 16, 32, 48
    uint8_t fsSize = 0;      // FS ! size bits: 0, 4, 8, 12
    int32_t columnPercent = 30;
};

// One printed line of a wrapped first table cell.
struct LineSegment {
    int32_t charCount = 0;
    int32_t widthDots = 0;
};

// What the cells of one table row share while the row is being encoded.
struct RowLayout {
    std::u16string_view carryText;     // first cell's text still to print under the row
    std::vector<LineSegment> segments; // the lines that describe carryText
    uint8_t savedFsStyle = 0;
    uint8_t savedEscStyle = 0;
    int32_t acceptedPercent = 0;
    int32_t firstColumnDots = 0;
    uint8_t firstColumnAlignment = '0';
};

class ReceiptPrinter {
public:
    ReceiptPrinter(); // resetForJob() and the StyleState defaults

    // 58 mm, dotWidth 384, 12/24 dots, element sequences emptied.
    void resetForJob();
    // dotWidth 384 for 58 or 76, 576 for 80, else 384; paperWidthMm = mm.
    void setPaperWidth(int32_t mm);
    int32_t paperWidthMm() const;
    int32_t dotWidth() const { return m_dotWidth; }

    // Appends the elements of the template. False after the first error,
    // which has been logged; the elements read so far stay.
    bool parseTemplate(const std::u16string& templateText);
    // Rewrites runs of "td" into tdfirst, td ..., tdend; a lone td becomes text.
    void normalizeTableRuns();
    // Downloads, scales and dithers every img element (standard variant only).
    // True when the template held an img element, so prepareImages may have
    // added to the image cache.
    bool prepareImages();

    // Append a whole receipt to `out`; on any exception `out` is emptied.
    // A receipt that would make `out` longer than maxReceiptBytes() is
    // stopped before the excess is allocated, logged and emptied too.
    void encodeReceipt(std::string& out);
    void encodeReceipt76(std::string& out);
    // The limit of the encoders (kDefaultMaxReceiptBytes until set);
    // encodeJobCopies sets it from the setting.
    void setMaxReceiptBytes(size_t bytes) { m_maxReceiptBytes = bytes; }
    size_t maxReceiptBytes() const { return m_maxReceiptBytes; }
    // The command that ends each receipt (CutCommand::EscI until set);
    // encodeJobCopies sets it from the setting (setCutOverride).
    void setCut(CutCommand cut) { m_cut = cut; }
    // QR codes as pictures (service.ini [Printing] qrAsImage=true), for
    // printers without GS ( k; 76 mm paper, which prints no pictures, keeps
    // them native. encodeJobCopies sets it from the setting.
    void setQrAsImage(bool picture) { m_qrAsImage = picture; }

    // Replaces "_LIAN_NUM_" by the Chinese numeral of copyNumber (1..10 only)
    // and "_lian_num_" by its decimal digits, in one copy's bytes.
    static void substituteCopyNumber(std::string& copy, int32_t copyNumber);

    // The element sequences, as copies (for tools and tests).
    std::vector<TemplateElement> elements() const;
    size_t elementCount() const { return m_elements.size(); }
    void appendElement(const TemplateElement& element);

    // Style state.
    const StyleState& style() const { return m_style; }
    void applyAttributes(size_t index) { applyWords(m_elements.at(index).words); }
    void resetStyle() { m_style = StyleState{}; }
    static bool isKnownTag(std::u16string_view word);
    // FS ! (fsSize | underline), ESC ! (escSize | bold | underline).
    void emitStyle(std::string& out) const;

    // Element encoders: each appends the bytes of element `index` to `out`.
    // Called outside encodeReceipt, they throw ReceiptTooLarge where the
    // receipt would exceed its limit.
    void encodeText(std::string& out, size_t index);
    void encodeJoint(std::string& out, size_t index);
    void encodeDividing(std::string& out, size_t index);
    void encodeImage(std::string& out, size_t index);
    // Table cells: spaces form (standard variant) and tab form (76 mm).
    void encodeFirstCell(std::string& out, size_t index);
    void encodeCell(std::string& out, size_t index);
    void encodeLastCell(std::string& out, size_t index);
    void encodeFirstCellTab(std::string& out, size_t index);
    void encodeCellTab(std::string& out, size_t index);
    void encodeLastCellTab(std::string& out, size_t index);

    // Fill primitives of the table layout, using the current StyleState.
    void padWithSpaces(std::string& out, int32_t dots) const;
    void tabTo(std::string& out, int32_t pos) const;

    const RowLayout& rowLayout() const { return m_row; }

    // Receives every message this object writes to the software log, as it
    // is logged (two leading blanks included where they belong). The receipt
    // tool uses it to echo errors on standard error.
    void setMessageSink(std::function<void(std::u16string_view)> sink) { m_sink = std::move(sink); }

private:
    // The element kinds, told once when the template is read. The tags the
    // program assigns (text, tdfirst, tdend, invalidLabel) have kinds of
    // their own; the others keep their text as written.
    enum class Kind : uint8_t {
        Text,
        Joint,
        Dividing,
        Td,
        TdFirst,
        TdEnd,
        Img,
        Br,
        Tr,
        EndTr,
        InvalidLabel,
        QrCode,  // "qrcode": drawn by the printer (GS ( k), this client's own word
        Barcode, // "barcode": drawn by the printer (GS k), this client's own word
        Other
    };
    // A piece of m_text. Offsets, not pointers, since m_text grows.
    struct Span {
        size_t offset = 0;
        size_t size = 0;
    };
    // What the attribute words of one element set, read once: applying it
    // is the same as applying the words in order, since a later word only
    // overwrites what an earlier one set in the same field.
    struct StyleWords {
        enum : uint8_t { kAlignment = 1, kBold = 2, kUnderline = 4, kSize = 8, kPercent = 16 };
        uint8_t set = 0;
        uint8_t alignment = '0';
        uint8_t escSize = 0;
        uint8_t fsSize = 0;
        int32_t columnPercent = 30;
    };
    struct Element {
        Kind kind = Kind::Text;
        Span tag; // the tag as written, for the kinds that keep it
        Span attributes;
        Span content;
        StyleWords words;
    };

    // The encoders proper write to a Bytes (printing/receipt_detail.h); the
    // public ones above wrap them.
    using Bytes = receipt_detail::Bytes;
    // What a block's quoted text says: the kind, the size of the tag word
    // (0 for text), where the attribute words start, and what they set.
    struct QuotedText {
        std::u16string_view text;
        Kind kind = Kind::Text;
        size_t tagSize = 0;
        size_t attributesAt = 0;
        StyleWords words;
    };
    static QuotedText readQuoted(std::u16string_view quoted);

    enum class Variant { Spaces, Tabs };
    void encodeWith(std::string& out, Variant variant);
    void text(Bytes& out, size_t index);
    void joint(Bytes& out, size_t index);
    void dividing(Bytes& out, size_t index);
    void image(Bytes& out, size_t index);
    // `picture`: as a 24-dot column image (qrAsImage) instead of GS ( k.
    void qrCode(Bytes& out, size_t index, bool picture);
    void barcode(Bytes& out, size_t index);
    // Whether a qrcode's or barcode's content can be drawn (at most 2,000
    // bytes of UTF-8; the symbology's characters and lengths); logs why not.
    bool codeContentFits(Kind kind, std::u16string_view attributes,
                         std::u16string_view content) const;
    void firstCell(Bytes& out, size_t index, Variant variant);
    void middleCell(Bytes& out, size_t index, Variant variant);
    void lastCell(Bytes& out, size_t index, Variant variant);
    void style(Bytes& out) const;
    void pad(Bytes& out, int32_t dots) const;
    void tab(Bytes& out, int32_t pos) const;
    void log(std::u16string_view message) const;
    // Throws ReceiptTooLarge when `more` bytes would take `out` past the limit
    // (printing/receipt_detail.h: it is checked before every fill and text).
    void reserveRoom(const Bytes& out, size_t more) const;
    [[noreturn]] static void throwTooLarge();
    // Appends `text` in the printer code page, within the limit
    // (printing/receipt_detail.h); appendTextApart converts a text that
    // may cross the limit, or that needs iconv, apart first.
    void appendText(Bytes& out, std::u16string_view text) const;
    void appendTextApart(Bytes& out, std::u16string_view text) const;

    std::u16string_view text(Span span) const { return {m_text.data() + span.offset, span.size}; }
    std::u16string_view content(size_t index) const { return text(m_elements.at(index).content); }
    Span keep(std::u16string_view piece);
    static Kind kindOf(std::u16string_view tag);
    static StyleWords readStyleWords(std::u16string_view attributes);
    void applyWords(const StyleWords& words) {
        if (words.set == 0)
            return;
        if (words.set & StyleWords::kAlignment)
            m_style.alignment = words.alignment;
        if (words.set & StyleWords::kBold)
            m_style.bold = 8;
        if (words.set & StyleWords::kUnderline)
            m_style.underline = 128;
        if (words.set & StyleWords::kSize) {
            m_style.escSize = words.escSize;
            m_style.fsSize = words.fsSize;
        }
        if (words.set & StyleWords::kPercent)
            m_style.columnPercent = words.columnPercent;
    }

    // The template text and every text appended since (element parts,
    // prepared image paths); the elements point into it.
    std::u16string m_text;
    std::vector<Element> m_elements;
    bool m_hasImages = false;            // an element of kind Img was added since resetForJob
    std::vector<LineSegment> m_segments; // scratch of the first cell
    StyleState m_style;
    RowLayout m_row;
    int32_t m_paperWidthMm = 58;
    int32_t m_dotWidth = 384;
    int32_t m_asciiCharDots = 12;
    int32_t m_wideCharDots = 24;
    size_t m_maxReceiptBytes = kDefaultMaxReceiptBytes;
    CutCommand m_cut = CutCommand::EscI;
    bool m_qrAsImage = false;
    std::function<void(std::u16string_view)> m_sink;
};

// Thrown by the encoders when a receipt would exceed its limit; encodeReceipt
// turns it into an empty output.
struct ReceiptTooLarge {};

// Takes the bytes of one copy, in order; false when they could not be written.
using CopyWriter = std::function<bool(const std::string& copy)>;

enum class JobCopies {
    Written,       // every copy went to the writer and was taken
    TemplateError, // result code 3: bad template, receipt above the limit, or a throw
    WriteFailed,   // the writer refused a copy; the later ones were not made
};

// Steps 5 to 11 of a print job without the device: copies below 1 become 1,
// copies above "maxCopies" become that many (with a software-log line),
// setPaperWidth, the limit from "maxReceiptBytes", parseTemplate,
// normalizeTableRuns, then encodeReceipt76 for 76 mm or prepareImages +
// encodeReceipt otherwise; an empty encoding (a receipt above the limit, say)
// is a template error, and nothing reaches `write`. After prepareImages
// and encodeReceipt the image cache is trimmed (trimImageCache). Then, for k = 1..copies,
// a fresh copy of the encoding after substituteCopyNumber(copy, k) is made and
// handed to `write` before the next one is made, so a job of many copies
// holds at most two receipts in memory. Anything thrown is a template error.
// The caller has already run resetForJob.
JobCopies encodeJobCopies(ReceiptPrinter& printer, int32_t paperWidthMm, int32_t copies,
                          const std::u16string& templateText, const CopyWriter& write);

// The same with every copy kept in memory, for tests and benchmarks. False
// for a template error; `copiesOut` then stays empty.
bool encodeJobCopies(ReceiptPrinter& printer, int32_t paperWidthMm, int32_t copies,
                     const std::u16string& templateText, std::vector<std::string>& copiesOut);

} // namespace marvix
