// One top-level window of the host: the host window, a window with controls
// or a popup, with its WebKit view. What the window procedure asks of it
// (ShellView) is carried out here; WebKit's questions are answered in
// shell_client_gtk.cpp.
#include "browser/shell_gtk.h"
#include "browser/upgrade_progress_dialog.h"

#include "browser/display_backend.h"
#include "browser/full_screen_gtk.h"
#include "browser/page_rules.h"
#include "common/product.h"
#include "common/text.h"
#include "mailbox/messages.h"

#include <algorithm>

namespace marvix {

namespace {

// The button row of a window with controls, in logical units (scaled by the
// screen's resolution, 96 per inch being 1).
constexpr int kButtonWidth = 72, kButtonHeight = 24;

const char* const kButtonLabels[] = {"Back", "Forward", "Reload", "Stop"};
constexpr uint32_t kButtonCommands[] = {kCommandBack, kCommandForward, kCommandReload,
                                        kCommandStop};

int logicalUnits(GtkWidget* widget, int units) {
    GdkScreen* screen = gtk_widget_get_screen(widget);
    const double dpi = screen ? gdk_screen_get_resolution(screen) : -1;
    if (dpi <= 0)
        return units;
    return std::max(1, static_cast<int>(units * dpi / 96.0));
}

void postCommand(ShellWindow& window, uint32_t command) {
    window.link().post(WM_COMMAND, command, 0);
}

} // namespace

// The C signal handlers of the window itself: one noexcept boundary each, so
// no exception ever unwinds through GTK.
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
        if (self->m_crashReloadTimer)
            g_source_remove(self->m_crashReloadTimer);
        self->m_crashReloadTimer = 0;
        if (self->m_view) {
            g_signal_handlers_disconnect_by_data(self->m_view, self);
            g_signal_handlers_disconnect_by_data(
                webkit_web_view_get_back_forward_list(self->m_view), self);
        }
        self->m_window = nullptr;
        self->m_view = nullptr;
        self->closeLoadingDialog();
        if (self->m_findDialog)
            gtk_widget_destroy(self->m_findDialog);
        self->m_shell.windowDestroyed(self);
    }

    static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) noexcept {
        auto* self = static_cast<ShellWindow*>(data);
        self->m_iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }

    static void onButton(GtkButton* button, gpointer data) noexcept {
        auto* self = static_cast<ShellWindow*>(data);
        for (int i = 0; i < 4; ++i)
            if (self->m_buttons[i] == GTK_WIDGET(button))
                postCommand(*self, kButtonCommands[i]);
    }

    static void onAddressEntered(GtkEntry* entry, gpointer data) noexcept {
        auto* self = static_cast<ShellWindow*>(data);
        const gchar* text = gtk_entry_get_text(entry);
        if (text && *text)
            self->load(text);
    }

    static void onMenu(GtkMenuItem* item, gpointer data) noexcept {
        auto* self = static_cast<ShellWindow*>(data);
        postCommand(*self, GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "command")));
    }
};

ShellWindow::ShellWindow(BrowserShell::Impl& shell, WindowKind kind, const std::string& url,
                         HostLink* hostLink, const WindowRect* placement)
    : m_shell(shell), m_kind(kind), m_startUrl(url), m_hostLink(hostLink) {
    if (!m_hostLink)
        createOwnProcedure("tab ");
    WebKitSettings* settings = newViewSettings();
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context,
                                          "settings", settings, nullptr));
    g_object_unref(settings);

    // Both kinds carry the host's title: a window opened for a new tab is
    // found by it just like the host window.
    createWindow(toUtf8(hostWindowTitle()));
    GtkWindow* window = GTK_WINDOW(m_window);
    // The page's own Fullscreen API shares the host window's full-screen
    // flag with setFullScreen and F11.
    if (m_kind == WindowKind::Host)
        routePageFullScreen(m_view, *this);
    if (placement) {
        m_placement = *placement;
        gtk_window_set_default_size(window, placement->width, placement->height);
        gtk_window_move(window, placement->x, placement->y);
    } else {
        // The system chooses the position; the size is a comfortable part
        // of the screen.
        const WindowRect area = primaryWorkArea();
        m_placement = {area.x, area.y, area.width * 3 / 4, area.height * 3 / 4};
        gtk_window_set_default_size(window, m_placement.width, m_placement.height);
    }
    gtk_widget_show_all(m_window);
    gtk_widget_grab_focus(GTK_WIDGET(m_view));
    m_loadingDialog = createLoadingDialog(window);
    g_signal_connect(m_loadingDialog, "destroy", G_CALLBACK(gtk_widget_destroyed),
                     &m_loadingDialog);
    if (m_kind != WindowKind::Host)
        startLoading();
}

ShellWindow::ShellWindow(BrowserShell::Impl& shell, WebKitWebView* view,
                         const PopupPlacement* placement, const std::string& url, GtkWindow* owner)
    : m_shell(shell), m_kind(placement ? WindowKind::Popup : WindowKind::WithControls),
      m_startUrl(url), m_view(view) {
    createOwnProcedure(placement ? "popup " : "tab ");
    createWindow(toUtf8(popupWindowTitle()));
    GtkWindow* window = GTK_WINDOW(m_window);
    if (!placement) {
        // Framed, with controls, where the system puts it: the page that
        // opened it has no say in its place or its decorations.
        const WindowRect area = primaryWorkArea();
        m_placement = {area.x, area.y, area.width * 3 / 4, area.height * 3 / 4};
        gtk_window_set_default_size(window, m_placement.width, m_placement.height);
        return;
    }
    // Owned by the host window: it stays above it and goes with it.
    if (owner) {
        gtk_window_set_transient_for(window, owner);
        gtk_window_set_destroy_with_parent(window, TRUE);
    }
    gtk_window_set_decorated(window, !placement->borderless);
    const WindowRect& area = placement->clientArea;
    m_placement = {area.x, area.y, std::max(1, area.width), std::max(1, area.height)};
    gtk_window_set_default_size(window, m_placement.width, m_placement.height);
    gtk_window_move(window, m_placement.x, m_placement.y);
}

void ShellWindow::createOwnProcedure(const char* logPrefix) {
    m_ownProcedure = std::make_unique<HostWindowProcedure>(m_shell.services);
    if (!m_shell.settings.messageLog.empty())
        m_ownProcedure->setMessageLog(m_shell.settings.messageLog, logPrefix);
    m_ownProcedure->attachView(this);
    m_ownLink = std::make_shared<MainContextLink>(*m_ownProcedure, g_main_context_default());
}

void ShellWindow::createWindow(const std::string& title) {
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(m_window);
    // The title is fixed: the page's own title never replaces it, since
    // second starts and web processes find the host by it.
    gtk_window_set_title(window, title.c_str());

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (m_kind == WindowKind::WithControls)
        createControls(box);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_window), box);

    g_signal_connect(m_window, "delete-event", G_CALLBACK(Callbacks::onDelete), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(Callbacks::onDestroy), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(Callbacks::onWindowState), this);
    g_signal_connect(m_view, "close", G_CALLBACK(Callbacks::onViewClose), this);
    connectEngineSignals(*this);
}

void ShellWindow::createControls(GtkWidget* box) {
    GtkWidget* menuBar = gtk_menu_bar_new();
    struct Entry {
        const char* label;
        uint32_t command;
    };
    const std::pair<const char*, std::vector<Entry>> menus[] = {
        {"_File", {{"_Find...", kCommandFind}, {"E_xit", kCommandExit}}},
        {"_Help", {{"_About ...", kCommandAbout}}},
    };
    for (const auto& [title, entries] : menus) {
        GtkWidget* top = gtk_menu_item_new_with_mnemonic(title);
        GtkWidget* menu = gtk_menu_new();
        for (const Entry& entry : entries) {
            GtkWidget* item = gtk_menu_item_new_with_mnemonic(entry.label);
            g_object_set_data(G_OBJECT(item), "command", GUINT_TO_POINTER(entry.command));
            g_signal_connect(item, "activate", G_CALLBACK(Callbacks::onMenu), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(menuBar), top);
    }
    gtk_box_pack_start(GTK_BOX(box), menuBar, FALSE, FALSE, 0);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    for (int i = 0; i < 4; ++i) {
        m_buttons[i] = gtk_button_new_with_label(kButtonLabels[i]);
        gtk_widget_set_size_request(m_buttons[i], logicalUnits(row, kButtonWidth),
                                    logicalUnits(row, kButtonHeight));
        gtk_widget_set_sensitive(m_buttons[i], FALSE);
        g_signal_connect(m_buttons[i], "clicked", G_CALLBACK(Callbacks::onButton), this);
        gtk_box_pack_start(GTK_BOX(row), m_buttons[i], FALSE, FALSE, 0);
    }
    m_address = gtk_entry_new();
    gtk_entry_set_max_length(GTK_ENTRY(m_address), kAddressMaxLength);
    g_signal_connect(m_address, "activate", G_CALLBACK(Callbacks::onAddressEntered), this);
    gtk_box_pack_start(GTK_BOX(row), m_address, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
}

ShellWindow::~ShellWindow() {
    if (m_ownLink)
        m_ownLink->close();
    if (m_ownProcedure)
        m_ownProcedure->attachView(nullptr);
    if (m_crashReloadTimer)
        g_source_remove(m_crashReloadTimer);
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

void ShellWindow::load(const std::string& url) {
    if (m_view && !url.empty())
        webkit_web_view_load_uri(m_view, url.c_str());
}

void ShellWindow::showPopup() {
    if (m_window)
        gtk_widget_show_all(m_window);
}

void ShellWindow::updateControls() {
    if (m_kind != WindowKind::WithControls || !m_view)
        return;
    const bool loading = webkit_web_view_is_loading(m_view);
    const bool enabled[] = {static_cast<bool>(webkit_web_view_can_go_back(m_view)),
                            static_cast<bool>(webkit_web_view_can_go_forward(m_view)), !loading,
                            loading};
    for (int i = 0; i < 4; ++i)
        gtk_widget_set_sensitive(m_buttons[i], enabled[i]);
}

void ShellWindow::showAddress(const char* uri) {
    if (m_address && uri)
        gtk_entry_set_text(GTK_ENTRY(m_address), uri);
}

void ShellWindow::closeLoadingDialog() {
    if (!m_loadingDialog)
        return;
    gtk_widget_destroy(m_loadingDialog); // its "destroy" clears the member
    // The view's first paint may have reached a window that was not fully
    // on the screen yet; without this the page could stay grey behind
    // where the dialog was until the pointer passed over it.
    if (m_view)
        gtk_widget_queue_draw(GTK_WIDGET(m_view));
}

namespace {

void onScriptAnswered(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
    GError* error = nullptr;
    WebKitUserMessage* reply =
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
    bool ran = false;
    if (reply) {
        GVariant* parameters = webkit_user_message_get_parameters(reply);
        ran = parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_BOOLEAN) &&
              g_variant_get_boolean(parameters);
        g_object_unref(reply);
    }
    g_clear_error(&error);
    try {
        if (*done)
            (*done)(ran ? ScriptOutcome::Ran : ScriptOutcome::HeldBack);
    } catch (...) {
    }
}

} // namespace

namespace {

std::string validUtf8(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return text;
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

} // namespace

bool ShellWindow::runScript(const std::string& script, ScriptDone done,
                            const std::string& heldNote) {
    if (!m_view)
        return false;
    // The page's process runs it when its main frame is the service's at
    // that moment, and answers whether it did when asked. Nothing here
    // waits for the answer (the page may itself be waiting for us).
    WebKitUserMessage* message = webkit_user_message_new(
        kRunScriptMessage,
        g_variant_new("(sbs)", validUtf8(script).c_str(), static_cast<gboolean>(done != nullptr),
                      validUtf8(heldNote).c_str()));
    if (!done) {
        webkit_web_view_send_message_to_page(m_view, message, nullptr, nullptr, nullptr);
        return true;
    }
    webkit_web_view_send_message_to_page(m_view, message, nullptr, onScriptAnswered,
                                         new ScriptDone(std::move(done)));
    return true;
}

void ShellWindow::noteNavigation(std::string uri, bool userGesture) {
    constexpr size_t kKept = 32;
    m_navigations.emplace_back(std::move(uri), userGesture);
    while (m_navigations.size() > kKept)
        m_navigations.pop_front();
}

std::optional<bool> ShellWindow::navigationGesture(const std::string& uri) const {
    for (auto it = m_navigations.rbegin(); it != m_navigations.rend(); ++it)
        if (it->first == uri)
            return it->second;
    return std::nullopt;
}

bool ShellWindow::showsOtherSite() const {
    if (!m_view || m_mainFrameTrust != MainFrameTrust::Untrusted)
        return false;
    // Our own pages (the certificate page is a data: document) are not
    // another site: the start page may replace them.
    const gchar* uri = webkit_web_view_get_uri(m_view);
    const std::string address = uri ? uri : "";
    return address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0;
}

void ShellWindow::loadStartPage() {
    // Sent after a resolution run, which may have named new domains.
    m_shell.refreshTrust();
    load(m_shell.settings.startUrl);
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
    if (m_window)
        showDownloadDoneDialog(GTK_WINDOW(m_window));
}

void ShellWindow::showMessage(std::u16string_view text) {
    showInfoBox(nullptr, text);
}

void ShellWindow::applyFullScreenRequest(int code) {
    if (m_window)
        layOutFullScreen(GTK_WINDOW(m_window), m_fullScreen.request(code), m_view,
                         m_beforeFullScreen);
}

void ShellWindow::present(const std::string& activationToken) {
    if (!m_window)
        return;
    // As a second start always did: a minimised window stays minimised.
    if (m_iconified)
        return;
    GtkWindow* window = GTK_WINDOW(m_window);
    // While a modal box of the window is open (the page's alert or confirm,
    // which its process waits for), the box is what comes forward, and the
    // window goes right below it without taking the focus. Focusing the
    // window would make GTK redraw all of it (its look changes with the
    // focus), and WebKit keeps the page's last picture only a few seconds
    // after its last paint: after that a repaint needs the page's process,
    // which paints nothing while it waits for the box, so the page would
    // stay blank until the box is answered.
    GtkWindow* box = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item && !box; item = item->next) {
        auto* candidate = GTK_WINDOW(item->data);
        if (candidate != window && gtk_window_get_transient_for(candidate) == window &&
            gtk_window_get_modal(candidate) && gtk_widget_get_visible(GTK_WIDGET(candidate)))
            box = candidate;
    }
    g_list_free(toplevels);
    GtkWindow* forward = box ? box : window;
    // The token tells the desktop the request comes from the user's own
    // start of the client: Wayland's xdg-activation takes it as it is, an
    // X11 window manager the start-up id and the time in it ("..._TIME<t>").
    // Without it the window manager's focus-stealing rules may keep the
    // window where it is.
    const guint32 time = startupIdTime(activationToken);
    if (!activationToken.empty() && activationToken.rfind("_TIME", 0) != 0)
        gtk_window_set_startup_id(forward, activationToken.c_str());
    gtk_window_present_with_time(forward, time);
    if (box) {
        GdkWindow* below = gtk_widget_get_window(m_window);
        GdkWindow* above = gtk_widget_get_window(GTK_WIDGET(box));
        // A window manager keeps a transient box above its parent but need
        // not bring the parent along; a bare X server keeps no such order.
        if (below && above)
            gdk_window_restack(below, above, FALSE);
    }
}

void ShellWindow::closeAll() {
    m_shell.closeAll();
}

void ShellWindow::showUpgradeProgress(int percent) {
    UpgradeProgressDialog::showProgress(percent);
}

void ShellWindow::showUpgradeCheck() {
    UpgradeProgressDialog::showChecking();
}

void ShellWindow::showUpgradeInstall(int percent) {
    UpgradeProgressDialog::showInstalling(percent);
}

void ShellWindow::hideUpgradeProgress() {
    UpgradeProgressDialog::hide();
}

void ShellWindow::requestClose() {
    // The same way as the window's close button ("delete-event").
    if (m_window)
        gtk_window_close(GTK_WINDOW(m_window));
}

void ShellWindow::showAbout() {
    showAboutBox(window());
}

void ShellWindow::notePopupName(uint64_t pageId, PopupNameEvent event, std::u16string name,
                                PopupOpener opener) {
    // A link or form whose target is an open popup loads there: WebKit asks
    // for no window, and the word must not wait for the next popup, which
    // may be anybody's. (A frame of that name is seen by the page itself.)
    if (event == PopupNameEvent::Target && !name.empty())
        for (const auto& window : m_shell.windows)
            if (window->alive() && window->popupName() == name)
                return;
    m_shell.popupNames.note(pageId, event, std::move(name), opener);
}

} // namespace marvix
