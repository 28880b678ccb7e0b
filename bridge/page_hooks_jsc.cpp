// The extension's hooks on each WebKitWebPage and on each frame's window
// object (bridge/page_hooks.h). One noexcept boundary per callback.
#include "bridge/page_hooks_jsc.h"

#include "bridge/page_hooks.h"
#include "common/logging.h"
#include "common/text.h"

#include <libsoup/soup.h>

namespace marvix {

namespace {

// Null until installPageHooks sets it, so each native that reports to the host checks it first.
// The channel is borrowed and never freed here.
HostChannel* g_channel = nullptr;

// Changes the request in place before it leaves. An exception must not unwind into the C code that
// emits the signal, so it ends here, and the request then goes out with whatever headers were
// already appended.
gboolean onSendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*,
                       gpointer) noexcept {
    try {
        // Null for a request that is not HTTP, which has no headers to extend.
        SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
        if (headers) {
            for (const auto& [name, value] : pageRequestHeaders())
                soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
    } catch (...) {
    }
    return FALSE; // the request goes on
}

// A message without text is skipped, and a failure while converting or writing costs only that log
// entry.
gboolean onConsoleMessage(WebKitWebPage*, WebKitConsoleMessage* message, gpointer) noexcept {
    try {
        const gchar* text = webkit_console_message_get_text(message);
        if (text)
            writePageLog(toUtf16(text));
    } catch (...) {
    }
    return FALSE;
}

// Both handlers work from the signal's own arguments alone, so they are connected without user
// data and nothing needs freeing when the page goes.
void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) noexcept {
    g_signal_connect(page, "send-request", G_CALLBACK(onSendRequest), nullptr);
    g_signal_connect(page, "console-message-sent", G_CALLBACK(onConsoleMessage), nullptr);
}

// A native's user data: the page id, shifted left by one, with the lowest
// bit set for a frame that is not the service's own.
gpointer nativeData(uint64_t pageId, FrameTrust trust) {
    // Page 5 gives 10 when trusted and 11 when untrusted. Packing both into the pointer avoids an
    // allocation per frame, but the id must fit in one bit less than a pointer.
    return reinterpret_cast<gpointer>(
        static_cast<uintptr_t>((pageId << 1) | (trust == FrameTrust::Untrusted ? 1 : 0)));
}

// Undoes nativeData's shift, which also drops the trust bit: 10 and 11 both give page 5.
uint64_t pageIdOf(gpointer data) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data)) >> 1;
}

FrameTrust trustOf(gpointer data) {
    return (reinterpret_cast<uintptr_t>(data) & 1) ? FrameTrust::Untrusted : FrameTrust::Trusted;
}

// A missing argument or one that is not a string gives an empty name, the same as a popup without
// a name. Other values are not converted, so no toString of the page runs here.
std::u16string firstString(GPtrArray* arguments) {
    std::u16string name;
    if (arguments && arguments->len >= 1) {
        auto* value = static_cast<JSCValue*>(g_ptr_array_index(arguments, 0));
        if (jsc_value_is_string(value)) {
            // A copy that belongs to the caller, hence the g_free once it has been converted.
            gchar* utf8 = jsc_value_to_string(value);
            name = toUtf16(utf8 ? utf8 : "");
            g_free(utf8);
        }
    }
    return name;
}

// Returns to the script only after announcePopupName has had its answer, so the wrapper's call to
// the original window.open comes after the host knows the name. A failure is swallowed and the
// page still gets undefined.
JSCValue* announceNative(GPtrArray* arguments, gpointer page) noexcept {
    JSCContext* context = jsc_context_get_current();
    try {
        if (g_channel)
            announcePopupName(*g_channel, pageIdOf(page), firstString(arguments), trustOf(page));
    } catch (...) {
    }
    return jsc_value_new_undefined(context);
}

JSCValue* announceTargetNative(GPtrArray* arguments, gpointer page) noexcept {
    JSCContext* context = jsc_context_get_current();
    try {
        if (g_channel)
            announcePopupTarget(*g_channel, pageIdOf(page), firstString(arguments), trustOf(page));
    } catch (...) {
    }
    return jsc_value_new_undefined(context);
}

// Sends the page id alone: the trust bit matters only when a popup is announced.
JSCValue* doneNative(GPtrArray*, gpointer page) noexcept {
    JSCContext* context = jsc_context_get_current();
    try {
        if (g_channel)
            popupCallReturned(*g_channel, pageIdOf(page));
    } catch (...) {
    }
    return jsc_value_new_undefined(context);
}

// Needs neither the channel nor a page id, as it only writes to the log. A value that is not a
// string shows as empty quotes.
JSCValue* domainRefusedNative(GPtrArray* arguments, gpointer) noexcept {
    JSCContext* context = jsc_context_get_current();
    try {
        writeSoftwareLogWith("document.domain not changed: the service's pages keep their "
                             "own origin (asked for \"",
                             toUtf8(firstString(arguments)), "\")");
    } catch (...) {
    }
    return jsc_value_new_undefined(context);
}

} // namespace

void installPageHooks(WebKitWebExtension* extension, HostChannel& channel) {
    // Set before the signal is connected, so no page can exist with these hooks and without a
    // channel.
    g_channel = &channel;
    g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
}

void installWindowOpenHook(JSCContext* context, WebKitWebPage* page, FrameTrust trust) {
    // The text is built once per process but evaluated anew for each frame, because the function
    // it yields belongs to one context.
    static const std::string script = windowOpenWrapperScript();
    JSCValue* install = jsc_context_evaluate(context, script.c_str(), script.size());
    if (!install)
        return;
    if (jsc_value_is_function(install)) {
        gpointer id = nativeData(webkit_web_page_get_id(page), trust);
        // The script takes these by position, so their order must stay announce, done,
        // announceTarget. The strings only name the function objects.
        JSCValue* natives[] = {
            jsc_value_new_function_variadic(context, "announce", G_CALLBACK(announceNative), id,
                                            nullptr, JSC_TYPE_VALUE),
            jsc_value_new_function_variadic(context, "done", G_CALLBACK(doneNative), id, nullptr,
                                            JSC_TYPE_VALUE),
            jsc_value_new_function_variadic(context, "announceTarget",
                                            G_CALLBACK(announceTargetNative), id, nullptr,
                                            JSC_TYPE_VALUE),
        };
        JSCValue* result = jsc_value_function_callv(install, 3, natives);
        if (result)
            g_object_unref(result);
        // Drops this side's references only; the wrapper's closures keep the natives alive in the
        // script engine.
        for (JSCValue* native : natives)
            g_object_unref(native);
    }
    g_object_unref(install);
}

void installDomainLock(JSCContext* context) {
    static const std::string script = domainLockScript();
    JSCValue* install = jsc_context_evaluate(context, script.c_str(), script.size());
    if (install && jsc_value_is_function(install)) {
        JSCValue* refused = jsc_value_new_function_variadic(
            context, "refused", G_CALLBACK(domainRefusedNative), nullptr, nullptr, JSC_TYPE_VALUE);
        JSCValue* done = jsc_value_function_callv(install, 1, &refused);
        if (done)
            g_object_unref(done);
        g_object_unref(refused);
    }
    if (install)
        g_object_unref(install);
    // Clears whatever the script threw, so that it does not stay pending on the context for the
    // code that uses it next.
    jsc_context_clear_exception(context);
}

} // namespace marvix
