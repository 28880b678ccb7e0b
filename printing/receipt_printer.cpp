// The ESC/POS encoder: the receipt frame, text, joint, dividing and line
// feed elements, images, copy numbers, and the encoding half of a print job.
#include "printing/receipt_printer.h"

#include "common/text.h"
#include "host/logging.h"
#include "printing/receipt_detail.h"
#include "printing/receipt_image.h"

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
        }
        out += "\n\n\n\x1B\x69";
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
    out += ToNarrow(m_elements[index].content);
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
    for (int32_t k = 0; k < n; ++k)
        out += filler;
    out += ToNarrow(text);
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

bool encodeJobCopies(ReceiptPrinter& printer, int32_t paperWidthMm, int32_t copies,
                     const std::u16string& templateText, std::vector<std::string>& copiesOut) {
    copiesOut.clear();
    try {
        if (copies < 1)
            copies = 1;
        printer.setPaperWidth(paperWidthMm);
        if (!printer.parseTemplate(templateText))
            return false;
        printer.normalizeTableRuns();
        std::string encoded;
        if (printer.paperWidthMm() == 76) {
            printer.encodeReceipt76(encoded);
        } else {
            printer.prepareImages();
            printer.encodeReceipt(encoded);
        }
        if (encoded.empty())
            return false;
        std::vector<std::string> result;
        result.reserve(size_t(copies));
        for (int32_t k = 1; k <= copies; ++k) {
            std::string copy = encoded;
            ReceiptPrinter::substituteCopyNumber(copy, k);
            result.push_back(std::move(copy));
        }
        copiesOut.swap(result);
        return true;
    } catch (...) {
        copiesOut.clear();
        return false;
    }
}

} // namespace marvix
