// The web-process extension module: WebKit loads it into every web process
// and calls the entry point below. On each new global object of the page's
// script world it creates the natives, runs the wrapper script and so gives
// the frame its `app` object. Everything else lives in the portable handler.
#include "bridge/app_extension.h"
#include "bridge/frame_trust_jsc.h"
#include "bridge/page_hooks_jsc.h"

#include "common/logging.h"
#include "common/paths.h"
#include "common/text.h"
#include "printing/printer_presence.h"

#include <JavaScriptCore/JavaScript.h>
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cmath>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace marvix {

namespace {

AppExtensionHandler* g_handler = nullptr;

// The natives are written against JavaScriptCore's C interface: the page's
// values are read where they are, with no wrapper object per argument and
// result, and texts pass as the engine's own UTF-16. Through the GObject
// interface a four-argument call cost about four times as much, and every
// printInvoice pays it.

// A text the engine holds, as it holds it.
std::u16string textOf(JSStringRef string) {
    const JSChar* units = JSStringGetCharactersPtr(string);
    return std::u16string(reinterpret_cast<const char16_t*>(units), JSStringGetLength(string));
}

// The value's text as String(value) gives it; empty when that throws.
std::u16string stringOf(JSContextRef context, JSValueRef value) {
    JSStringRef string = JSValueToStringCopy(context, value, nullptr);
    if (!string)
        return {};
    std::u16string text = textOf(string);
    JSStringRelease(string);
    return text;
}

// The engine's integer test: a whole number within the signed 32-bit range
// (minus zero is not one).
bool isInt32(double d, int32_t& out) {
    if (!(d >= -2147483648.0 && d <= 2147483647.0) ||
        static_cast<double>(static_cast<int32_t>(d)) != d)
        return false;
    if (d == 0 && std::signbit(d))
        return false;
    out = static_cast<int32_t>(d);
    return true;
}

ScriptValue fromJs(JSContextRef context, JSValueRef value) {
    switch (JSValueGetType(context, value)) {
    case kJSTypeString:
        return ScriptValue::fromString(stringOf(context, value));
    case kJSTypeNumber: {
        int32_t i;
        return isInt32(JSValueToNumber(context, value, nullptr), i) ? ScriptValue::fromInt(i)
                                                                    : ScriptValue::other();
    }
    case kJSTypeUndefined:
        return ScriptValue::undefined();
    case kJSTypeBoolean:
        return ScriptValue::fromBool(JSValueToBoolean(context, value));
    default:
        return ScriptValue::other();
    }
}

// A new engine string of `text`; the caller releases it.
JSStringRef newString(const std::u16string& text) {
    return JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(text.data()), text.size());
}

JSValueRef toJs(JSContextRef context, const ScriptValue& value) {
    switch (value.kind) {
    case ScriptValue::Kind::Bool:
        return JSValueMakeBoolean(context, value.boolean);
    case ScriptValue::Kind::Int:
        return JSValueMakeNumber(context, value.integer);
    case ScriptValue::Kind::String: {
        JSStringRef string = newString(value.text);
        JSValueRef result = JSValueMakeString(context, string);
        JSStringRelease(string);
        return result;
    }
    case ScriptValue::Kind::Array: {
        // Item by item, so that every value made is held by the array (or
        // by this frame, which the engine's collector scans) at all times.
        JSObjectRef array = JSObjectMakeArray(context, 0, nullptr, nullptr);
        if (!array)
            return JSValueMakeUndefined(context);
        for (size_t i = 0; i < value.items.size(); ++i)
            JSObjectSetPropertyAtIndex(context, array, static_cast<unsigned>(i),
                                       toJs(context, value.items[i]), nullptr);
        return array;
    }
    case ScriptValue::Kind::Object: {
        JSObjectRef object = JSObjectMake(context, nullptr, nullptr);
        for (const auto& [key, member] : value.members) {
            JSStringRef name = JSStringCreateWithUTF8CString(key.c_str());
            JSObjectSetProperty(context, object, name, toJs(context, member),
                                kJSPropertyAttributeNone, nullptr);
            JSStringRelease(name);
        }
        return object;
    }
    case ScriptValue::Kind::Undefined:
    case ScriptValue::Kind::Other:
        break;
    }
    return JSValueMakeUndefined(context);
}

// One native: an object of the class below whose private data is its name.
// It sees the real argument count and the values uncoerced.
JSValueRef callNative(JSContextRef context, JSObjectRef function, JSObjectRef, size_t count,
                      const JSValueRef arguments[], JSValueRef* exception) noexcept {
    try {
        const auto* name = static_cast<const char*>(JSObjectGetPrivate(function));
        if (!name || !g_handler)
            return JSValueMakeUndefined(context);
        std::vector<ScriptValue> values;
        values.reserve(count);
        for (size_t i = 0; i < count; ++i)
            values.push_back(fromJs(context, arguments[i]));
        ScriptValue result;
        std::u16string thrown;
        g_handler->Execute(name, values, result, thrown);
        if (!thrown.empty()) {
            JSValueRef message = toJs(context, ScriptValue::fromString(thrown));
            if (exception)
                *exception = JSObjectMakeError(context, 1, &message, nullptr);
            return JSValueMakeUndefined(context);
        }
        return toJs(context, result);
    } catch (...) {
        return JSValueMakeUndefined(context);
    }
}

JSValueRef reportUncaughtException(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                                   const JSValueRef arguments[], JSValueRef*) noexcept {
    try {
        if (count >= 1)
            writeCrashLog(stringOf(context, arguments[0]));
    } catch (...) {
    }
    return JSValueMakeUndefined(context);
}

JSClassRef nativeClass() {
    static JSClassRef made = [] {
        JSClassDefinition definition = kJSClassDefinitionEmpty;
        definition.className = "MarvixNative";
        definition.callAsFunction = callNative;
        return JSClassCreate(&definition);
    }();
    return made;
}

// Runs the wrapper script in the frame's page world and hands it the natives.
void installApp(JSGlobalContextRef context) {
    static const std::string script = appExtensionScript();
    JSStringRef source = JSStringCreateWithUTF8CString(script.c_str());
    JSValueRef thrown = nullptr;
    JSValueRef install = JSEvaluateScript(context, source, nullptr, nullptr, 1, &thrown);
    JSStringRelease(source);
    JSObjectRef installer = install && JSValueIsObject(context, install)
                                ? JSValueToObject(context, install, nullptr)
                                : nullptr;
    if (!installer || !JSObjectIsFunction(context, installer)) {
        writeSoftwareLogUtf8("app: the wrapper script did not give its function");
        return;
    }
    // The natives are kept in an array on this stack until the call
    // returns: the engine's collector scans the stack, not the heap.
    constexpr size_t kMaxNatives = 32;
    JSValueRef natives[kMaxNatives];
    if (appFunctions().size() >= kMaxNatives) {
        writeSoftwareLogUtf8("app: more natives than the extension can hand over");
        return;
    }
    size_t count = 0;
    for (const auto& f : appFunctions())
        natives[count++] = JSObjectMake(context, nativeClass(), const_cast<char*>(f.name));
    JSStringRef reporterName = JSStringCreateWithUTF8CString(kUncaughtExceptionNative);
    natives[count++] =
        JSObjectMakeFunctionWithCallback(context, reporterName, reportUncaughtException);
    JSStringRelease(reporterName);
    thrown = nullptr;
    JSObjectCallAsFunction(context, installer, nullptr, count, natives, &thrown);
    if (thrown)
        writeSoftwareLogUtf8("app: the wrapper script failed: " +
                             toUtf8(stringOf(context, thrown)));
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer) noexcept {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context)
        return;
    // Decided afresh for every new document of every frame: the counter is
    // the service's pages' alone, and a frame of any other origin (or one
    // inside another site's page, or sandboxed) gets no `app` at all.
    const bool trusted = frameIsTrusted(page, frame);
    if (webkit_frame_is_main_frame(frame))
        reportMainFrameTrust(page, trusted);
    installWindowOpenHook(context, page, trusted ? FrameTrust::Trusted : FrameTrust::Untrusted);
    if (!trusted) {
        installDownloadGuard(context);
        g_object_unref(context);
        return;
    }
    installDomainLock(context);
    g_object_unref(context);
    // The page world's context as the C interface knows it; WebKit keeps
    // the call for it deprecated but whole in this API.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSGlobalContextRef global = webkit_frame_get_javascript_context_for_script_world(frame, world);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (global)
        installApp(global);
}

// The program's folder: the module sits in "<folder>/webext/", beside the host.
std::string folderOfThisModule() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&folderOfThisModule), &info) || !info.dli_fname)
        return {};
    std::string path = info.dli_fname;
    for (int up = 0; up < 2; ++up) {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return {};
        path.resize(slash);
    }
    return path + "/";
}

} // namespace

} // namespace marvix

// User data: the mailbox path as "s"; or "(ss)" with the client's folder as
// well (the host's "--app-dir"), where the logs and settings live; or
// "(sss)" with the fixed printer the host prints to (its "--printer") next;
// or "(ssss)" with the deployment settings file, when the host keeps it
// apart from the client's folder (an installed client); or "(sssss)" with
// the trusted origins last (OriginTrust::toText). Without a folder, the
// folder above the extension's own is taken; without origins, no frame is
// trusted until the host sends them.
extern "C" G_MODULE_EXPORT void
webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                               const GVariant* data) {
    using namespace marvix;
    auto* userData = const_cast<GVariant*>(data);
    std::string mailbox;
    std::string folder;
    std::string printer;
    std::string serviceIni;
    std::string trustedOrigins;
    if (userData && g_variant_is_of_type(userData, G_VARIANT_TYPE_STRING)) {
        mailbox = g_variant_get_string(userData, nullptr);
    } else if (userData && g_variant_is_of_type(userData, G_VARIANT_TYPE_TUPLE)) {
        std::string* fields[] = {&mailbox, &folder, &printer, &serviceIni, &trustedOrigins};
        const gsize count = std::min<gsize>(g_variant_n_children(userData), 5);
        for (gsize i = 0; i < count; ++i) {
            GVariant* child = g_variant_get_child_value(userData, i);
            if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING))
                *fields[i] = g_variant_get_string(child, nullptr);
            g_variant_unref(child);
        }
    }
    // The host's folders, as it chose them (an installed client keeps its
    // files per user and its settings apart from the program).
    if (!folder.empty() && !serviceIni.empty())
        setFolderLayout(folder, serviceIni);
    else if (!folder.empty())
        setExecutableFolder(withTrailingSlash(folder));
    else if (const std::string program = folderOfThisModule(); !program.empty())
        setExecutableFolder(program);
    if (mailbox.empty())
        mailbox = mailboxPath();
    // One handler for the life of the process; it looks the host up at once.
    // The client's programs (the default extend command among them) sit
    // beside the host, one folder above this module, wherever --app-dir
    // puts the logs and settings. A network printer's presence is read from
    // the file the host keeps beside its mailbox.
    g_handler = new AppExtensionHandler(
        mailbox, makeLocalNatives(printer, folderOfThisModule(), printerPresencePathFor(mailbox)));
    installPageHooks(extension, g_handler->channel());
    installFrameTrust(extension, trustedOrigins);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(onWindowObjectCleared), nullptr);
}
