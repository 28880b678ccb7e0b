// WebKit's questions for one window and how the counter answers them: no
// context menu, popups and new-tab windows, the spotify: scheme, error pages
// for failed loads and refused certificates, geolocation, script dialogs,
// renderer crashes, link drags, and the client's own keys. The decisions are
// the core's (browser/*.h); this file only carries them out.
#include "browser/shell_gtk.h"

#include "browser/certificate_page.h"
#include "browser/key_rule.h"
#include "browser/load_errors.h"
#include "browser/page_rules.h"
#include "common/cache.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/settings.h"
#include "common/text.h"
#include "mailbox/messages.h"

#include <gdk/gdkkeysyms.h>

#include <cstring>
#include <string>

namespace marvix {

namespace {

// The isolated script world in which the host looks for a failed frame, out
// of the page's reach (a page cannot change what its DOM methods do there).
constexpr char kFramesWorld[] = "marvix-frames";

// The pointer is the one connectEngineSignals registered, with no reference held, so the window
// must outlive its connections. onResourceFailed is given the view instead and must not use this.
ShellWindow& windowOf(gpointer data) {
    return *static_cast<ShellWindow*>(data);
}

std::string uriOf(WebKitURIRequest* request) {
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

// JSON string literal for a script.
std::string scriptString(const std::string& utf8) {
    std::string out = "\"";
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    // The two line separators end a line of script inside a literal.
    for (const char* separator : {"\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        // Both separators take three bytes in UTF-8 and differ in the last, which picks the
        // escape. The replacement holds no separator, so searching again from the start comes to
        // an end.
        for (size_t at = out.find(separator); at != std::string::npos; at = out.find(separator))
            out.replace(at, 3, separator[2] == '\xA8' ? "\\u2028" : "\\u2029");
    }
    return out + "\"";
}

// Gives every frame showing `failedUrl` the short error page, in any frame
// of the page the main frame can reach; answers how many it replaced.
std::string shortPageScript(const std::string& failedUrl) {
    // The walk goes down into nested frames through contentDocument, which is null for a frame of
    // another origin, so such a frame is compared by its own address but not entered. A replaced
    // frame is not entered either. The srcdoc test keeps a frame that already has the page from
    // being set and counted again. Address and page go in as string literals built by
    // scriptString, so quotes or line ends in them cannot break the script.
    return "(function(url, page) {"
           " var replaced = 0;"
           " function walk(doc) {"
           "  var frames = doc.querySelectorAll('iframe, frame');"
           "  for (var i = 0; i < frames.length; ++i) {"
           "   var f = frames[i];"
           "   if (f.src === url && f.srcdoc !== page) { f.srcdoc = page; ++replaced; continue; }"
           "   try { if (f.contentDocument) walk(f.contentDocument); } catch (e) {}"
           "  }"
           " }"
           " walk(document);"
           " return replaced;"
           "})(" +
           scriptString(failedUrl) + ", " + scriptString(toUtf8(shortErrorPage())) + ")";
}

// Logs the failure when the script reports at least one replaced frame, so a failed image or style
// sheet that no frame shows leaves no line. The error code travels inside the pointer itself and
// needs no freeing. When the script fails, value is null and nothing is logged.
void onShortPageShown(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    const int code = GPOINTER_TO_INT(data);
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (value) {
        if (jsc_value_is_number(value) && jsc_value_to_int32(value) > 0)
            writeSoftwareLog(loadErrorLogLine(code));
        g_object_unref(value);
    }
}

// Clearing the cache at once: the request for the next start (which empties
// the cache folder before WebKit runs), WebKit's website data now, and the
// kept session cookies.
void clearCacheNow(ShellWindow& window) {
    writeClearCache(configFilePath(), 1);
    WebKitWebsiteDataManager* manager =
        webkit_web_context_get_website_data_manager(window.shell().context);
    // The time span of 0 means data of any age. The clearing runs on after this call returns, and
    // with no callback its outcome is not reported.
    webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr,
                                      nullptr);
    window.shell().dropSessionCookies();
}

void showInspector(WebKitWebView* view) {
    // The extras are off until now, so WebKit's own shortcuts lead nowhere.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    webkit_web_inspector_show(inspector);
    if (webkit_web_inspector_is_attached(inspector))
        webkit_web_inspector_detach(inspector);
}

// The key value already reflects Shift and Caps Lock, so letters are matched in both cases. The
// modifiers are judged apart, by modifierBits and decideKey.
Key keyOf(guint keyval) {
    switch (keyval) {
    case GDK_KEY_F5:
        return Key::F5;
    case GDK_KEY_F11:
        return Key::F11;
    case GDK_KEY_F12:
        return Key::F12;
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete:
        return Key::Delete;
    case GDK_KEY_i:
    case GDK_KEY_I:
        return Key::I;
    case GDK_KEY_c:
    case GDK_KEY_C:
        return Key::C;
    case GDK_KEY_j:
    case GDK_KEY_J:
        return Key::J;
    default:
        return Key::Other;
    }
}

// Signal handlers called from GLib's C code, which an exception must not cross: hence noexcept,
// and the try blocks around code that may throw. In the handlers that return gboolean, TRUE ends
// WebKit's or GTK's own handling and FALSE lets it go on, so each return value is part of the
// behaviour.
struct Client {
    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) noexcept {
        return TRUE; // no menu, ever: it would lead to the inspector
    }

    // Answering TRUE obliges the handler to settle the decision itself, so both branches call
    // ignore first; FALSE leaves WebKit to decide. The scheme is tested before the click, so a
    // middle click on a "spotify:" link goes to the desktop and opens no window.
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) noexcept {
        try {
            if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                return FALSE;
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const std::string uri = uriOf(webkit_navigation_action_get_request(action));
            // Noted before any choice is made, so addresses that are then refused or sent to a new
            // window are noted too.
            windowOf(data).noteNavigation(uri, webkit_navigation_action_is_user_gesture(action));
            if (opensInDesktopHandler(uri)) {
                webkit_policy_decision_ignore(decision);
                GError* error = nullptr;
                if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
                    writeSoftwareLogWith("no handler for ", uri,
                                         ": " + cutForLog(error ? error->message : ""));
                    g_clear_error(&error);
                }
                return TRUE;
            }
            // The navigation type keeps form submissions and reloads out, whatever button or
            // modifier they carry. Holding Control with button 1 gives a new window, and the lock
            // keys do not matter, since isNewTabClick looks at the Control bit alone.
            if (webkit_navigation_action_get_navigation_type(action) ==
                    WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                isNewTabClick(webkit_navigation_action_get_mouse_button(action),
                              modifierBits(webkit_navigation_action_get_modifiers(action)))) {
                webkit_policy_decision_ignore(decision);
                windowOf(data).shell().openWindowWithControls(uri);
                return TRUE;
            }
        } catch (...) {
        }
        return FALSE;
    }

    // The view that createPopup answers becomes the page's new window; null, also after an
    // exception, means that nothing opens. showPopup follows later, when WebKit emits
    // ready-to-show on the new view.
    static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action,
                               gpointer data) noexcept {
        try {
            ShellWindow& opener = windowOf(data);
            return GTK_WIDGET(opener.shell().createPopup(opener, action));
        } catch (...) {
            return nullptr;
        }
    }

    static void onReadyToShow(WebKitWebView*, gpointer data) noexcept {
        windowOf(data).showPopup();
    }

    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
        ShellWindow& window = windowOf(data);
        // A new document: nothing is known of it until the extension says
        // (its word follows the commit on the same connection).
        if (event == WEBKIT_LOAD_COMMITTED)
            window.mainFrameTrust() = MainFrameTrust::Unknown;
        window.updateControls();
        // WebKit also ends a failed load with this event, so the message tells that loading is
        // over, not that it succeeded.
        if (event == WEBKIT_LOAD_FINISHED)
            window.link().post(WM_COMMAND, CMD_PAGE_LOADED, 0);
    }

    static void onLoadingState(GObject*, GParamSpec*, gpointer data) noexcept {
        windowOf(data).updateControls();
    }

    // History can change without a load, for example when a script calls history.pushState, and
    // the load events alone would not catch that.
    static void onHistoryChanged(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer,
                                 gpointer data) noexcept {
        windowOf(data).updateControls();
    }

    static void onUri(WebKitWebView* view, GParamSpec*, gpointer data) noexcept {
        windowOf(data).showAddress(webkit_web_view_get_uri(view));
    }

    // Handles main-frame failures; a frame's own failure reaches onResourceFailed. TRUE keeps
    // WebKit's stock error page away, also for Ignore, where the view stays as it is. After an
    // exception FALSE lets the stock page appear.
    static gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar* failingUri,
                                 GError* error, gpointer data) noexcept {
        try {
            const int code = netErrorFromEngine(g_quark_to_string(error->domain), error->code);
            const gchar* current = webkit_web_view_get_uri(view);
            const std::string failed = failingUri ? failingUri : "";
            switch (decideLoadError(code, true, current ? current : "", failed)) {
            case LoadErrorAction::Ignore:
                return TRUE;
            case LoadErrorAction::ShowFullPage:
            case LoadErrorAction::ShowShortPage:
                writeSoftwareLog(loadErrorLogLine(code));
                // The failed address serves as content and base URI, so the view goes on showing
                // it as its address and a reload asks for it again.
                webkit_web_view_load_alternate_html(
                    view, toUtf8(fullErrorPage(windowOf(data).shell().settings.contacts)).c_str(),
                    failed.c_str(), failed.c_str());
                return TRUE;
            }
        } catch (...) {
        }
        return FALSE;
    }

    static gboolean onTlsError(WebKitWebView* view, gchar* failingUri, GTlsCertificate* certificate,
                               GTlsCertificateFlags flags, gpointer) noexcept {
        try {
            std::vector<std::string> chain;
            // Walks from the server's certificate up through its issuers, so the chain is in that
            // order. The issuer pointer is borrowed, but g_object_get hands over a reference to
            // the byte array, which is released once its bytes are copied. A certificate without
            // DER data ends the walk with what was gathered so far.
            for (GTlsCertificate* c = certificate; c; c = g_tls_certificate_get_issuer(c)) {
                GByteArray* der = nullptr;
                g_object_get(c, "certificate", &der, nullptr);
                if (!der)
                    break;
                chain.emplace_back(reinterpret_cast<const char*>(der->data), der->len);
                g_byte_array_unref(der);
            }
            const unsigned tls = static_cast<unsigned>(flags);
            // The request is not continued, and the page offers no way on.
            const std::string page =
                certificateErrorPageUrl(failingUri ? failingUri : "", certErrorFromTlsFlags(tls),
                                        certStatusFromTlsFlags(tls), chain);
            webkit_web_view_load_uri(view, page.c_str());
        } catch (...) {
        }
        return TRUE;
    }

    // Connected with the view as its data, so it goes when the view goes.
    static void onResourceFailed(WebKitWebResource* resource, GError* error,
                                 gpointer data) noexcept {
        try {
            auto* view = static_cast<WebKitWebView*>(data);
            if (resource == webkit_web_view_get_main_resource(view))
                return; // the main frame's failure is load-failed's
            const int code = netErrorFromEngine(g_quark_to_string(error->domain), error->code);
            const gchar* uri = webkit_web_resource_get_uri(resource);
            const std::string failed = uri ? uri : "";
            // WebKit does not say whether the resource was a frame's page:
            // the page is asked which of its frames shows this address.
            if (decideLoadError(code, false, "", failed) != LoadErrorAction::ShowShortPage)
                return;
            const std::string script = shortPageScript(failed);
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, kFramesWorld, nullptr,
                                                nullptr, onShortPageShown, GINT_TO_POINTER(code));
        } catch (...) {
        }
    }

    static void onResourceStarted(WebKitWebView* view, WebKitWebResource* resource,
                                  WebKitURIRequest*, gpointer) noexcept {
        g_signal_connect_object(resource, "failed", G_CALLBACK(onResourceFailed), view,
                                GConnectFlags(0));
    }

    static gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message,
                                  gpointer data) noexcept {
        const char* name = webkit_user_message_get_name(message);
        if (!name || std::strcmp(name, kMainFrameTrustMessage) != 0)
            return FALSE;
        GVariant* parameters = webkit_user_message_get_parameters(message);
        // The type is checked before the value is read, because g_variant_get_boolean demands a
        // boolean. A missing or wrongly typed parameter counts as untrusted, not as unknown.
        const bool trusted = parameters &&
                             g_variant_is_of_type(parameters, G_VARIANT_TYPE_BOOLEAN) &&
                             g_variant_get_boolean(parameters);
        windowOf(data).mainFrameTrust() =
            trusted ? MainFrameTrust::Trusted : MainFrameTrust::Untrusted;
        return TRUE;
    }

    static gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* request,
                                 gpointer) noexcept {
        if (!WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request))
            return FALSE; // WebKit's default: refused
        webkit_permission_request_allow(request);
        return TRUE;
    }

    static gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog,
                                   gpointer data) noexcept {
        const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
        if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)
            return FALSE; // prompt and before-unload: WebKit's own
        showScriptDialog(windowOf(data).window(), view, dialog);
        return TRUE;
    }

    // Calls startLoading again after a renderer crash, at the pace crashLimiter allows: at once
    // when the wait is zero, else from a one-shot timer. The timer's id is kept in the window,
    // where 0 means none is pending.
    static void onWebProcessTerminated(WebKitWebView* view,
                                       WebKitWebProcessTerminationReason reason,
                                       gpointer data) noexcept {
        try {
            if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
                return;
            ShellWindow& window = windowOf(data);
            window.mainFrameTrust() = MainFrameTrust::Unknown;
            const gchar* uri = webkit_web_view_get_uri(view);
            writeSoftwareLogWith(std::string("render process terminated: ") +
                                     (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                          ? "memory limit"
                                          : "crashed") +
                                     " ",
                                 uri ? uri : "");
            if (!shouldReloadAfterCrash(window.startUrl(), uri ? uri : ""))
                return;
            const auto wait = window.crashLimiter().reserveReload(CrashReloadLimiter::Clock::now());
            guint& timer = window.crashReloadTimer();
            // A second crash replaces the pending reload, so at most one is waiting.
            if (timer)
                g_source_remove(timer);
            timer = 0;
            if (wait <= CrashReloadLimiter::Clock::duration::zero()) {
                window.startLoading();
                return;
            }
            // The cast rounds down, so a wait of 1500.7 ms gives 1500; the added 1 makes it 1501,
            // and the timer does not fire before the wait is over.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
            timer = g_timeout_add(
                static_cast<guint>(ms + 1),
                [](gpointer data) -> gboolean {
                    ShellWindow& window = windowOf(data);
                    // Cleared before loading, because the source ends with this call and its id
                    // must not reach g_source_remove later. The lambda holds the window by plain
                    // pointer, so the window must not go while the timer is pending.
                    window.crashReloadTimer() = 0;
                    window.startLoading();
                    return G_SOURCE_REMOVE;
                },
                &window);
        } catch (...) {
        }
    }

    static gboolean refuseLinkDrag(GdkDragContext* context, guint time) {
        std::vector<std::string> targets;
        // The list belongs to the drag context and is not freed, while each name from
        // gdk_atom_name is a fresh copy that must be.
        for (GList* item = gdk_drag_context_list_targets(context); item; item = item->next) {
            gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(item->data));
            targets.emplace_back(name ? name : "");
            g_free(name);
        }
        if (!dragCarriesLink(targets))
            return FALSE;
        // No action tells the drag's source that a drop would not be taken here; TRUE then keeps
        // WebKit's own handler from accepting it. A drag of plain files returns FALSE above and
        // reaches the page.
        gdk_drag_status(context, GdkDragAction(0), time);
        return TRUE;
    }

    static gboolean onDragMotion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                 gpointer) noexcept {
        return refuseLinkDrag(context, time);
    }

    static gboolean onDragDrop(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                               gpointer) noexcept {
        if (!refuseLinkDrag(context, time))
            return FALSE;
        // A refused drop must still be finished, or the source would go on waiting. The two FALSE
        // values report failure and tell it to keep its data.
        gtk_drag_finish(context, FALSE, FALSE, time);
        return TRUE;
    }

    // Runs ahead of WebKit, since it is connected to the window. A key that is not consumed goes
    // on to the page after its action has run, and WebKit may send the same event back to the
    // window, which lastKeyPassedOn recognises.
    static gboolean onKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer data) noexcept {
        try {
            ShellWindow& window = windowOf(data);
            // The address entry keeps its own keys.
            GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(widget));
            if (focus && GTK_IS_ENTRY(focus))
                return FALSE;
            const KeyDecision decision =
                decideKey(keyOf(event->keyval), modifierBits(event->state));
            if (decision.action == KeyAction::None)
                return FALSE;
            // The same press handed back by WebKit: already acted on.
            const std::pair<guint, guint32> press{event->keyval, event->time};
            // Key value and event time together identify a press: pressing the same key again, or
            // an auto-repeat, brings a new time and acts again. A consumed key does not reach
            // WebKit, so it needs no such record.
            if (!decision.consumed && window.lastKeyPassedOn() == press)
                return FALSE;
            if (!decision.consumed)
                window.lastKeyPassedOn() = press;
            switch (decision.action) {
            case KeyAction::None:
            case KeyAction::Swallow:
                break;
            case KeyAction::Reload:
                window.link().post(WM_COMMAND, kCommandReload, 0);
                break;
            case KeyAction::ShowInspector:
                if (window.view())
                    showInspector(window.view());
                break;
            case KeyAction::AskClearCache:
                if (askClearCache(window.window()))
                    clearCacheNow(window);
                break;
            case KeyAction::ToggleFullScreen:
                // The host window's full screen, whichever window has the key.
                if (HostLink* host = window.shell().hostLink)
                    host->post(MSG_SET_FULL_SCREEN, 2, 0);
                break;
            }
            return decision.consumed ? TRUE : FALSE;
        } catch (...) {
            return FALSE;
        }
    }
};

} // namespace

// Serves both key events and clicks. Several GDK masks may feed one bit, and setting it twice does
// no harm: Super often arrives as both GDK_SUPER_MASK and GDK_MOD4_MASK. Control with Num Lock on
// gives ControlModifier | NumLockModifier, so the locks stay apart and the rules can pass over
// them.
unsigned modifierBits(guint state) {
    unsigned bits = 0;
    const struct {
        guint gdk;
        unsigned ours;
    } table[] = {
        {GDK_SHIFT_MASK, ShiftModifier},
        {GDK_CONTROL_MASK, ControlModifier},
        {GDK_MOD1_MASK, AltModifier},
        {GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK | GDK_MOD4_MASK, SuperModifier},
        {GDK_LOCK_MASK, CapsLockModifier},
        {GDK_MOD2_MASK, NumLockModifier},
        {GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK |
             GDK_BUTTON5_MASK,
         MouseButtonModifier},
        {GDK_MOD3_MASK | GDK_MOD5_MASK, OtherModifier},
    };
    for (const auto& entry : table)
        if (state & entry.gdk)
            bits |= entry.ours;
    return bits;
}

// Call it once per window, after its view and GTK window exist; a second call would connect each
// handler again, and one event would then act twice.
void connectEngineSignals(ShellWindow& window) {
    WebKitWebView* view = window.view();
    gpointer self = &window;
    g_signal_connect(view, "context-menu", G_CALLBACK(Client::onContextMenu), self);
    g_signal_connect(view, "decide-policy", G_CALLBACK(Client::onDecidePolicy), self);
    g_signal_connect(view, "create", G_CALLBACK(Client::onCreate), self);
    g_signal_connect(view, "ready-to-show", G_CALLBACK(Client::onReadyToShow), self);
    g_signal_connect(view, "load-changed", G_CALLBACK(Client::onLoadChanged), self);
    g_signal_connect(view, "notify::is-loading", G_CALLBACK(Client::onLoadingState), self);
    g_signal_connect(webkit_web_view_get_back_forward_list(view), "changed",
                     G_CALLBACK(Client::onHistoryChanged), self);
    g_signal_connect(view, "notify::uri", G_CALLBACK(Client::onUri), self);
    g_signal_connect(view, "load-failed", G_CALLBACK(Client::onLoadFailed), self);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(Client::onTlsError), self);
    g_signal_connect(view, "resource-load-started", G_CALLBACK(Client::onResourceStarted), self);
    g_signal_connect(view, "permission-request", G_CALLBACK(Client::onPermission), self);
    g_signal_connect(view, "user-message-received", G_CALLBACK(Client::onUserMessage), self);
    g_signal_connect(view, "script-dialog", G_CALLBACK(Client::onScriptDialog), self);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(Client::onWebProcessTerminated),
                     self);
    g_signal_connect(view, "drag-motion", G_CALLBACK(Client::onDragMotion), self);
    g_signal_connect(view, "drag-drop", G_CALLBACK(Client::onDragDrop), self);
    // On the window, so the key is seen before WebKit's own handling.
    g_signal_connect(window.window(), "key-press-event", G_CALLBACK(Client::onKeyPress), self);
}

} // namespace marvix
