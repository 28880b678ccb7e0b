// The inside of the host's windows (browser/shell_window.h), shared by the
// "_gtk.cpp" files of this folder only: the window class, the shell that owns
// the windows, and the pieces each file contributes. GTK main thread only.
#pragma once

#include "browser/crash_reload.h"
#include "browser/download_progress.h"
#include "browser/find_state.h"
#include "browser/full_screen.h"
#include "browser/main_context_link.h"
#include "browser/popup_placement.h"
#include "browser/shell_window.h"
#include "browser/window_placement.h"
#include "common/origin_trust.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace marvix {

enum class WindowKind {
    Host,         // the host window: start page, no controls
    WithControls, // a new-tab window: buttons, address entry, menu
    Popup,        // opened by the page, placed by its name, above the host window
};

// What the extension last said of a view's main frame (kMainFrameTrustMessage).
enum class MainFrameTrust { Unknown, Trusted, Untrusted };

class ShellWindow;

struct BrowserShell::Impl {
    Impl(WebKitWebContext* c, HostServices& s, ShellSettings st)
        : context(c), services(s), settings(std::move(st)) {}

    WebKitWebContext* context;
    HostServices& services;
    ShellSettings settings;
    HostLink* hostLink = nullptr;
    ShellWindow* host = nullptr;
    std::vector<std::unique_ptr<ShellWindow>> windows;
    // The target names pages announced just before calling window.open,
    // by page id; the popup WebKit then asks for takes its page's name.
    PopupNames popupNames;
    // The service's origins as they are now (settings.trustedOrigins).
    OriginTrust trust;
    // The start page waits for the kept session cookies to be restored.
    int pendingCookies = 0;
    // The idle call that lets go of windows that are gone.
    guint reapSource = 0;
    guint cookieTimeout = 0;

    ShellWindow* windowOf(WebKitWebView* view) const;
    void openWindowWithControls(const std::string& url);
    // WebKit's "create": a new popup window for `opener`; returns its view.
    WebKitWebView* createPopup(ShellWindow& opener, WebKitNavigationAction* action);
    // A window's GTK window is gone; the loop ends with the last one.
    void windowDestroyed(ShellWindow* window);
    void closeAll();
    // Asks for the trusted origins again (a resolution run may have named
    // new domains) and hands them to every web process.
    void refreshTrust();
    // Session cookies (browser_shell_gtk.cpp).
    void restoreSessionCookies();
    void sessionCookiesRestored();
    void dropSessionCookies();
};

class ShellWindow : public ShellView {
public:
    // The host window or a window with controls: makes the view and the
    // window, shows them with the LoadingDialog and loads `url` (the host
    // window waits for startLoading()). `hostLink` is the host procedure's
    // link for the host window; other windows make a procedure of their own.
    // `placement` null: the system places the window.
    ShellWindow(BrowserShell::Impl& shell, WindowKind kind, const std::string& url,
                HostLink* hostLink, const WindowRect* placement);
    // A popup: `view` is the view WebKit asked for (related to its opener);
    // the window is shown when WebKit says the popup is ready. A popup of a
    // page that is not the service's (`placement` null) is an ordinary
    // window with controls that the system places, owned by nobody.
    ShellWindow(BrowserShell::Impl& shell, WebKitWebView* view, const PopupPlacement* placement,
                const std::string& url, GtkWindow* owner);
    ~ShellWindow() override;
    ShellWindow(const ShellWindow&) = delete;
    ShellWindow& operator=(const ShellWindow&) = delete;

    // ShellView
    bool runScript(const std::string& script, ScriptDone done,
                   const std::string& heldNote) override;
    bool showsOtherSite() const override;
    void loadStartPage() override;
    void navigate(Navigation step) override;
    void closeLoadingDialog() override;
    void showDownloadDone() override;
    void showMessage(std::u16string_view text) override;
    void applyFullScreenRequest(int code) override;
    void present(const std::string& activationToken) override;
    void closeAll() override;
    void showAbout() override;
    void showFindDialog() override;
    void notePopupName(uint64_t pageId, PopupNameEvent event, std::u16string name,
                       PopupOpener opener) override;
    std::string lastDownloadPath() const override { return m_downloads.lastDownloadPath; }
    void showUpgradeProgress(int percent) override;
    void hideUpgradeProgress() override;
    void showUpgradeCheck() override;
    void showUpgradeInstall(int percent) override;
    void requestClose() override;

    void startLoading() { load(m_startUrl); }
    void load(const std::string& url);
    void showPopup();
    // Loading state and address to the controls (windows with controls).
    void updateControls();
    void showAddress(const char* uri);

    bool alive() const { return m_window != nullptr; }
    WindowKind kind() const { return m_kind; }
    GtkWindow* window() const { return m_window ? GTK_WINDOW(m_window) : nullptr; }
    WebKitWebView* view() const { return m_view; }
    BrowserShell::Impl& shell() { return m_shell; }
    const std::string& startUrl() const { return m_startUrl; }
    // Where this window's own messages go (its window procedure).
    HostLink& link() { return m_ownLink ? static_cast<HostLink&>(*m_ownLink) : *m_hostLink; }
    DownloadClient& downloads() { return m_downloads; }
    MainFrameTrust& mainFrameTrust() { return m_mainFrameTrust; }
    // The navigations WebKit asked about lately (the newest kept), with
    // whether a click or key of the user's started them: a download that
    // came of one is told by its address.
    void noteNavigation(std::string uri, bool userGesture);
    std::optional<bool> navigationGesture(const std::string& uri) const;
    bool mainFrameTrusted() const { return m_mainFrameTrust == MainFrameTrust::Trusted; }
    // A popup's target name, as it was opened: a link or form of its opener
    // that names it later loads there and opens no window.
    void setPopupName(std::u16string name) { m_popupName = std::move(name); }
    const std::u16string& popupName() const { return m_popupName; }
    CrashReloadLimiter& crashLimiter() { return m_crashLimiter; }
    guint& crashReloadTimer() { return m_crashReloadTimer; }
    // The last key press acted on and let through (keyval and time): WebKit
    // hands a press the page did not take back to the window a second time.
    std::pair<guint, guint32>& lastKeyPassedOn() { return m_lastKeyPassedOn; }

    struct Callbacks;

private:
    void createWindow(const std::string& title);
    void createControls(GtkWidget* box);
    void createOwnProcedure(const char* logPrefix);

    BrowserShell::Impl& m_shell;
    WindowKind m_kind;
    std::string m_startUrl;
    HostLink* m_hostLink = nullptr;
    std::unique_ptr<HostWindowProcedure> m_ownProcedure;
    std::shared_ptr<MainContextLink> m_ownLink;

    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_buttons[4] = {}; // Back, Forward, Reload, Stop
    GtkWidget* m_address = nullptr;
    GtkWidget* m_loadingDialog = nullptr;
    GtkWidget* m_findDialog = nullptr;
    FindState m_find;
    bool m_lastFindForward = true;

    DownloadClient m_downloads;
    CrashReloadLimiter m_crashLimiter;
    guint m_crashReloadTimer = 0;
    std::pair<guint, guint32> m_lastKeyPassedOn{0, 0};
    bool m_closing = false;
    MainFrameTrust m_mainFrameTrust = MainFrameTrust::Unknown;
    std::deque<std::pair<std::string, bool>> m_navigations;
    FullScreenState m_fullScreen;
    // Where the window was and its size when it entered full screen.
    std::optional<WindowRect> m_beforeFullScreen;
    bool m_iconified = false;
    WindowRect m_placement;
    std::u16string m_popupName;

    friend struct FindDialog;
};

// shell_client_gtk.cpp: WebKit's questions for one view, and the keys of its
// window.
void connectEngineSignals(ShellWindow& window);
// WebKitWebView "create" handler pieces for popups (browser_shell_gtk.cpp).
WebKitSettings* newViewSettings();

// dialogs_gtk.cpp
// The LoadingDialog over `owner`: a pop-up that takes no input, its bar
// stepping by 2 every 100 ms. Destroying it stops the timer.
GtkWidget* createLoadingDialog(GtkWindow* owner);
// The DownloadDoneDialog, centred over `owner`, not activated.
void showDownloadDoneDialog(GtkWindow* owner);
// A modal box with caption "提示", owned by `owner` (may be null).
void showInfoBox(GtkWindow* owner, std::u16string_view text);
// "确定删除缓存吗？" with OK and Cancel; true for OK.
bool askClearCache(GtkWindow* owner);
// The modal About box: product title and version.
void showAboutBox(GtkWindow* owner);
// The page's alert / confirm of `view` as a modal box owned by `owner`; the
// page waits until it closes. Takes a reference on `dialog` and closes it.
// Meanwhile `view` shows the page's picture of the moment the box opened
// wherever WebKit has nothing newer to draw.
void showScriptDialog(GtkWindow* owner, WebKitWebView* view, WebKitScriptDialog* dialog);

// downloads_gtk.cpp: every download of `context`.
void connectDownloads(BrowserShell::Impl& shell);

// The primary monitor's work area (monitor minus panels), or its geometry.
WindowRect primaryWorkArea();

// Key-rule modifier bits (browser/key_rule.h) for a GDK modifier state.
unsigned modifierBits(guint state);

} // namespace marvix
