// The scripts the host runs in the page's main frame when results arrive
// after an `app` call returned: printInvoiceFeedBack for a finished print
// job and phoneCall for an incoming caller number. Both run on the host
// window's thread; the script runs later in the page, without waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace marvix {

// `text` as the contents of a JavaScript double-quoted string, escaped as a
// JSON string writer does: backslash, double quote and the control
// characters, and the line separators U+2028 and U+2029, which end a line of
// script. Everything else stands as it is.
std::u16string escapeScriptString(std::u16string_view text);

// printInvoiceFeedBack("<order>","<code>");
std::u16string printFeedbackScript(std::u16string_view orderNumber, int32_t resultCode);
// phoneCall("<number>"); from the ring slot's bytes, read as UTF-8.
std::u16string phoneCallScript(std::string_view number);

// What the host supplies: taking the oldest order number of the print queue
// (empty when none is left), reading a ring slot (landline or mobile) up to
// its first zero byte, and running a script in the page's main frame (which
// does nothing when there is no browser).
using TakeOrderNumber = std::function<std::u16string()>;
using ReadRingSlot = std::function<std::string(int slot, bool landline)>;
using RunPageScript = std::function<void(const std::u16string& script)>;

// MSG_PRINT_RESULT: takes one order number even when the page is gone, logs
// "无订单号" when there was none, and runs the feedback script.
void RunPrintFeedback(int32_t resultCode, const TakeOrderNumber& takeOrderNumber,
                      const RunPageScript& run);

// MSG_INCOMING_CALL: slot (wParam) 0..7, ring selector (lParam) 3 for the
// landline ring, anything else the mobile ring. Other slots run nothing.
void RunPhoneCall(uintptr_t slot, intptr_t ringSelector, const ReadRingSlot& readRingSlot,
                  const RunPageScript& run);

} // namespace marvix
