/*
 * Builds the script that puts the `app` functions on a page, and carries out each call those
 * functions make. The function table drives the script, while Execute picks the work by the same
 * names, so the two have to agree. A call is answered from the process's own natives, from the
 * screen summary the host publishes, or by a message to the host over the one shared channel. Some
 * messages bring back a result that decides the answer; others are posted and the page goes on at
 * once.
 */
#include "bridge/app_extension.h"

#include "common/logging.h"
#include "common/text.h"
#include "devices/scale_reader.h"
#include "mailbox/copy_data.h"
#include "mailbox/messages.h"
#include "mailbox/web_address.h"

#include <algorithm>
#include <climits>

namespace marvix {

// The order here is a contract: the script's parameter list follows it, and so must whoever passes
// the natives in. A swapped pair would bind a name to another function's native without any error.
// A new entry also needs its branch in Execute, or calling it throws in the page.
const std::vector<AppFunction>& appFunctions() {
    using A = WrapperArity;
    static const std::vector<AppFunction> functions = {
        {"rootDefaultBrowser", A::One},    {"getSoftInfo", A::None},
        {"copyUnicodeText", A::One},       {"copyText", A::One},
        {"printInvoice", A::Four},         {"hasUSBPrinterConnected", A::None},
        {"openCrashBox", A::None},         {"isMultiScreen", A::None},
        {"getViceScreenRegion", A::None},  {"getScreenCount", A::None},
        {"setExtendDualview", A::None},    {"getElectronicWeigherInfo", A::One},
        {"getAllComPort", A::None},        {"startListenPNThread", A::None},
        {"closeListenPNThread", A::None},  {"startLandlineCapture", A::None},
        {"closeLandlineCapture", A::None}, {"hasKeyboard", A::None},
        {"setFullScreen", A::One},
    };
    return functions;
}

// For getSoftInfo the loop below yields "app.getSoftInfo = function() { return getSoftInfo();
// };", where the inner name resolves to the closure's parameter.
std::string appExtensionScript() {
    // The natives are the closure's parameters, in table order, followed by
    // the crash reporter: declared inside it, they are out of the page's reach.
    std::string script = "var app;if (!app) app = {};(function(";
    // Each name brings its own comma, so the reporter added after the loop must stay last to close
    // the list properly.
    for (const auto& f : appFunctions())
        script += std::string(f.name) + ", ";
    script += std::string(kUncaughtExceptionNative) + ") {";
    for (const auto& f : appFunctions()) {
        std::string name = f.name;
        // A wrapper passes its fixed number of arguments whatever the page gave:
        // app.setFullScreen() reaches the native as one undefined value, not as an empty list.
        switch (f.arity) {
        case WrapperArity::None:
            script += "  app." + name + " = function() { return " + name + "();  };";
            break;
        case WrapperArity::One:
            script += "  app." + name + " = function(arg1) { return " + name + "(arg1);  };";
            break;
        case WrapperArity::Four:
            script += "  app." + name + " = function(arg1, arg2, arg3,arg4) { return " + name +
                      "(arg1, arg2, arg3, arg4);  };";
            break;
        }
    }
    // Uncaught exceptions of the page's script go to the crash log.
    script += "  window.addEventListener('error', function(event) {"
              " if (event && typeof event.message === 'string') ";
    script += std::string(kUncaughtExceptionNative) + "(event.message); });";
    // The function is left uncalled in parentheses, which makes it the value the script evaluates
    // to.
    script += "})";
    return script;
}

// m_screens is declared before m_channel and so is initialised first; it reads mailboxPath before
// the channel moves it away. Reordering those members would derive the summary path from a
// moved-from string.
AppExtensionHandler::AppExtensionHandler(std::string mailboxPath,
                                         std::shared_ptr<LocalNatives> natives)
    : m_screens(screenSummaryPathFor(mailboxPath)), m_channel(std::move(mailboxPath)),
      m_natives(std::move(natives)) {}

namespace {

// Must stand first in an && chain, since it is what makes reading a[0] valid.
bool firstIsString(const std::vector<ScriptValue>& arguments) {
    return !arguments.empty() && arguments[0].isString();
}

ScriptValue stringValue(std::u16string text) {
    return ScriptValue::fromString(std::move(text));
}

} // namespace

// Only a result of 30 leads to the local attempt; with anything else the page is told true.
bool AppExtensionHandler::OpenInOutsideBrowser(const std::u16string& address) {
    if (address.empty() || !isWebAddress(address))
        return false;
    if (SendBlockToHost(m_channel, COPYDATA_OPEN_URL.tag, COPYDATA_OPEN_URL.dwData,
                        encodeOpenUrl(address)) != 30)
        return true;
    return m_natives->openAddress(address);
}

bool AppExtensionHandler::CopyToClipboard(const std::u16string& text) {
    return SendBlockToHost(m_channel, COPYDATA_CLIPBOARD_TEXT.tag, COPYDATA_CLIPBOARD_TEXT.dwData,
                           encodeClipboardText(text)) == 1;
}

int32_t AppExtensionHandler::DisplayCount() {
    if (const std::optional<ScreenSummary> published = m_screens.read())
        return published->count;
    const intptr_t count =
        SendBlockToHost(m_channel, COPYDATA_SCREEN_COUNT.tag, COPYDATA_SCREEN_COUNT.dwData, {});
    // The range is checked before narrowing: a 64-bit 4294967298 would otherwise be cut to 2 and
    // pass for two monitors.
    return count < 0 || count > INT32_MAX ? 0 : static_cast<int32_t>(count);
}

ScreenRegion AppExtensionHandler::ViceScreenRegion() {
    if (const std::optional<ScreenSummary> published = m_screens.read()) {
        const ScreenRect& r = published->vice;
        return {r.x, r.y, r.width, r.height};
    }
    return unpackScreenRegion(
        SendBlockToHost(m_channel, COPYDATA_VICE_SCREEN.tag, COPYDATA_VICE_SCREEN.dwData, {}));
}

// The first three arguments are checked strictly and a mismatch gives false. An empty template
// still gives true, though nothing is sent.
ScriptValue AppExtensionHandler::printInvoice(const std::vector<ScriptValue>& a) {
    if (a.size() < 3 || !a[0].isString() || !a[1].isString() || !a[2].isInt())
        return ScriptValue::fromBool(false);
    PrintRequest request;
    request.orderNumber = a[0].text;
    request.templateText = a[1].text;
    request.copies = a[2].integer;
    // The width falls back to 58 rather than failing the call: 80 is kept, but the string "80" or
    // an omitted argument, which the wrapper passes as undefined, gives 58.
    request.paperWidth = a.size() >= 4 && a[3].isInt() ? a[3].integer : 58;
    // The result is true whatever becomes of the block, so the page does not
    // wait for the host to take it.
    if (!request.templateText.empty())
        PostBlockToHost(m_channel, COPYDATA_PRINT_REQUEST.tag, COPYDATA_PRINT_REQUEST.dwData,
                        encodePrintRequest(request));
    return ScriptValue::fromBool(true);
}

// Returns 4 for an unusable argument, 0 when the request was posted and 1 when posting failed. The
// request is 1 for true, 0 for false and 2 for undefined.
ScriptValue AppExtensionHandler::setFullScreen(const std::vector<ScriptValue>& a) {
    if (a.size() != 1)
        return ScriptValue::fromInt(4);
    uintptr_t request;
    if (a[0].isBool())
        request = a[0].boolean ? 1 : 0;
    else if (a[0].isUndefined())
        request = 2;
    else
        return ScriptValue::fromInt(4);
    return ScriptValue::fromInt(PostToHost(m_channel, MSG_SET_FULL_SCREEN, request) ? 0 : 1);
}

ScriptValue AppExtensionHandler::readScale(const std::vector<ScriptValue>& a) {
    std::u16string port;
    // A name that IsScalePortName rejects is dropped, not reported: the reading goes ahead with an
    // empty port.
    if (a.size() == 1 && a[0].isString() && IsScalePortName(a[0].text))
        port = a[0].text;
    ScaleReading reading = m_natives->readScale(port);
    ScriptValue result;
    result.kind = ScriptValue::Kind::Object;
    result.members = {{"state", ScriptValue::fromInt(reading.state)},
                      {"weight", stringValue(reading.weight)},
                      {"price", stringValue(reading.price)},
                      {"total", stringValue(reading.total)}};
    return result;
}

// Branches only fill `retval` or `exception`; a non-empty `exception` is what the caller turns
// into a script error.
bool AppExtensionHandler::Execute(const std::string& name, const std::vector<ScriptValue>& a,
                                  ScriptValue& retval, std::u16string& exception) {
    retval = ScriptValue::undefined();
    LocalNatives& n = *m_natives;
    try {
        if (name == "rootDefaultBrowser") {
            retval = ScriptValue::fromBool(firstIsString(a) && OpenInOutsideBrowser(a[0].text));
        } else if (name == "getSoftInfo") {
            retval = stringValue(GetSoftInfo());
        } else if (name == "copyUnicodeText" || name == "copyText") {
            // Both become plain UTF-8 text on the desktop's clipboard, the
            // one text form X11 programs read.
            retval = ScriptValue::fromBool(firstIsString(a) && CopyToClipboard(a[0].text));
        } else if (name == "printInvoice") {
            retval = printInvoice(a);
        } else if (name == "hasUSBPrinterConnected") {
            retval = ScriptValue::fromBool(n.anyPrinterPresent());
        } else if (name == "openCrashBox") {
            PostToHost(m_channel, MSG_OPEN_CASH_DRAWER, 0);
        } else if (name == "isMultiScreen") {
            // Uses the raw count, where 0 means unknown and gives false; getScreenCount raises
            // that same 0 to 1.
            retval = ScriptValue::fromBool(DisplayCount() > 1);
        } else if (name == "getViceScreenRegion") {
            const ScreenRegion r = ViceScreenRegion();
            retval.kind = ScriptValue::Kind::Array;
            retval.items = {ScriptValue::fromInt(r.x), ScriptValue::fromInt(r.y),
                            ScriptValue::fromInt(r.width), ScriptValue::fromInt(r.height)};
        } else if (name == "getScreenCount") {
            retval = ScriptValue::fromInt(std::max<int32_t>(1, DisplayCount()));
        } else if (name == "setExtendDualview") {
            retval = ScriptValue::fromBool(n.setExtendDualview());
        } else if (name == "getElectronicWeigherInfo") {
            retval = readScale(a);
        } else if (name == "getAllComPort") {
            retval.kind = ScriptValue::Kind::Array;
            for (auto& port : n.listComPorts())
                retval.items.push_back(stringValue(std::move(port)));
        } else if (name == "startListenPNThread") {
            // The page gets the outcome of the post here, whereas the three calls after it drop
            // theirs.
            retval = ScriptValue::fromBool(PostToHost(m_channel, MSG_START_PHONE_LISTENER, 0));
        } else if (name == "closeListenPNThread") {
            PostToHost(m_channel, MSG_STOP_PHONE_LISTENER, 0);
        } else if (name == "startLandlineCapture") {
            PostToHost(m_channel, MSG_START_LANDLINE_CAPTURE, 0);
        } else if (name == "closeLandlineCapture") {
            PostToHost(m_channel, MSG_STOP_LANDLINE_CAPTURE, 0);
        } else if (name == "hasKeyboard") {
            retval = ScriptValue::fromBool(n.hasKeyboard());
        } else if (name == "setFullScreen") {
            retval = setFullScreen(a);
        } else {
            exception = u"Invalid method arguments";
        }
    } catch (...) {
        // The page must never see a native's failure as an exception.
        writeSoftwareLogUtf8("app." + name + ": the native failed");
        // Throws away a half-built result, such as a port list that failed after its kind was set
        // to Array.
        retval = ScriptValue::undefined();
    }
    return true;
}

} // namespace marvix
