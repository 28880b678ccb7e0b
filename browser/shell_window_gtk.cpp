#include "browser/shell_window.h"

#include "browser/full_screen_gtk.h"
#include "common/logging.h"
#include "common/product.h"
#include "common/text.h"
#include "mailbox/messages.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <exception>

namespace marvix {

namespace {

// Dialog sizes in pixels for the dialog units of the original layout
// (LoadingDialog 204 x 80, DownloadDoneDialog 121 x 52) at the usual font.
constexpr int kLoadingWidth = 306, kLoadingHeight = 120;
constexpr int kDownloadDoneWidth = 182, kDownloadDoneHeight = 84;

constexpr unsigned kLoadingTickMs = 100;

} // namespace

void primaryScreenSize(int& width, int& height) {
    width = 1920;
    height = 1080;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return;
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    if (geometry.width > 0 && geometry.height > 0) {
        width = geometry.width;
        height = geometry.height;
    }
}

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
    // theirs), and the fixed printer, so the page's printer question matches
    // what prints.
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new("(ssss)", options.mailboxPath.c_str(), options.appFolder.c_str(),
                               options.printerDevice.c_str(), options.serviceIniPath.c_str()));
    return context;
}

// The C signal handlers: one noexcept boundary each, so no exception ever
// unwinds through GTK.
struct ShellWindow::Callbacks {
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
        auto* self = static_cast<ShellWindow*>(data);
        if (self->m_view && !self->m_closing) {
            // Let the page run its unload handlers; WebKit then asks us to
            // close ("close" below). A second close request while that is
            // pending destroys the window at once.
            self->m_closing = true;
            webkit_web_view_try_close(self->m_view);
            return TRUE;
        }
        return FALSE;
    }

    static void onViewClose(WebKitWebView*, gpointer data) noexcept {
        auto* self = static_cast<ShellWindow*>(data);
        if (self->m_window)
            gtk_widget_destroy(self->m_window);
    }

    static void onDestroy(GtkWidget*, gpointer data) noexcept {
        auto* self = static_cast<ShellWindow*>(data);
        self->m_window = nullptr;
        self->m_view = nullptr;
        self->closeLoadingDialog();
        // The host window is the last top-level window: the loop ends.
        gtk_main_quit();
    }

    static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) noexcept {
        auto* self = static_cast<ShellWindow*>(data);
        self->m_iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }

    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
        auto* self = static_cast<ShellWindow*>(data);
        if (event == WEBKIT_LOAD_FINISHED)
            self->m_link.post(WM_COMMAND, CMD_PAGE_LOADED, 0);
    }

    static gboolean onLoadingTick(gpointer data) noexcept {
        auto* self = static_cast<ShellWindow*>(data);
        if (!self->m_loadingBar)
            return G_SOURCE_REMOVE;
        self->m_loadingPosition += 2;
        if (self->m_loadingPosition >= 100)
            self->m_loadingPosition = 0;
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(self->m_loadingBar),
                                      self->m_loadingPosition / 100.0);
        return G_SOURCE_CONTINUE;
    }

    static void onLoadingDestroyed(GtkWidget*, gpointer data) noexcept {
        auto* self = static_cast<ShellWindow*>(data);
        if (self->m_loadingTimer)
            g_source_remove(self->m_loadingTimer);
        self->m_loadingTimer = 0;
        self->m_loadingDialog = nullptr;
        self->m_loadingBar = nullptr;
    }
};

ShellWindow::ShellWindow(WebKitWebContext* context, const std::string& startUrl,
                         WindowRect placement, HostLink& link)
    : m_startUrl(startUrl), m_placement(placement), m_link(link) {
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(m_window);
    // The title is fixed: the page's own title never replaces it, since
    // second starts and web processes find the host by it.
    gtk_window_set_title(window, toUtf8(hostWindowTitle()).c_str());
    gtk_window_set_default_size(window, placement.width, placement.height);
    gtk_window_move(window, placement.x, placement.y);

    // WebKit runs the page's script in its own process, so a second
    // WebKitSettings per view would not help; one per window is enough.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    m_view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));

    g_signal_connect(m_window, "delete-event", G_CALLBACK(Callbacks::onDelete), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(Callbacks::onDestroy), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(Callbacks::onWindowState), this);
    g_signal_connect(m_view, "close", G_CALLBACK(Callbacks::onViewClose), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(Callbacks::onLoadChanged), this);
    routePageFullScreen(m_view, *this);

    gtk_widget_show_all(m_window);
    createLoadingDialog();
    webkit_web_view_load_uri(m_view, m_startUrl.c_str());
}

ShellWindow::~ShellWindow() {
    closeLoadingDialog();
    if (m_window) {
        GtkWidget* window = m_window;
        g_signal_handlers_disconnect_by_data(window, this);
        if (m_view)
            g_signal_handlers_disconnect_by_data(m_view, this);
        m_window = nullptr;
        m_view = nullptr;
        gtk_widget_destroy(window);
    }
}

void ShellWindow::placeOver(GtkWidget* dialog, int width, int height, int verticalDivisor) {
    int x = m_placement.x, y = m_placement.y;
    int w = m_placement.width, h = m_placement.height;
    if (m_window) {
        gtk_window_get_position(GTK_WINDOW(m_window), &x, &y);
        gtk_window_get_size(GTK_WINDOW(m_window), &w, &h);
    }
    gtk_window_move(GTK_WINDOW(dialog), x + (w - width) / 2, y + (h - height) / verticalDivisor);
}

void ShellWindow::createLoadingDialog() {
    // A pop-up without caption that takes no input: it only says that the
    // page is on its way.
    m_loadingDialog = gtk_window_new(GTK_WINDOW_POPUP);
    GtkWindow* dialog = GTK_WINDOW(m_loadingDialog);
    gtk_window_set_transient_for(dialog, GTK_WINDOW(m_window));
    gtk_window_set_accept_focus(dialog, FALSE);
    gtk_window_set_default_size(dialog, kLoadingWidth, kLoadingHeight);
    gtk_widget_set_size_request(m_loadingDialog, kLoadingWidth, kLoadingHeight);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 20);
    GtkWidget* label = gtk_label_new("加载中，请稍候...");
    m_loadingBar = gtk_progress_bar_new();
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), m_loadingBar, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(m_loadingDialog), box);
    gtk_widget_set_sensitive(box, FALSE);

    placeOver(m_loadingDialog, kLoadingWidth, kLoadingHeight, 3);
    g_signal_connect(m_loadingDialog, "destroy", G_CALLBACK(Callbacks::onLoadingDestroyed), this);
    m_loadingPosition = 0;
    m_loadingTimer = g_timeout_add(kLoadingTickMs, Callbacks::onLoadingTick, this);
    gtk_widget_show_all(m_loadingDialog);
}

void ShellWindow::closeLoadingDialog() {
    if (m_loadingDialog)
        gtk_widget_destroy(m_loadingDialog); // onLoadingDestroyed clears the members
}

bool ShellWindow::runScript(const std::string& script) {
    if (!m_view)
        return false;
    // No callback: the page runs the script later, and nothing here waits
    // for it (the page may itself be waiting for us).
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return true;
}

void ShellWindow::loadStartPage() {
    if (m_view)
        webkit_web_view_load_uri(m_view, m_startUrl.c_str());
}

void ShellWindow::navigate(Navigation step) {
    if (!m_view)
        return;
    switch (step) {
    case Navigation::Back:
        webkit_web_view_go_back(m_view);
        break;
    case Navigation::Forward:
        webkit_web_view_go_forward(m_view);
        break;
    case Navigation::Reload:
        webkit_web_view_reload(m_view);
        break;
    case Navigation::Stop:
        webkit_web_view_stop_loading(m_view);
        break;
    }
}

void ShellWindow::showDownloadDone() {
    if (!m_window)
        return;
    GtkWidget* dialog = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(dialog);
    gtk_window_set_title(window, "文件下载");
    gtk_window_set_transient_for(window, GTK_WINDOW(m_window));
    gtk_window_set_destroy_with_parent(window, TRUE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_default_size(window, kDownloadDoneWidth, kDownloadDoneHeight);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    GtkWidget* button = gtk_button_new_with_label("确定");
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new("文件下载完成"), TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(dialog), box);
    g_signal_connect_swapped(button, "clicked", G_CALLBACK(gtk_widget_destroy), dialog);

    placeOver(dialog, kDownloadDoneWidth, kDownloadDoneHeight, 2);
    gtk_widget_show_all(dialog);
}

void ShellWindow::showMessage(std::u16string_view text) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", toUtf8(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), toUtf8(u"提示").c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

void ShellWindow::applyFullScreenRequest(int code) {
    if (m_window)
        layOutFullScreen(GTK_WINDOW(m_window), m_fullScreen.request(code), m_view);
}

void ShellWindow::present() {
    if (!m_window)
        return;
    // As a second start always did: a minimised window stays minimised.
    if (m_iconified)
        return;
    gtk_window_present(GTK_WINDOW(m_window));
}

void ShellWindow::closeAll() {
    if (m_window)
        gtk_widget_destroy(m_window);
}

} // namespace marvix
