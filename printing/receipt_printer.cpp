// The ESC/POS encoder: the receipt frame, text, joint, dividing and line
// feed elements, images, copy numbers, and the encoding half of a print job.
#include "printing/receipt_printer.h"

#include "common/logging.h"
#include "common/service_settings.h"
#include "common/text.h"
#include "printing/receipt_detail.h"
#include "printing/receipt_image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace marvix {

using namespace receipt_detail;

namespace {

// The public element encoders write to a std::string; the string gets its
// real size back even when the encoder throws.
template <typename Encode> void withBytes(std::string& out, Encode encode) {
    Bytes bytes(out);
    try {
        encode(bytes);
    } catch (...) {
        bytes.finish();
        throw;
    }
    bytes.finish();
}

} // namespace

ReceiptPrinter::ReceiptPrinter() {
    resetForJob();
    resetStyle();
}

void ReceiptPrinter::resetForJob() {
    m_paperWidthMm = 58;
    m_dotWidth = 384;
    m_asciiCharDots = 12;
    m_wideCharDots = 24;
    m_elements.clear();
    m_hasImages = false;
    m_text.clear();
}

void ReceiptPrinter::setPaperWidth(int32_t mm) {
    m_dotWidth = mm == 80 ? 576 : 384;
    m_paperWidthMm = mm;
}

int32_t ReceiptPrinter::paperWidthMm() const {
    return m_paperWidthMm;
}

void ReceiptPrinter::log(std::u16string_view message) const {
    writeSoftwareLog(message);
    if (m_sink)
        m_sink(message);
}

void ReceiptPrinter::throwTooLarge() {
    throw ReceiptTooLarge{};
}

void ReceiptPrinter::appendTextApart(Bytes& out, std::u16string_view text) const {
    const std::string narrow = ToNarrow(text);
    reserveRoom(out, narrow.size());
    out += narrow;
}

void ReceiptPrinter::emitStyle(std::string& out) const {
    Bytes bytes(out);
    style(bytes);
    bytes.finish();
}

namespace {

void appendAlignment(Bytes& out, uint8_t alignment) {
    const char bytes[3] = {'\x1B', 'a', char(alignment)};
    out.append(bytes, sizeof bytes);
}

// ESC a, then the style bytes.
void appendAlignmentAndStyle(Bytes& out, const StyleState& style) {
    const char bytes[9] = {'\x1B', 'a',    char(style.alignment),
                           '\x1C', '\x21', char(style.fsSize | style.underline),
                           '\x1B', '\x21', char(style.escSize | style.bold | style.underline)};
    out.append(bytes, sizeof bytes);
}

} // namespace

void ReceiptPrinter::encodeText(std::string& out, size_t index) {
    withBytes(out, [&](Bytes& bytes) { text(bytes, index); });
}
void ReceiptPrinter::encodeJoint(std::string& out, size_t index) {
    withBytes(out, [&](Bytes& bytes) { joint(bytes, index); });
}
void ReceiptPrinter::encodeDividing(std::string& out, size_t index) {
    withBytes(out, [&](Bytes& bytes) { dividing(bytes, index); });
}
void ReceiptPrinter::encodeImage(std::string& out, size_t index) {
    withBytes(out, [&](Bytes& bytes) { image(bytes, index); });
}

void ReceiptPrinter::encodeReceipt(std::string& out) {
    encodeWith(out, Variant::Spaces);
}

void ReceiptPrinter::encodeReceipt76(std::string& out) {
    encodeWith(out, Variant::Tabs);
}

void ReceiptPrinter::encodeWith(std::string& target, Variant variant) {
    Bytes out(target);
    try {
        // A receipt takes a little over half as many bytes as its template
        // has units (markers and words out, commands and two-byte text in).
        out.room(std::min(m_maxReceiptBytes, m_text.size() / 8 * 5 + 256));
        out += "\x1B\x40\x1C\x26";
        for (size_t i = 0; i < m_elements.size(); ++i) {
            switch (m_elements[i].kind) {
            case Kind::Text:
                text(out, i);
                break;
            case Kind::Joint:
                joint(out, i);
                break;
            case Kind::Dividing:
                dividing(out, i);
                break;
            case Kind::TdFirst:
                firstCell(out, i, variant);
                break;
            case Kind::Td:
                middleCell(out, i, variant);
                break;
            case Kind::TdEnd:
                lastCell(out, i, variant);
                break;
            case Kind::Img:
                if (variant == Variant::Spaces)
                    image(out, i);
                break;
            case Kind::QrCode:
                qrCode(out, i, variant == Variant::Spaces && m_qrAsImage);
                break;
            case Kind::Barcode:
                barcode(out, i);
                break;
            case Kind::Br:
                out += '\n';
                break;
            case Kind::Tr:
            case Kind::EndTr:
            case Kind::InvalidLabel:
            case Kind::Other:
                break;
            }
            // The encoders check every fill and text before appending it;
            // this catches the few fixed bytes between those checks.
            reserveRoom(out, 0);
        }
        const std::string_view cut = cutCommandBytes(m_cut);
        reserveRoom(out, 3 + cut.size());
        out += "\n\n\n";
        if (!cut.empty())
            out.append(cut.data(), cut.size());
        out.finish();
    } catch (const ReceiptTooLarge&) {
        target.clear();
        resetStyle();
        log(u"  小票超过大小上限（" + toUtf16(std::to_string(m_maxReceiptBytes)) +
            u"字节），不打印");
    } catch (...) {
        target.clear();
        resetStyle();
    }
}

void ReceiptPrinter::text(Bytes& out, size_t index) {
    const std::u16string_view text = content(index);
    if (text.empty())
        return;
    applyAttributes(index);
    appendAlignmentAndStyle(out, m_style);
    appendText(out, text);
    out += '\n';
    resetStyle();
}

void ReceiptPrinter::joint(Bytes& out, size_t index) {
    const std::u16string_view content = this->content(index);
    if (content.size() < 2) {
        log(u"  joint标签没有写明占位符");
        return;
    }
    applyAttributes(index);
    appendAlignmentAndStyle(out, m_style);
    const int32_t m = (m_style.escSize & 32) ? 2 : 1;
    const std::u16string_view text = content.substr(1);
    const int32_t dots = textDots(text, m_asciiCharDots, m_wideCharDots);
    // The filler is the whole first character. A filler that takes two bytes
    // in the printer code page (a Chinese dash, say) is also twice as wide,
    // so fewer of them fill the line; a one-byte filler counts 12 dots.
    const std::string filler = ToNarrow(content.substr(0, 1));
    const int32_t fillerDots = filler.size() > 1 ? m_wideCharDots : m_asciiCharDots;
    const int32_t q = wrap32(int64_t(m_dotWidth) - int64_t(m) * dots) / (fillerDots * m);
    const int32_t n = q / 2;
    // n is small for any text that fits a line, but the dots of an absurdly
    // long text wrap around in 32 bits.
    if (n > 0)
        reserveRoom(out, 2 * size_t(n) * filler.size());
    for (int32_t k = 0; k < n; ++k)
        out += filler;
    appendText(out, text);
    for (int32_t k = 0; k < n; ++k)
        out += filler;
    out += '\n';
    resetStyle();
}

void ReceiptPrinter::dividing(Bytes& out, size_t index) {
    applyAttributes(index);
    appendAlignmentAndStyle(out, m_style);
    std::string filler = "-";
    const std::u16string_view trimmed = trimSpaces(content(index));
    if (!trimmed.empty())
        filler = ToNarrow(trimmed.substr(0, 1));
    int32_t count = m_dotWidth / 12;
    if (count <= 0)
        count = 32;
    if (m_style.escSize & 32)
        count /= 2;
    // A two-byte filler is a double-width character: half as many fill the line.
    if (filler.size() > 1)
        count /= 2;
    if (filler.size() == 1) {
        out.append(size_t(std::max(count, 0)), filler[0]);
    } else {
        for (int32_t k = 0; k < count; ++k)
            out += filler;
    }
    out += '\n';
    resetStyle();
}

namespace {

void replaceAll(std::string& bytes, std::string_view placeholder, const std::string& by) {
    size_t pos = bytes.find(placeholder);
    if (pos == std::string::npos)
        return;
    if (by.size() <= placeholder.size()) {
        // A copy number never takes more bytes than its placeholder, so the
        // bytes move down within the copy itself instead of into a new one.
        char* const data = bytes.data();
        size_t to = pos;
        size_t from = pos;
        while (pos != std::string::npos) {
            std::memmove(data + to, data + from, pos - from);
            to += pos - from;
            std::memcpy(data + to, by.data(), by.size());
            to += by.size();
            from = pos + placeholder.size();
            pos = bytes.find(placeholder, from);
        }
        std::memmove(data + to, data + from, bytes.size() - from);
        bytes.resize(to + bytes.size() - from);
        return;
    }
    std::string result;
    result.reserve(bytes.size());
    size_t from = 0;
    while (pos != std::string::npos) {
        result.append(bytes, from, pos - from);
        result += by;
        from = pos + placeholder.size();
        pos = bytes.find(placeholder, from);
    }
    result.append(bytes, from, std::string::npos);
    bytes.swap(result);
}

} // namespace

void ReceiptPrinter::substituteCopyNumber(std::string& copy, int32_t copyNumber) {
    static constexpr char16_t kNumerals[] = u"一二三四五六七八九十";
    if (copyNumber >= 1 && copyNumber <= 10) {
        const std::string numeral = ToNarrow(std::u16string_view(kNumerals + copyNumber - 1, 1));
        if (!numeral.empty())
            replaceAll(copy, "_LIAN_NUM_", numeral);
    }
    replaceAll(copy, "_lian_num_", std::to_string(copyNumber));
}

bool ReceiptPrinter::prepareImages() {
    if (!m_hasImages)
        return false;
    bool any = false;
    for (size_t i = 0; i < m_elements.size(); ++i) {
        if (m_elements[i].kind != Kind::Img)
            continue;
        any = true;
        const ImageSizeRequest size = readImageSize(text(m_elements[i].attributes));
        if (size.mode == ImageSizeRequest::Mode::None) {
            m_elements[i].kind = Kind::InvalidLabel;
            m_elements[i].tag = {};
            log(u"  img  没有尺寸属性");
            continue;
        }
        ReceiptImage image;
        if (!image.download(std::u16string(content(i)))) {
            m_elements[i].kind = Kind::InvalidLabel;
            m_elements[i].tag = {};
            log(u"  打印图片下载失败");
            continue;
        }
        if (size.mode == ImageSizeRequest::Mode::Percent)
            image.scaleByPercent(size.percent);
        else
            image.scaleToSize(size.side, size.side);
        m_elements[i].content = keep(toUtf16(image.scaledPath));
    }
    return any;
}

void ReceiptPrinter::image(Bytes& out, size_t index) {
    const std::u16string_view path = trimSpaces(content(index));
    if (path.empty())
        return;
    applyAttributes(index);
    appendAlignment(out, m_style.alignment);
    out += "\x1B\x33\x18";
    const size_t rasterStart = out.size();
    Bitmap bitmap;
    try {
        // A file that cannot be read prints as a zero-width image, one band.
        readBmp(toUtf8(path), bitmap);
        // Bands of 1B 2A 21 nL nH, three bytes a column, LF.
        const size_t bands = size_t(bitmap.height) / 24 + 1;
        reserveRoom(out, bands * (6 + 3 * size_t(bitmap.width)) + 3);
        std::string raster;
        appendColumnImage(raster, bitmap);
        out += raster;
    } catch (const std::bad_alloc&) {
        out.truncate(rasterStart);
        log(u"  打开打印图片失败");
        resetStyle();
        return;
    }
    out += "\x1B\x32\n";
    resetStyle();
}

namespace {

// The [Printing] settings of one job, read with one look at service.ini.
struct JobSettings {
    int32_t maxCopies = kDefaultMaxCopies;
    size_t maxReceiptBytes = kDefaultMaxReceiptBytes;
    std::optional<std::string> cut; // the word, told by cutFromSetting
    bool qrAsImage = false;
};

CutCommand cutFromSetting(const std::optional<std::string>& word);

JobSettings jobSettings() {
    static constexpr const char* kKeys[] = {"maxCopies", "maxReceiptBytes", "cut", "qrAsImage"};
    std::optional<std::string> values[std::size(kKeys)];
    serviceSettings("Printing", kKeys, std::size(kKeys), values);
    JobSettings settings;
    // The most copies one job prints, whatever the page asks: a page asking
    // for two billion copies would otherwise print until the paper runs out.
    if (values[0]) {
        if (const std::optional<long long> value = wholeNumber(*values[0]); value && *value > 0)
            settings.maxCopies = int32_t(std::min<long long>(*value, INT32_MAX));
    }
    // A whole positive number of bytes; anything else ("8MB" too, which would
    // otherwise read as 8 bytes and fail every receipt) keeps the default.
    if (values[1]) {
        if (const std::optional<long long> value = wholeNumber(*values[1]); value && *value > 0)
            settings.maxReceiptBytes = size_t(*value);
    }
    settings.cut = std::move(values[2]);
    settings.qrAsImage = values[3] && *values[3] == "true";
    return settings;
}

std::optional<CutCommand> g_cutOverride;
std::mutex g_cutOverrideLock;

bool hasCopyNumber(const std::string& bytes) {
    return bytes.find("_LIAN_NUM_") != std::string::npos ||
           bytes.find("_lian_num_") != std::string::npos;
}

} // namespace

namespace {

// encodeJobCopies with the caller's strings: the encoding is made in
// `encoded` and the numbered copies other than the last in `copy`. Each copy
// goes to write(bytes, last); the last copy is the encoding itself, numbered
// in place, and `write` may take its string (or, when it is `copy`, any copy's).
template <typename Write>
JobCopies encodeCopies(ReceiptPrinter& printer, int32_t paperWidthMm, int32_t copies,
                       const std::u16string& templateText, std::string& encoded, std::string& copy,
                       Write&& write) {
    try {
        const JobSettings settings = jobSettings();
        if (copies < 1)
            copies = 1;
        if (const int32_t most = settings.maxCopies; copies > most) {
            writeSoftwareLogUtf8("copies " + std::to_string(copies) +
                                 " above [Printing] maxCopies, " + std::to_string(most) +
                                 " printed");
            copies = most;
        }
        printer.setPaperWidth(paperWidthMm);
        printer.setMaxReceiptBytes(settings.maxReceiptBytes);
        printer.setCut(cutFromSetting(settings.cut));
        printer.setQrAsImage(settings.qrAsImage);
        if (!printer.parseTemplate(templateText))
            return JobCopies::TemplateError;
        printer.normalizeTableRuns();
        encoded.clear();
        if (printer.paperWidthMm() == 76) {
            printer.encodeReceipt76(encoded);
        } else {
            const bool pictures = printer.prepareImages();
            printer.encodeReceipt(encoded);
            // The pictures are in the encoding now; the cache may lose them.
            // A receipt without pictures added nothing to trim.
            if (pictures)
                trimImageCache();
        }
        if (encoded.empty())
            return JobCopies::TemplateError;
        // Without a copy number every copy is the encoding itself.
        const bool numbered = hasCopyNumber(encoded);
        for (int32_t k = 1; k <= copies; ++k) {
            const bool last = k == copies;
            std::string* bytes = &encoded;
            if (numbered && !last) {
                copy = encoded;
                ReceiptPrinter::substituteCopyNumber(copy, k);
                bytes = &copy;
            } else if (numbered) {
                ReceiptPrinter::substituteCopyNumber(encoded, k);
            }
            if (!write(*bytes, bytes == &copy || last))
                return JobCopies::WriteFailed;
        }
        return JobCopies::Written;
    } catch (...) {
        return JobCopies::TemplateError;
    }
}

} // namespace

JobCopies encodeJobCopies(ReceiptPrinter& printer, int32_t paperWidthMm, int32_t copies,
                          const std::u16string& templateText, const CopyWriter& write) {
    std::string encoded, copy;
    return encodeCopies(printer, paperWidthMm, copies, templateText, encoded, copy,
                        [&](std::string& bytes, bool) { return write(bytes); });
}

bool encodeJobCopies(ReceiptPrinter& printer, int32_t paperWidthMm, int32_t copies,
                     const std::u16string& templateText, std::vector<std::string>& copiesOut) {
    // The strings of the last call take the new encoding and copies, so that
    // a caller that encodes job after job does not allocate them again: the
    // copies change places with them instead of being copied into them.
    std::vector<std::string> result;
    result.swap(copiesOut);
    std::string encoded, copy;
    if (!result.empty())
        encoded.swap(result.back());
    size_t made = 0;
    const JobCopies outcome = encodeCopies(printer, paperWidthMm, copies, templateText, encoded,
                                           copy, [&](std::string& bytes, bool take) {
                                               if (made == result.size())
                                                   result.emplace_back();
                                               if (take)
                                                   result[made].swap(bytes);
                                               else
                                                   result[made] = bytes;
                                               ++made;
                                               return true;
                                           });
    if (outcome != JobCopies::Written)
        return false;
    result.resize(made);
    copiesOut.swap(result);
    return true;
}

namespace {

struct CutWord {
    CutCommand cut;
    const char* word;
    std::string_view bytes;
};

constexpr CutWord kCutWords[] = {
    {CutCommand::EscI, "esc-i", std::string_view("\x1B\x69", 2)},
    {CutCommand::GsVPartial, "gs-v", std::string_view("\x1D\x56\x42\x00", 4)},
    {CutCommand::GsVFull, "gs-v-full", std::string_view("\x1D\x56\x41\x00", 4)},
    {CutCommand::None, "none", std::string_view()},
};

} // namespace

std::optional<CutCommand> cutCommandFromWord(std::string_view word) {
    for (const CutWord& entry : kCutWords)
        if (word == entry.word)
            return entry.cut;
    return std::nullopt;
}

const char* cutCommandWord(CutCommand cut) {
    for (const CutWord& entry : kCutWords)
        if (entry.cut == cut)
            return entry.word;
    return "esc-i";
}

std::string_view cutCommandBytes(CutCommand cut) {
    for (const CutWord& entry : kCutWords)
        if (entry.cut == cut)
            return entry.bytes;
    return kCutWords[0].bytes;
}

void setCutOverride(std::optional<CutCommand> cut) {
    std::lock_guard<std::mutex> lock(g_cutOverrideLock);
    g_cutOverride = cut;
}

namespace {

// The command for the setting's word (the override first): esc-i when unset,
// and for an unknown word with a software-log line.
CutCommand cutFromSetting(const std::optional<std::string>& word) {
    {
        std::lock_guard<std::mutex> lock(g_cutOverrideLock);
        if (g_cutOverride)
            return *g_cutOverride;
    }
    if (!word || word->empty())
        return CutCommand::EscI;
    if (const std::optional<CutCommand> cut = cutCommandFromWord(*word))
        return *cut;
    writeSoftwareLogUtf8("[Printing] cut=" + *word +
                         " is none of esc-i, gs-v, gs-v-full, none: receipts end with ESC i");
    return CutCommand::EscI;
}

} // namespace

} // namespace marvix
