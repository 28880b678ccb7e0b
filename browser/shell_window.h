// The host's windows on GTK and WebKit. The host window (class "CEFCLIENT",
// the fixed host title) shows the start page; the page may open popups
// (window.open, links with a target: windows without controls above the host
// window) and new-tab windows (middle click, Control + click: windows with
// the navigation buttons, the address entry and a menu). Every window answers
// WebKit's questions the same way (no context menu, native script dialogs,
// error pages, keys, downloads) and has a window procedure of its own; the
// host window's is the one the mailbox and the host's threads reach.
//
// Everything here runs on the GTK main thread.
#pragma once

#include "browser/error_pages.h"
#include "browser/host_window_procedure.h"
#include "browser/window_placement.h"
#include "common/origin_trust.h"
#include "mailbox/host_link.h"

#include <functional>
#include <memory>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace marvix {

// How WebKit is set up for the host's pages.
struct EngineOptions {
    std::string cacheFolder;            // cache, cookies and site data; empty: WebKit's own
    std::string extensionsFolder;       // the web-process extension module's folder
    std::string mailboxPath;            // handed to the extension at its start
    std::string appFolder;              // the client's folder (logs, ordex.ini), likewise
    std::string serviceIniPath;         // the deployment settings file, likewise
    std::string printerDevice;          // the fixed printer ("--printer"), likewise
    std::string trustedOrigins;         // OriginTrust::toText, likewise
    bool chineseSystemLanguage = false; // adds "zh" after "zh-CN"
};

// Creates the WebKit context every view of the host shares. The caller owns
// the reference.
WebKitWebContext* createWebContext(const EngineOptions& options);

// The primary monitor's size (the first monitor when none is marked
// primary); 1920 x 1080 when GDK knows no monitor.
void primaryScreenSize(int& width, int& height);

// What the windows need to know beyond the engine.
struct ShellSettings {
    std::string startUrl;
    // The support contacts of the full error page.
    ErrorPageContacts contacts;
    // Where the session cookies are kept between runs (session_cookies.h);
    // empty: they end with the run.
    std::string sessionCookiesPath;
    // The message log (--message-log): windows other than the host window
    // append their messages to it too, marked "tab " or "popup ".
    std::string messageLog;
    // The service's origins as they are now; asked again after each
    // resolution run. Empty: none is trusted.
    std::function<OriginTrust()> trustedOrigins;
};

// The owner of every window. Create it after GTK is up, before the loop runs.
class BrowserShell {
public:
    // `context` and `services` must outlive the shell.
    BrowserShell(WebKitWebContext* context, HostServices& services, ShellSettings settings);
    // Destroys the windows that are left.
    ~BrowserShell();
    BrowserShell(const BrowserShell&) = delete;
    BrowserShell& operator=(const BrowserShell&) = delete;

    // Opens the host window at `placement` with its LoadingDialog; the start
    // page loads once the kept session cookies are back in WebKit's store.
    // The window's own posts (CMD_PAGE_LOADED, downloads) go through
    // `hostLink` to the host's window procedure, which should be given the
    // returned view. Call once.
    ShellView& openHostWindow(WindowRect placement, HostLink& hostLink);

    // Closes every window; the GTK loop ends when the last one is gone.
    void closeAll();

    // Reads the session cookies from WebKit's store and keeps them for the
    // next start. Call after the loop ended, before the context goes; it
    // runs the main context until WebKit answered (a few seconds at most).
    void keepSessionCookies();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace marvix
