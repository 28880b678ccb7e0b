// The host window on GTK: a top-level window with the class "CEFCLIENT" and
// the fixed host title, showing the start page in a WebKit view, with the
// LoadingDialog above it until the first load ends. It is the ShellView of the
// HostWindowProcedure; everything here runs on the GTK main thread.
#pragma once

#include "browser/full_screen.h"
#include "browser/host_window_procedure.h"
#include "browser/window_placement.h"
#include "mailbox/host_link.h"

#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace marvix {

// How WebKit is set up for the host's pages.
struct EngineOptions {
    std::string cacheFolder;            // cache, cookies and site data; empty: WebKit's own
    std::string extensionsFolder;       // the web-process extension module's folder
    std::string mailboxPath;            // handed to the extension at its start
    std::string appFolder;              // the client's folder (logs, ordex.ini), likewise
    std::string serviceIniPath;         // the deployment settings file, likewise
    std::string printerDevice;          // the fixed printer ("--printer"), likewise
    bool chineseSystemLanguage = false; // adds "zh" after "zh-CN"
};

// Creates the WebKit context every view of the host shares. The caller owns
// the reference.
WebKitWebContext* createWebContext(const EngineOptions& options);

class ShellWindow : public ShellView {
public:
    // Creates and shows the window at `placement` and starts loading
    // `startUrl`. `link` posts CMD_PAGE_LOADED when a load finishes; it must
    // outlive the window. The window is destroyed by the user closing it or
    // by closeAll(); the GTK loop then quits.
    ShellWindow(WebKitWebContext* context, const std::string& startUrl, WindowRect placement,
                HostLink& link);
    ~ShellWindow() override;
    ShellWindow(const ShellWindow&) = delete;
    ShellWindow& operator=(const ShellWindow&) = delete;

    bool runScript(const std::string& script) override;
    void loadStartPage() override;
    void navigate(Navigation step) override;
    void closeLoadingDialog() override;
    void showDownloadDone() override;
    void showMessage(std::u16string_view text) override;
    void applyFullScreenRequest(int code) override;
    void present() override;
    void closeAll() override;

    // False once the GTK window is gone.
    bool alive() const { return m_window != nullptr; }

    struct Callbacks;

private:
    void createLoadingDialog();
    void placeOver(GtkWidget* dialog, int width, int height, int verticalDivisor);

    std::string m_startUrl;
    WindowRect m_placement;
    HostLink& m_link;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_loadingDialog = nullptr;
    GtkWidget* m_loadingBar = nullptr;
    unsigned m_loadingTimer = 0;
    int m_loadingPosition = 0;
    bool m_closing = false;
    FullScreenState m_fullScreen;
    bool m_iconified = false;
};

// The primary monitor's size (the first monitor when none is marked
// primary); 1920 x 1080 when GDK knows no monitor.
void primaryScreenSize(int& width, int& height);

} // namespace marvix
