// The extension's side of the trust boundary (bridge/frame_trust_jsc.h).
#include "bridge/frame_trust_jsc.h"

#include "bridge/page_hooks.h"
#include "common/logging.h"
#include "common/origin_trust.h"
#include "mailbox/messages.h"

#include <cstring>

namespace marvix {

namespace {

OriginTrust g_trust;
WebKitWebExtension* g_extension = nullptr;

// A script world of our own: the page's script never runs there, so what
// `self.origin` and the DOM answer there is WebKit's, whatever the page
// replaced in its own world.
WebKitScriptWorld* trustWorld() {
    static WebKitScriptWorld* world = webkit_script_world_new_with_name("marvix-trust");
    return world;
}

// "1 " or "0 " (sandboxed or not) and the document's serialized origin.
// A sandboxed frame that keeps its parent's origin is seen by the sandbox
// attribute of its frame element; the walk goes up while the parent is of
// the same origin (a frame element of another origin is not ours to read,
// and such a parent's sandbox cannot give this frame more than its origin).
constexpr char kFrameScript[] =
    "(function() {"
    " var sandboxed = false;"
    " try {"
    "  for (var w = self; w !== w.parent; w = w.parent) {"
    "   var element = w.frameElement;"
    "   if (!element) break;"
    "   if (element.hasAttribute('sandbox')) { sandboxed = true; break; }"
    "  }"
    " } catch (e) {}"
    " return (sandboxed ? '1 ' : '0 ') + String(self.origin);"
    "})()";

std::string evaluateText(WebKitFrame* frame, const char* script) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, trustWorld());
    if (!context)
        return {};
    std::string text;
    JSCValue* value = jsc_context_evaluate(context, script, -1);
    if (value && jsc_value_is_string(value)) {
        gchar* utf8 = jsc_value_to_string(value);
        text = utf8 ? utf8 : "";
        g_free(utf8);
    }
    if (value)
        g_object_unref(value);
    jsc_context_clear_exception(context);
    g_object_unref(context);
    return text;
}

// Runs the host's script in the main frame when it is trusted now, and says
// whether it ran. Checked here, at the moment it runs, so a script meant for
// the service's page never reaches a page that replaced it meanwhile.
gboolean onPageMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) noexcept {
    try {
        const char* name = webkit_user_message_get_name(message);
        if (!name || std::strcmp(name, kRunScriptMessage) != 0)
            return FALSE;
        GVariant* parameters = webkit_user_message_get_parameters(message);
        if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sbs)")))
            return TRUE;
        const gchar* script = nullptr;
        gboolean wantsAnswer = FALSE;
        const gchar* heldNote = nullptr;
        g_variant_get(parameters, "(&sb&s)", &script, &wantsAnswer, &heldNote);
        bool ran = false;
        WebKitFrame* main = webkit_web_page_get_main_frame(page);
        if (main && frameIsTrusted(page, main)) {
            if (JSCContext* context = webkit_frame_get_js_context(main)) {
                JSCValue* result = jsc_context_evaluate(context, script, -1);
                if (result)
                    g_object_unref(result);
                jsc_context_clear_exception(context);
                g_object_unref(context);
                ran = true;
            }
        }
        if (wantsAnswer)
            webkit_user_message_send_reply(
                message, webkit_user_message_new(kRunScriptMessage, g_variant_new_boolean(ran)));
        else if (!ran && heldNote && *heldNote)
            writeSoftwareLogUtf8(heldNote);
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) noexcept {
    g_signal_connect(page, "user-message-received", G_CALLBACK(onPageMessage), nullptr);
}

gboolean onExtensionMessage(WebKitWebExtension*, WebKitUserMessage* message, gpointer) noexcept {
    try {
        const char* name = webkit_user_message_get_name(message);
        if (!name || std::strcmp(name, kTrustedOriginsMessage) != 0)
            return FALSE;
        GVariant* parameters = webkit_user_message_get_parameters(message);
        if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING))
            g_trust = OriginTrust::fromText(g_variant_get_string(parameters, nullptr));
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

void sendMainFrameTrust(WebKitWebPage* page, bool trusted) {
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(kMainFrameTrustMessage, g_variant_new_boolean(trusted)),
        nullptr, nullptr, nullptr);
}

// A page shown again from WebKit's page cache keeps its window (no new
// window object, so no new decision); the view learns of it again when it
// is shown.
JSCValue* reportRestoredPage(GPtrArray*, gpointer pageId) noexcept {
    JSCContext* context = jsc_context_get_current();
    try {
        WebKitWebPage* page =
            g_extension
                ? webkit_web_extension_get_page(
                      g_extension, static_cast<guint64>(reinterpret_cast<uintptr_t>(pageId)))
                : nullptr;
        if (WebKitFrame* main = page ? webkit_web_page_get_main_frame(page) : nullptr)
            sendMainFrameTrust(page, frameIsTrusted(page, main));
    } catch (...) {
    }
    return jsc_value_new_undefined(context);
}

void watchPageRestore(WebKitWebPage* page) {
    WebKitFrame* main = webkit_web_page_get_main_frame(page);
    JSCContext* context =
        main ? webkit_frame_get_js_context_for_script_world(main, trustWorld()) : nullptr;
    if (!context)
        return;
    static const char script[] =
        "(function(report) {"
        " self.addEventListener('pageshow', function(event) { if (event.persisted) report(); });"
        "})";
    JSCValue* install = jsc_context_evaluate(context, script, -1);
    if (install && jsc_value_is_function(install)) {
        JSCValue* report = jsc_value_new_function_variadic(
            context, "report", G_CALLBACK(reportRestoredPage),
            reinterpret_cast<gpointer>(static_cast<uintptr_t>(webkit_web_page_get_id(page))),
            nullptr, JSC_TYPE_VALUE);
        JSCValue* done = jsc_value_function_callv(install, 1, &report);
        if (done)
            g_object_unref(done);
        g_object_unref(report);
    }
    if (install)
        g_object_unref(install);
    jsc_context_clear_exception(context);
    g_object_unref(context);
}

} // namespace

void installFrameTrust(WebKitWebExtension* extension, const std::string& trustedOrigins) {
    g_extension = extension;
    g_trust = OriginTrust::fromText(trustedOrigins);
    g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
    g_signal_connect(extension, "user-message-received", G_CALLBACK(onExtensionMessage), nullptr);
}

bool frameIsTrusted(WebKitWebPage* page, WebKitFrame* frame) {
    // The document's address, read in the same world of our own: it decides
    // for local files alone, whose origins WebKit serializes as "null" (see
    // common/origin_trust.h). An about:blank or srcdoc document counts with
    // the address of the parent whose origin it shares; where the parent is
    // of another origin, reading it fails and the answer is empty.
    static constexpr char kAddressScript[] =
        "(function() {"
        " try {"
        "  var w = self;"
        "  while (w.location.protocol === 'about:' && w !== w.parent) w = w.parent;"
        "  return String(w.document.URL);"
        " } catch (e) { return ''; }"
        "})()";
    const std::string own = evaluateText(frame, kFrameScript);
    if (own.size() < 2)
        return false;
    const bool sandboxed = own[0] == '1';
    const std::string origin = own.substr(2);
    // Only a local file's address is ever read: the script costs a
    // parse and a run for every new document.
    auto addressOf = [](WebKitFrame* of, const std::string& itsOrigin) {
        const bool local = itsOrigin == "null" || itsOrigin.rfind("file:", 0) == 0;
        return local ? evaluateText(of, kAddressScript) : std::string();
    };
    const std::string address = addressOf(frame, origin);
    std::string mainOrigin = origin, mainAddress = address;
    if (!webkit_frame_is_main_frame(frame)) {
        WebKitFrame* main = webkit_web_page_get_main_frame(page);
        if (!main)
            return false;
        mainOrigin = evaluateText(main, "String(self.origin)");
        mainAddress = addressOf(main, mainOrigin);
    }
    return frameTrusted(g_trust, {origin, address}, {mainOrigin, mainAddress}, sandboxed);
}

void reportMainFrameTrust(WebKitWebPage* page, bool trusted) {
    sendMainFrameTrust(page, trusted);
    watchPageRestore(page);
}

void installDownloadGuard(JSCContext* context) {
    static const std::string script = downloadGuardScript();
    JSCValue* install = jsc_context_evaluate(context, script.c_str(), script.size());
    if (install && jsc_value_is_function(install)) {
        JSCValue* done = jsc_value_function_callv(install, 0, nullptr);
        if (done)
            g_object_unref(done);
    }
    if (install)
        g_object_unref(install);
    jsc_context_clear_exception(context);
}

} // namespace marvix
