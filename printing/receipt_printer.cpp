// The ESC/POS encoder: the receipt frame, text, joint, dividing and line
// feed elements, images, copy numbers, and the encoding half of a print job.
#include "printing/receipt_printer.h"

#include "common/logging.h"
#include "common/service_settings.h"
#include "common/text.h"
#include "printing/receipt_detail.h"
#include "printing/receipt_image.h"

#include <cstdlib>
#include <new>

namespace marvix {

using namespace receipt_detail;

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

void ReceiptPrinter::reserveRoom(const std::string& out, size_t more) const {
    if (out.size() > m_maxReceiptBytes || more > m_maxReceiptBytes - out.size())
        throw ReceiptTooLarge{};
}

void ReceiptPrinter::appendText(std::string& out, std::u16string_view text) const {
    const std::string narrow = ToNarrow(text);
    reserveRoom(out, narrow.size());
    out += narrow;
}

void ReceiptPrinter::emitStyle(std::string& out) const {
    out += '\x1C';
    out += '\x21';
    out += char(m_style.fsSize | m_style.underline);
    out += '\x1B';
    out += '\x21';
    out += char(m_style.escSize | m_style.bold | m_style.underline);
}

namespace {

void appendAlignment(std::string& out, uint8_t alignment) {
    out += '\x1B';
    out += 'a';
    out += char(alignment);
}

} // namespace

void ReceiptPrinter::encodeReceipt(std::string& out) {
    encodeWith(out, Variant::Spaces);
}

void ReceiptPrinter::encodeReceipt76(std::string& out) {
    encodeWith(out, Variant::Tabs);
}

void ReceiptPrinter::encodeWith(std::string& out, Variant variant) {
    try {
        out += "\x1B\x40\x1C\x26";
        for (size_t i = 0; i < m_elements.size(); ++i) {
            const std::u16string& tag = m_elements[i].tag;
            if (equalsIgnoreCase(tag, u"text"))
                encodeText(out, i);
            else if (equalsIgnoreCase(tag, u"joint"))
                encodeJoint(out, i);
            else if (equalsIgnoreCase(tag, u"dividing"))
                encodeDividing(out, i);
            else if (equalsIgnoreCase(tag, u"tdfirst"))
                firstCell(out, i, variant);
            else if (equalsIgnoreCase(tag, u"td"))
                middleCell(out, i, variant);
            else if (equalsIgnoreCase(tag, u"tdend"))
                lastCell(out, i, variant);
            else if (equalsIgnoreCase(tag, u"img")) {
                if (variant == Variant::Spaces)
                    encodeImage(out, i);
            } else if (equalsIgnoreCase(tag, u"br"))
                out += '\n';
            // The encoders check every fill and text before appending it;
            // this catches the few fixed bytes between those checks.
            reserveRoom(out, 0);
        }
        reserveRoom(out, 5);
        out += "\n\n\n\x1B\x69";
    } catch (const ReceiptTooLarge&) {
        out.clear();
        resetStyle();
        log(u"  小票超过大小上限（" + toUtf16(std::to_string(m_maxReceiptBytes)) +
            u"字节），不打印");
    } catch (...) {
        out.clear();
        resetStyle();
    }
}

void ReceiptPrinter::encodeText(std::string& out, size_t index) {
    if (m_elements.at(index).content.empty())
        return;
    applyAttributes(index);
    appendAlignment(out, m_style.alignment);
    emitStyle(out);
    appendText(out, m_elements[index].content);
    out += '\n';
    resetStyle();
}

void ReceiptPrinter::encodeJoint(std::string& out, size_t index) {
    const std::u16string& content = m_elements.at(index).content;
    if (content.size() < 2) {
        log(u"  joint标签没有写明占位符");
        return;
    }
    applyAttributes(index);
    appendAlignment(out, m_style.alignment);
    emitStyle(out);
    const int32_t m = (m_style.escSize & 32) ? 2 : 1;
    const std::u16string_view text = std::u16string_view(content).substr(1);
    const int32_t dots = textDots(text, m_asciiCharDots, m_wideCharDots);
    // The filler is the whole first character. A filler that takes two bytes
    // in the printer code page (a Chinese dash, say) is also twice as wide,
    // so fewer of them fill the line; a one-byte filler counts 12 dots.
    const std::string filler = ToNarrow(std::u16string_view(content).substr(0, 1));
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

void ReceiptPrinter::encodeDividing(std::string& out, size_t index) {
    applyAttributes(index);
    appendAlignment(out, m_style.alignment);
    emitStyle(out);
    std::string filler = "-";
    const std::u16string_view trimmed = trimSpaces(m_elements[index].content);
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
    for (int32_t k = 0; k < count; ++k)
        out += filler;
    out += '\n';
    resetStyle();
}

namespace {

void replaceAll(std::string& bytes, std::string_view placeholder, const std::string& by) {
    size_t pos = bytes.find(placeholder);
    if (pos == std::string::npos)
        return;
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

void ReceiptPrinter::prepareImages() {
    for (TemplateElement& element : m_elements) {
        if (!equalsIgnoreCase(element.tag, u"img"))
            continue;
        const ImageSizeRequest size = readImageSize(element.attributes);
        if (size.mode == ImageSizeRequest::Mode::None) {
            element.tag = u"invalidLabel";
            log(u"  img  没有尺寸属性");
            continue;
        }
        ReceiptImage image;
        if (!image.download(element.content)) {
            element.tag = u"invalidLabel";
            log(u"  打印图片下载失败");
            continue;
        }
        if (size.mode == ImageSizeRequest::Mode::Percent)
            image.scaleByPercent(size.percent);
        else
            image.scaleToSize(size.side, size.side);
        element.content = toUtf16(image.scaledPath);
    }
}

void ReceiptPrinter::encodeImage(std::string& out, size_t index) {
    const std::u16string_view path = trimSpaces(m_elements.at(index).content);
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
        appendColumnImage(out, bitmap);
    } catch (const std::bad_alloc&) {
        out.resize(rasterStart);
        log(u"  打开打印图片失败");
        resetStyle();
        return;
    }
    out += "\x1B\x32\n";
    resetStyle();
}

namespace {

// A whole positive number of bytes; anything else ("8MB" too, which would
// otherwise read as 8 bytes and fail every receipt) keeps the default.
size_t maxReceiptBytesSetting() {
    const std::string text = serviceSetting("Printing", "maxReceiptBytes");
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    const bool whole =
        end != text.c_str() &&
        text.find_first_not_of(" \t\r", size_t(end - text.c_str())) == std::string::npos;
    return whole && value > 0 ? size_t(value) : kDefaultMaxReceiptBytes;
}

bool hasCopyNumber(const std::string& bytes) {
    return bytes.find("_LIAN_NUM_") != std::string::npos ||
           bytes.find("_lian_num_") != std::string::npos;
}

} // namespace

JobCopies encodeJobCopies(ReceiptPrinter& printer, int32_t paperWidthMm, int32_t copies,
                          const std::u16string& templateText, const CopyWriter& write) {
    try {
        if (copies < 1)
            copies = 1;
        printer.setPaperWidth(paperWidthMm);
        printer.setMaxReceiptBytes(maxReceiptBytesSetting());
        if (!printer.parseTemplate(templateText))
            return JobCopies::TemplateError;
        printer.normalizeTableRuns();
        std::string encoded;
        if (printer.paperWidthMm() == 76) {
            printer.encodeReceipt76(encoded);
        } else {
            printer.prepareImages();
            printer.encodeReceipt(encoded);
        }
        if (encoded.empty())
            return JobCopies::TemplateError;
        // Without a copy number every copy is the encoding itself.
        const bool numbered = hasCopyNumber(encoded);
        std::string copy;
        for (int32_t k = 1; k <= copies; ++k) {
            if (numbered) {
                copy = encoded;
                ReceiptPrinter::substituteCopyNumber(copy, k);
            }
            if (!write(numbered ? copy : encoded))
                return JobCopies::WriteFailed;
        }
        return JobCopies::Written;
    } catch (...) {
        return JobCopies::TemplateError;
    }
}

bool encodeJobCopies(ReceiptPrinter& printer, int32_t paperWidthMm, int32_t copies,
                     const std::u16string& templateText, std::vector<std::string>& copiesOut) {
    copiesOut.clear();
    std::vector<std::string> result;
    const JobCopies outcome =
        encodeJobCopies(printer, paperWidthMm, copies, templateText, [&](const std::string& copy) {
            result.push_back(copy);
            return true;
        });
    if (outcome != JobCopies::Written)
        return false;
    copiesOut.swap(result);
    return true;
}

} // namespace marvix
