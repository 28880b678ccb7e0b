// QR codes and barcodes in receipts: the words "qrcode" and "barcode" of
// this client, drawn by the printer itself from a few bytes (GS ( k, GS k).
//
//   <!--table "qrcode middle s6 eM">https://shop.example/o/1</table-->
//   <!--table "barcode middle h80 w2 hri">6901234567892</table-->
//
// A client without these words prints the content as text (the first word
// of an unknown tag is a text's attribute word that sets nothing).
#include "printing/receipt_detail.h"
#include "printing/receipt_printer.h"

#include "common/text.h"
#include "printing/receipt_image.h"

#include <qrencode.h>

#include <algorithm>

namespace marvix {

using namespace receipt_detail;

namespace {

// The most content bytes of one QR code (a payment link is a few dozen).
constexpr size_t kMaxQrBytes = 2000;

// Picks both the content rules in barcodeData and the GS k type byte in barcode(), so a new value
// needs a branch in each.
enum class Symbology { Code128, Ean13, Code39 };

// Starting values for words a tag leaves out. alignment and level are kept as ASCII digits:
// alignment goes to the printer as it stands, while level minus '0' also indexes the table of
// qrencode levels.
struct CodeWords {
    uint8_t alignment = '0';
    int moduleSize = 6;  // QR: s1..s16
    uint8_t level = '1'; // QR: '0' L, '1' M, '2' Q, '3' H
    Symbology symbology = Symbology::Code128;
    int height = 80; // barcode: h1..h255 dots
    int width = 2;   // barcode: w2..w6
    bool hri = false;
};

std::string lowered(std::u16string_view word) {
    std::string out;
    // A unit outside ASCII becomes '?', which occurs in no known word, so such a word is ignored
    // rather than cut down to something that could match.
    for (char16_t c : word)
        out += c < 0x80 ? char(c >= u'A' && c <= u'Z' ? c + 32 : c) : '?';
    return out;
}

// "s6" -> 6 when it is `letter` and a whole number in [low, high]; else 0.
int numberAfter(const std::string& word, char letter, int low, int high) {
    // At most three digits after the letter, so value stays below 1000 and cannot overflow.
    if (word.size() < 2 || word.size() > 4 || word[0] != letter)
        return 0;
    int value = 0;
    for (size_t i = 1; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9')
            return 0;
        value = value * 10 + (word[i] - '0');
    }
    // Zero means "not this word", which works only while each caller's low bound is at least 1.
    // "s16" gives 16; "s17" and "s6x" give 0.
    return value >= low && value <= high ? value : 0;
}

// Splits at U+0020 and lets a later word overwrite an earlier one: "s4 s8" leaves 8. Two spaces in
// a row give an empty word, which matches nothing, and an unknown or out-of-range word leaves the
// defaults alone.
CodeWords readCodeWords(std::u16string_view attributes) {
    CodeWords words;
    size_t start = 0;
    while (start < attributes.size()) {
        size_t end = attributes.find(u' ', start);
        if (end == std::u16string_view::npos)
            end = attributes.size();
        const std::string word = lowered(attributes.substr(start, end - start));
        start = end + 1;
        if (word == "left")
            words.alignment = '0';
        else if (word == "middle")
            words.alignment = '1';
        else if (word == "right")
            words.alignment = '2';
        else if (word == "el" || word == "em" || word == "eq" || word == "eh")
            words.level = word[1] == 'l' ? '0' : word[1] == 'm' ? '1' : word[1] == 'q' ? '2' : '3';
        else if (word == "ean13")
            words.symbology = Symbology::Ean13;
        else if (word == "code39")
            words.symbology = Symbology::Code39;
        else if (word == "code128")
            words.symbology = Symbology::Code128;
        else if (word == "hri")
            words.hri = true;
        else if (const int size = numberAfter(word, 's', 1, 16))
            words.moduleSize = size;
        else if (const int height = numberAfter(word, 'h', 1, 255))
            words.height = height;
        else if (const int width = numberAfter(word, 'w', 2, 6))
            words.width = width;
    }
    return words;
}

// The bytes a barcode carries for `content`, or why they cannot be.
bool barcodeData(Symbology symbology, std::u16string_view content, std::string& data,
                 std::u16string& why) {
    data.clear();
    // Control characters are refused here, so content cannot slip printer commands into the
    // barcode's data.
    for (char16_t c : content) {
        if (c < 0x20 || c > 0x7E) {
            why = u"条码只能含ASCII可见字符";
            return false;
        }
        data += char(c);
    }
    switch (symbology) {
    case Symbology::Ean13:
        // Only the count and the digits are looked at; the thirteenth digit is not compared with a
        // computed check digit.
        if ((data.size() != 12 && data.size() != 13) ||
            !std::all_of(data.begin(), data.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            why = u"EAN13条码须是12或13位数字";
            return false;
        }
        return true;
    case Symbology::Code39:
        if (data.empty() || data.size() > 255 || !std::all_of(data.begin(), data.end(), [](char c) {
                return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view(" $%+-./").find(c) != std::string_view::npos;
            })) {
            why = u"CODE39条码只能含大写字母、数字和 $%+-./ 空格";
            return false;
        }
        return true;
    case Symbology::Code128: {
        // Code set B; a brace is written twice.
        std::string set = "{B";
        for (char c : data) {
            // The brace introduces code-set commands in this data, hence the doubling: "A{1"
            // becomes "{BA{{1", six bytes.
            set += c;
            if (c == '{')
                set += c;
        }
        // The limit applies to the encoded form, because its length must fit the one byte sent
        // after GS k. The prefix takes two, leaving 253 characters, fewer when there are braces.
        if (data.empty() || set.size() > 255) {
            why = u"CODE128条码须有1到253个字符";
            return false;
        }
        data = set;
        return true;
    }
    }
    return false;
}

} // namespace

// Runs the same conversion as barcode() and throws the bytes away, so both agree on what is
// printable. The reason is logged here; barcode() itself returns without a word.
bool ReceiptPrinter::codeContentFits(Kind kind, std::u16string_view attributes,
                                     std::u16string_view content) const {
    if (kind == Kind::QrCode) {
        // UTF-8 bytes count, not characters: 666 Chinese characters of three bytes each make 1998
        // and fit, 667 make 2001 and do not.
        if (toUtf8(content).size() > kMaxQrBytes) {
            log(u"  二维码内容超过2000字节");
            return false;
        }
        return true;
    }
    std::string data;
    std::u16string why;
    if (!barcodeData(readCodeWords(attributes).symbology, content, data, why)) {
        log(u"  " + why);
        return false;
    }
    return true;
}

// With picture set, the code is computed here and sent as a column image; otherwise, or when
// encoding fails, the printer gets the data and draws it.
void ReceiptPrinter::qrCode(Bytes& out, size_t index, bool picture) {
    const CodeWords words = readCodeWords(text(m_elements[index].attributes));
    const std::string data = toUtf8(content(index));
    if (data.empty() || data.size() > kMaxQrBytes)
        return;
    if (picture) {
        static const QRecLevel levels[] = {QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q, QR_ECLEVEL_H};
        QRcode* code =
            QRcode_encodeData(int(data.size()), reinterpret_cast<const unsigned char*>(data.data()),
                              0, levels[words.level - '0']);
        if (code) {
            // The module size the printer would use, smaller when the code
            // would not fit the paper.
            const int modules = code->width;
            // With 384 dots and 37 modules at most 10 dots fit each module, so s16 shrinks to 10
            // and s6 stays 6.
            const int size = std::max(1, std::min(words.moduleSize, dotWidth() / modules));
            Bitmap bitmap;
            bitmap.width = bitmap.height = modules * size;
            bitmap.pixels.assign(size_t(bitmap.width) * size_t(bitmap.height) * 4, 255);
            for (int y = 0; y < bitmap.height; ++y)
                for (int x = 0; x < bitmap.width; ++x)
                    if (code->data[(y / size) * modules + x / size] & 1)
                        std::fill_n(bitmap.row(y) + size_t(x) * 4, 3, uint8_t(0));
            // Freed before reserveRoom, whose over-limit path goes to throwTooLarge, so that exit
            // cannot leak the code.
            QRcode_free(code);
            // Must match the band count in appendColumnImage. A 222-dot code takes 10 bands, each
            // of five header bytes, three bytes per column and a newline.
            const size_t bands = size_t(bitmap.height) / 24 + 1;
            reserveRoom(out, bands * (6 + 3 * size_t(bitmap.width)) + 10);
            std::string raster = "\x1B\x61";
            raster += char(words.alignment);
            // Line spacing of 24 dots, the height of one band, so that bands join without gaps;
            // ESC 2 below restores the default.
            raster += "\x1B\x33\x18";
            appendColumnImage(raster, bitmap);
            raster += "\x1B\x32\n";
            out += raster;
            resetStyle();
            return;
        }
        log(u"  二维码图片生成失败，改由打印机绘制");
    }
    // The length sent covers the three bytes 31 50 30 before the data as well.
    const size_t stored = data.size() + 3;
    reserveRoom(out, data.size() + 40);
    std::string bytes = "\x1B\x61";
    bytes += char(words.alignment);
    // The explicit lengths keep the NUL bytes, at which a plain literal would end.
    bytes += std::string("\x1D\x28\x6B\x04\x00\x31\x41\x32\x00", 9); // model 2
    bytes += std::string("\x1D\x28\x6B\x03\x00\x31\x43", 7);
    bytes += char(words.moduleSize);
    bytes += std::string("\x1D\x28\x6B\x03\x00\x31\x45", 7);
    bytes += char(0x30 + (words.level - '0'));
    bytes += std::string("\x1D\x28\x6B", 3);
    // Low byte first: 300 data bytes give 303, sent as 2F 01.
    bytes += char(stored & 0xFF);
    bytes += char(stored >> 8);
    bytes += std::string("\x31\x50\x30", 3);
    bytes += data;
    bytes += std::string("\x1D\x28\x6B\x03\x00\x31\x51\x30", 8); // print it
    bytes += '\n';
    out += bytes;
    resetStyle();
}

void ReceiptPrinter::barcode(Bytes& out, size_t index) {
    const CodeWords words = readCodeWords(text(m_elements[index].attributes));
    std::string data;
    std::u16string why;
    if (!barcodeData(words.symbology, content(index), data, why))
        return;
    reserveRoom(out, data.size() + 20);
    std::string bytes = "\x1B\x61";
    bytes += char(words.alignment);
    bytes += std::string("\x1D\x48", 2);
    // 2 prints the readable text below the bars, 0 prints none.
    bytes += char(words.hri ? 2 : 0);
    bytes += std::string("\x1D\x68", 2);
    bytes += char(words.height);
    bytes += std::string("\x1D\x77", 2);
    bytes += char(words.width);
    bytes += std::string("\x1D\x6B", 2);
    bytes += char(words.symbology == Symbology::Ean13    ? 67
                  : words.symbology == Symbology::Code39 ? 69
                                                         : 73);
    // This form of GS k takes a length instead of a terminator; barcodeData has kept it within
    // 255.
    bytes += char(data.size());
    bytes += data;
    bytes += '\n';
    out += bytes;
    resetStyle();
}

} // namespace marvix
