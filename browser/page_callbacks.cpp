/*
 * Builds the JavaScript calls that tell the page a print result or a phone number, and passes them
 * to a runner the caller supplies. Text from the caller's readers is escaped first, so it cannot
 * end the string literal it is placed in. No state is kept between calls.
 */
#include "browser/page_callbacks.h"

#include "common/logging.h"
#include "common/text.h"

namespace marvix {

std::u16string escapeScriptString(std::u16string_view text) {
    static const char16_t kHex[] = u"0123456789abcdef";
    std::u16string out;
    out.reserve(text.size() + 8);
    for (char16_t c : text) {
        switch (c) {
        case u'"':
            out += u"\\\"";
            break;
        case u'\\':
            out += u"\\\\";
            break;
        case u'\b':
            out += u"\\b";
            break;
        case u'\f':
            out += u"\\f";
            break;
        case u'\n':
            out += u"\\n";
            break;
        case u'\r':
            out += u"\\r";
            break;
        case u'\t':
            out += u"\\t";
            break;
        default:
            if (c < 0x20 || c == 0x2028 || c == 0x2029) {
                out += u"\\u";
                for (int shift = 12; shift >= 0; shift -= 4)
                    out += kHex[(c >> shift) & 0xF];
            } else {
                out += c;
            }
        }
    }
    return out;
}

// The code travels as a string too: order A1 with result 0 gives printInvoiceFeedBack("A1","0");
std::u16string printFeedbackScript(std::u16string_view orderNumber, int32_t resultCode) {
    return u"printInvoiceFeedBack(\"" + escapeScriptString(orderNumber) + u"\",\"" +
           toUtf16(std::to_string(resultCode)) + u"\");";
}

std::u16string phoneCallScript(std::string_view number) {
    return u"phoneCall(\"" + escapeScriptString(toUtf16(number)) + u"\");";
}

void RunPrintFeedback(int32_t resultCode, const TakeOrderNumber& takeOrderNumber,
                      const RunPageScript& run) {
    std::u16string orderNumber = takeOrderNumber ? takeOrderNumber() : std::u16string();
    // Only logged: the page still gets its call, with "" as the order number.
    if (orderNumber.empty())
        writeSoftwareLog(u"无订单号");
    if (run)
        run(printFeedbackScript(orderNumber, resultCode));
}

void RunPhoneCall(uintptr_t slot, intptr_t ringSelector, const ReadRingSlot& readRingSlot,
                  const RunPageScript& run) {
    // The slot is unsigned, so a negative value converted to it is also above 7.
    if (slot > 7 || !readRingSlot)
        return;
    std::string number = readRingSlot(static_cast<int>(slot), ringSelector == 3);
    // A slot is read up to its first zero byte, whatever the reader gave.
    number = number.substr(0, number.find('\0'));
    if (run)
        run(phoneCallScript(number));
}

} // namespace marvix
