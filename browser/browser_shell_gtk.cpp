// The shell that owns the host's windows: the WebKit context, the host
// window, popups and new-tab windows, and the session cookies kept between
// runs.
#include "browser/shell_gtk.h"

#include "browser/modal_box_gtk.h"
#include "browser/upgrade_progress_dialog.h"

#include "browser/session_cookies.h"
#include "common/logging.h"
#include "common/private_files.h"
#include "common/text.h"
#include "mailbox/messages.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace marvix {

namespace {

// The start page waits at most this long for the kept cookies to be back.
constexpr guint kCookieRestoreLimitMs = 3000;
// At shutdown, WebKit's answer with the session cookies is waited for at
// most this long.
constexpr guint kCookieSaveLimitMs = 5000;

GdkMonitor* primaryMonitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return nullptr;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    return monitor;
}

} // namespace

void primaryScreenSize(int& width, int& height) {
    width = 1920;
    height = 1080;
    GdkMonitor* monitor = primaryMonitor();
    if (!monitor)
        return;
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    if (geometry.width > 0 && geometry.height > 0) {
        width = geometry.width;
        height = geometry.height;
    }
}

WindowRect primaryWorkArea() {
    WindowRect area{0, 0, 1920, 1080};
    if (GdkMonitor* monitor = primaryMonitor()) {
        GdkRectangle rect;
        gdk_monitor_get_workarea(monitor, &rect);
        if (rect.width <= 0 || rect.height <= 0)
            gdk_monitor_get_geometry(monitor, &rect);
        if (rect.width > 0 && rect.height > 0)
            area = {rect.x, rect.y, rect.width, rect.height};
    }
    return area;
}

namespace {

// What every new web process is told at its start; the trusted origins in
// it change after a resolution run.
EngineOptions g_extensionData;

void setExtensionData(WebKitWebContext* context, const EngineOptions& options) {
    g_extensionData = options;
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new("(sssss)", options.mailboxPath.c_str(), options.appFolder.c_str(),
                               options.printerDevice.c_str(), options.serviceIniPath.c_str(),
                               options.trustedOrigins.c_str()));
}

// The cookie database holds the shop's login. WebKit's network process
// creates it with the umask's mode; SQLite gives its journal files the
// database's mode. So the folder (0700) and an empty database file (0600, a
// valid empty database for SQLite) are made before WebKit opens them, and
// those left by an earlier version are closed to others.
void keepCookieStorePrivate(const std::string& folder, const std::string& database) {
    if (!makePrivateFolders(folder))
        return;
    restrictToOwner(folder);
    const int fd = createPrivateFile(database, O_WRONLY);
    if (fd >= 0)
        close(fd);
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        restrictToOwner(database + suffix);
}

} // namespace

WebKitWebContext* createWebContext(const EngineOptions& options) {
    WebKitWebsiteDataManager* manager = nullptr;
    if (!options.cacheFolder.empty()) {
        const std::string cache = options.cacheFolder + "cache";
        const std::string data = options.cacheFolder + "data";
        manager = webkit_website_data_manager_new("base-cache-directory", cache.c_str(),
                                                  "base-data-directory", data.c_str(), nullptr);
        // Cookies live with the cache, so clearing the cache signs the shop
        // out as it always has.
        const std::string cookies = options.cacheFolder + "cookies.sqlite";
        keepCookieStorePrivate(options.cacheFolder, cookies);
        webkit_cookie_manager_set_persistent_storage(
            webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
            WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    } else {
        manager = webkit_website_data_manager_new(nullptr);
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    const gchar* chinese[] = {"zh-CN", "zh", nullptr};
    const gchar* locale[] = {"zh-CN", nullptr};
    webkit_web_context_set_preferred_languages(context,
                                               options.chineseSystemLanguage ? chinese : locale);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);

    if (!options.extensionsFolder.empty())
        webkit_web_context_set_web_extensions_directory(context, options.extensionsFolder.c_str());
    // The web processes learn where the mailbox is, which folder holds the
    // client's logs and which file its settings (WebKit's own program is
    // theirs), the fixed printer, so the page's printer question matches
    // what prints, and which origins are the service's.
    setExtensionData(context, options);
    return context;
}

WebKitSettings* newViewSettings() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The developer tools open only through Ctrl+Shift+F12, which turns the
    // extras on for that moment; with them off, WebKit's own shortcuts and
    // menu entries lead nowhere.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The page opens its popups from script whenever it likes; none is ever
    // refused.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    return settings;
}

BrowserShell::BrowserShell(WebKitWebContext* context, HostServices& services,
                           ShellSettings settings)
    : m_impl(std::make_unique<Impl>(context, services, std::move(settings))) {
    connectDownloads(*m_impl);
}

BrowserShell::~BrowserShell() {
    if (m_impl->cookieTimeout)
        g_source_remove(m_impl->cookieTimeout);
    if (m_impl->reapSource)
        g_source_remove(m_impl->reapSource);
    g_signal_handlers_disconnect_by_data(m_impl->context, m_impl.get());
    m_impl->windows.clear();
    // A hidden upgrade dialog belongs to no window; it goes with the shell.
    UpgradeProgressDialog::destroy();
}

void BrowserShell::Impl::refreshTrust() {
    if (!settings.trustedOrigins)
        return;
    OriginTrust now = settings.trustedOrigins();
    if (now.toText() == trust.toText())
        return;
    trust = std::move(now);
    EngineOptions options = g_extensionData;
    options.trustedOrigins = trust.toText();
    setExtensionData(context, options);
    webkit_web_context_send_message_to_all_extensions(
        context, webkit_user_message_new(kTrustedOriginsMessage,
                                         g_variant_new_string(options.trustedOrigins.c_str())));
    writeSoftwareLogUtf8("trusted origins: " + options.trustedOrigins);
}

ShellView& BrowserShell::openHostWindow(WindowRect placement, HostLink& hostLink) {
    Impl& shell = *m_impl;
    if (shell.settings.trustedOrigins)
        shell.trust = shell.settings.trustedOrigins();
    shell.hostLink = &hostLink;
    auto window = std::make_unique<ShellWindow>(shell, WindowKind::Host, shell.settings.startUrl,
                                                &hostLink, &placement);
    shell.host = window.get();
    shell.windows.push_back(std::move(window));
    shell.restoreSessionCookies();
    return *shell.host;
}

void BrowserShell::closeAll() {
    m_impl->closeAll();
}

ShellWindow* BrowserShell::Impl::windowOf(WebKitWebView* view) const {
    for (const auto& window : windows)
        if (window->view() == view && window->alive())
            return window.get();
    return nullptr;
}

void BrowserShell::Impl::openWindowWithControls(const std::string& url) {
    windows.push_back(
        std::make_unique<ShellWindow>(*this, WindowKind::WithControls, url, nullptr, nullptr));
}

WebKitWebView* BrowserShell::Impl::createPopup(ShellWindow& opener,
                                               WebKitNavigationAction* action) {
    // The name the page announced for window.open; a link or form with a
    // target brings its own, which WebKit passes on.
    const gchar* frame = webkit_navigation_action_get_frame_name(action);
    const std::string target = frame ? frame : "";
    const uint64_t page = webkit_web_view_get_page_id(opener.view());
    const std::optional<AnnouncedPopup> announced = popupNames.take(page, toUtf16(target));
    const std::string name = announced ? toUtf8(announced->name) : target;
    // Only the service's own pages place their popups by name, and only
    // with their word for this very popup: a popup nobody announced (made
    // in a way the extension does not see) is any frame's, and so an
    // ordinary window with controls.
    const bool trusted =
        opener.mainFrameTrusted() && announced && announced->opener == PopupOpener::Trusted;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener.view(), "settings",
                     webkit_web_view_get_settings(opener.view()), nullptr));
    if (trusted) {
        const PopupPlacement placement = popupPlacement(name, primaryWorkArea());
        GtkWindow* owner = host && host->alive() ? host->window() : opener.window();
        windows.push_back(
            std::make_unique<ShellWindow>(*this, view, &placement, uri ? uri : "", owner));
    } else {
        writeSoftwareLogWith("popup of a page that is not the service's opens with controls: ",
                             uri ? uri : "");
        windows.push_back(
            std::make_unique<ShellWindow>(*this, view, nullptr, uri ? uri : "", nullptr));
    }
    windows.back()->setPopupName(toUtf16(name));
    return view;
}

void BrowserShell::Impl::windowDestroyed(ShellWindow* window) {
    const bool anyLeft =
        std::any_of(windows.begin(), windows.end(), [](const auto& w) { return w->alive(); });
    // Not from inside its own signal handler: the object goes a moment
    // later, once GTK is done with the window. The host window's object
    // stays until the shell goes (the window procedure points at it).
    if (window != host && !reapSource)
        reapSource = g_idle_add(
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                self->reapSource = 0;
                auto& list = self->windows;
                list.erase(std::remove_if(
                               list.begin(), list.end(),
                               [&](const auto& w) { return !w->alive() && w.get() != self->host; }),
                           list.end());
                return G_SOURCE_REMOVE;
            },
            this);
    if (!anyLeft)
        gtk_main_quit();
}

void BrowserShell::Impl::closeAll() {
    // A box still on the screen would keep its loop, and the process, going
    // after the last window.
    closeRunningBoxes();
    // One at a time, asking each time: a popup goes with the host window
    // that owns it.
    for (const auto& window : windows)
        if (window->alive())
            gtk_widget_destroy(GTK_WIDGET(window->window()));
}

// Session cookies ---------------------------------------------------------

namespace {

WebKitCookieManager* cookieManager(WebKitWebContext* context) {
    return webkit_website_data_manager_get_cookie_manager(
        webkit_web_context_get_website_data_manager(context));
}

SoupCookie* toSoupCookie(const StoredCookie& stored) {
    SoupCookie* cookie = soup_cookie_new(stored.name.c_str(), stored.value.c_str(),
                                         stored.domain.c_str(), stored.path.c_str(), -1);
    soup_cookie_set_secure(cookie, stored.secure);
    soup_cookie_set_http_only(cookie, stored.httpOnly);
    switch (stored.sameSite) {
    case CookieSameSite::None:
        soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_NONE);
        break;
    case CookieSameSite::Lax:
        soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_LAX);
        break;
    case CookieSameSite::Strict:
        soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_STRICT);
        break;
    case CookieSameSite::Unset:
        break;
    }
    return cookie;
}

StoredCookie fromSoupCookie(SoupCookie* cookie) {
    StoredCookie stored;
    stored.name = soup_cookie_get_name(cookie);
    stored.value = soup_cookie_get_value(cookie);
    stored.domain = soup_cookie_get_domain(cookie);
    const char* path = soup_cookie_get_path(cookie);
    stored.path = path && *path ? path : "/";
    stored.secure = soup_cookie_get_secure(cookie);
    stored.httpOnly = soup_cookie_get_http_only(cookie);
    switch (soup_cookie_get_same_site_policy(cookie)) {
    case SOUP_SAME_SITE_POLICY_NONE:
        stored.sameSite = CookieSameSite::None;
        break;
    case SOUP_SAME_SITE_POLICY_LAX:
        stored.sameSite = CookieSameSite::Lax;
        break;
    case SOUP_SAME_SITE_POLICY_STRICT:
        stored.sameSite = CookieSameSite::Strict;
        break;
    }
    return stored;
}

} // namespace

void BrowserShell::Impl::restoreSessionCookies() {
    std::vector<StoredCookie> kept;
    if (!settings.sessionCookiesPath.empty())
        kept = loadSessionCookies(settings.sessionCookiesPath);
    if (kept.empty()) {
        sessionCookiesRestored();
        return;
    }
    WebKitCookieManager* manager = cookieManager(context);
    pendingCookies = static_cast<int>(kept.size());
    for (const StoredCookie& stored : kept) {
        SoupCookie* cookie = toSoupCookie(stored);
        webkit_cookie_manager_add_cookie(
            manager, cookie, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                        nullptr);
                auto* self = static_cast<Impl*>(data);
                if (self->pendingCookies > 0 && --self->pendingCookies == 0)
                    self->sessionCookiesRestored();
            },
            this);
        soup_cookie_free(cookie);
    }
    // The start page never waits for good on a store that does not answer.
    cookieTimeout = g_timeout_add(
        kCookieRestoreLimitMs,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<Impl*>(data);
            self->cookieTimeout = 0;
            if (self->pendingCookies > 0) {
                writeSoftwareLogUtf8("session cookies: WebKit did not take them in time");
                self->pendingCookies = 0;
                self->sessionCookiesRestored();
            }
            return G_SOURCE_REMOVE;
        },
        this);
}

void BrowserShell::Impl::sessionCookiesRestored() {
    if (cookieTimeout) {
        g_source_remove(cookieTimeout);
        cookieTimeout = 0;
    }
    if (host && host->alive())
        host->startLoading();
}

void BrowserShell::Impl::dropSessionCookies() {
    if (!settings.sessionCookiesPath.empty())
        removeSessionCookies(settings.sessionCookiesPath);
}

void BrowserShell::keepSessionCookies() {
    if (m_impl->settings.sessionCookiesPath.empty())
        return;
    // On the heap: when WebKit answers too late, the answer still finds it.
    struct Wait {
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        std::vector<StoredCookie> cookies;
        bool answered = false;
        bool abandoned = false;
        ~Wait() { g_main_loop_unref(loop); }
    };
    auto* wait = new Wait;
    webkit_cookie_manager_get_all_cookies(
        cookieManager(m_impl->context), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* wait = static_cast<Wait*>(data);
            GList* cookies = webkit_cookie_manager_get_all_cookies_finish(
                WEBKIT_COOKIE_MANAGER(source), result, nullptr);
            for (GList* item = cookies; item; item = item->next) {
                auto* cookie = static_cast<SoupCookie*>(item->data);
                // Only session cookies: WebKit's own store keeps the others.
                if (!soup_cookie_get_expires(cookie))
                    wait->cookies.push_back(fromSoupCookie(cookie));
            }
            g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
            if (wait->abandoned) {
                delete wait;
                return;
            }
            wait->answered = true;
            g_main_loop_quit(wait->loop);
        },
        wait);
    const guint limit = g_timeout_add(
        kCookieSaveLimitMs,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<Wait*>(data)->loop);
            return G_SOURCE_REMOVE;
        },
        wait);
    g_main_loop_run(wait->loop);
    if (!wait->answered) {
        writeSoftwareLogUtf8("session cookies: WebKit did not answer in time");
        wait->abandoned = true;
        return;
    }
    g_source_remove(limit);
    if (!saveSessionCookies(m_impl->settings.sessionCookiesPath, wait->cookies))
        writeSoftwareLogUtf8("session cookies: cannot write " +
                             m_impl->settings.sessionCookiesPath);
    delete wait;
}

} // namespace marvix
