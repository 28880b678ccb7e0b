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

std::u16string stringOf(JSCValue* value) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    if (!bytes)
        return {};
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::u16string text = toUtf16(std::string_view(data ? data : "", size));
    g_bytes_unref(bytes);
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

ScriptValue fromJsc(JSCValue* value) {
    // Every question takes the engine's lock: the kinds the natives take
    // most (texts, then numbers) are asked about first.
    if (jsc_value_is_string(value))
        return ScriptValue::fromString(stringOf(value));
    if (jsc_value_is_number(value)) {
        int32_t i;
        return isInt32(jsc_value_to_double(value), i) ? ScriptValue::fromInt(i)
                                                      : ScriptValue::other();
    }
    if (jsc_value_is_undefined(value))
        return ScriptValue::undefined();
    if (jsc_value_is_boolean(value))
        return ScriptValue::fromBool(jsc_value_to_boolean(value));
    return ScriptValue::other();
}

JSCValue* toJsc(JSCContext* context, const ScriptValue& value) {
    switch (value.kind) {
    case ScriptValue::Kind::Bool:
        return jsc_value_new_boolean(context, value.boolean);
    case ScriptValue::Kind::Int:
        return jsc_value_new_number(context, value.integer);
    case ScriptValue::Kind::String: {
        std::string utf8 = toUtf8(value.text);
        GBytes* bytes = g_bytes_new(utf8.data(), utf8.size());
        JSCValue* result = jsc_value_new_string_from_bytes(context, bytes);
        g_bytes_unref(bytes);
        return result;
    }
    case ScriptValue::Kind::Array: {
        JSCValue* array = jsc_value_new_array(context, G_TYPE_NONE);
        for (size_t i = 0; i < value.items.size(); ++i) {
            JSCValue* item = toJsc(context, value.items[i]);
            jsc_value_object_set_property_at_index(array, static_cast<guint>(i), item);
            g_object_unref(item);
        }
        return array;
    }
    case ScriptValue::Kind::Object: {
        JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
        for (const auto& [key, member] : value.members) {
            JSCValue* item = toJsc(context, member);
            jsc_value_object_set_property(object, key.c_str(), item);
            g_object_unref(item);
        }
        return object;
    }
    case ScriptValue::Kind::Undefined:
    case ScriptValue::Kind::Other:
        break;
    }
    return jsc_value_new_undefined(context);
}

// One native: the name travels as the function's user data. Variadic, so the
// handler sees the real argument count and the values uncoerced.
JSCValue* callNative(GPtrArray* arguments, gpointer name) noexcept {
    JSCContext* context = jsc_context_get_current();
    try {
        std::vector<ScriptValue> values;
        values.reserve(arguments ? arguments->len : 0);
        for (guint i = 0; arguments && i < arguments->len; ++i)
            values.push_back(fromJsc(static_cast<JSCValue*>(g_ptr_array_index(arguments, i))));
        ScriptValue result;
        std::u16string exception;
        g_handler->Execute(static_cast<const char*>(name), values, result, exception);
        if (!exception.empty()) {
            jsc_context_throw(context, toUtf8(exception).c_str());
            return jsc_value_new_undefined(context);
        }
        return toJsc(context, result);
    } catch (...) {
        return jsc_value_new_undefined(context);
    }
}

JSCValue* reportUncaughtException(GPtrArray* arguments, gpointer) noexcept {
    JSCContext* context = jsc_context_get_current();
    try {
        if (arguments && arguments->len >= 1)
            writeCrashLog(stringOf(static_cast<JSCValue*>(g_ptr_array_index(arguments, 0))));
    } catch (...) {
    }
    return jsc_value_new_undefined(context);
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
    static const std::string script = appExtensionScript();
    JSCValue* install = jsc_context_evaluate(context, script.c_str(), script.size());
    if (install && jsc_value_is_function(install)) {
        std::vector<JSCValue*> natives;
        for (const auto& f : appFunctions())
            natives.push_back(jsc_value_new_function_variadic(
                context, f.name, G_CALLBACK(callNative), const_cast<char*>(f.name), nullptr,
                JSC_TYPE_VALUE));
        natives.push_back(jsc_value_new_function_variadic(context, kUncaughtExceptionNative,
                                                          G_CALLBACK(reportUncaughtException),
                                                          nullptr, nullptr, JSC_TYPE_VALUE));
        JSCValue* done = jsc_value_function_callv(install, natives.size(), natives.data());
        if (done)
            g_object_unref(done);
        for (JSCValue* native : natives)
            g_object_unref(native);
    }
    if (install)
        g_object_unref(install);
    g_object_unref(context);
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
