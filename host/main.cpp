// marvixshop: the host process. WebKit starts its web processes itself (they
// load the extension in bridge/), so this entry point is always the host's:
// it keeps the client to one instance, starts the network work, applies the
// cache request, sets WebKit up, opens the host window, adds the firewall
// exception once, starts the print thread and runs the GTK loop; then it
// shuts down in a fixed order.
#include "bridge/mailbox_client.h"
#include "browser/desktop_gtk.h"
#include "browser/display_session_gtk.h"
#include "browser/host_window_procedure.h"
#include "browser/mailbox_server.h"
#include "browser/session_cookies.h"
#include "browser/shell_window.h"
#include "browser/window_placement.h"
#include "common/logging.h"
#include "common/origin_trust.h"
#include "common/paths.h"
#include "common/product.h"
#include "common/service_settings.h"
#include "common/settings.h"
#include "common/text.h"
#include "host/client_services.h"
#include "host/firewall.h"
#include "host/message_box_gtk.h"
#include "host/startup.h"
#include "net/channel_resolver.h"
#include "net/http_client.h"
#include "upgrade/package_launch.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace marvix;

namespace {

constexpr int kLogKeepDays = 15;
constexpr auto kPrintThreadGrace = std::chrono::milliseconds(200);
// The icon's name in the icon theme, as the package installs it.
constexpr char kIconName[] = "marvixshop";

// Whether the user's language is a Chinese one (mainland, Taiwan, Hong Kong,
// Singapore): then "zh" follows "zh-CN" in the languages the page is offered.
bool chineseSystemLanguage() {
    const gchar* const* names = g_get_language_names();
    return names && names[0] && std::strncmp(names[0], "zh", 2) == 0;
}

// WebKit's remote inspector has no access control of its own: anyone who
// can reach the port can drive the page and, through it, `app`. It is
// therefore off unless the installation asks for it in service.ini
// ([Shell] remoteDebuggingPort), and then it listens on loopback only.
void configureRemoteInspector() {
    const int port = std::atoi(serviceSetting("Shell", "remoteDebuggingPort", "0").c_str());
    if (port <= 0 || port > 65535 || g_getenv("WEBKIT_INSPECTOR_HTTP_SERVER"))
        return;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    g_setenv("WEBKIT_INSPECTOR_HTTP_SERVER", address.c_str(), TRUE);
}

// Every window of the client shows the application icon. An installed
// client finds it in the icon theme; a build tree keeps the rendered icons in
// "icons/" beside the executable.
void useApplicationIcon() {
    const std::string buildIcons = programFolder() + "icons";
    if (g_file_test(buildIcons.c_str(), G_FILE_TEST_IS_DIR))
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), buildIcons.c_str());
    gtk_window_set_default_icon_name(kIconName);
}

// A session that ends (SIGTERM) or a Ctrl+C closes the window the normal
// way, so the shutdown steps (hosts clean-up included) still run.
gboolean onTerminate(gpointer data) {
    static_cast<BrowserShell*>(data)->closeAll();
    return G_SOURCE_CONTINUE;
}

// After an upgrade the installation service installed: the new program,
// from the same path, with the same switches and folder. Started once this
// process has let go of the mailbox, so it becomes the host itself.
void startNewVersion(const std::vector<std::string>& switches, const std::string& folder) {
    std::vector<std::string> argv = {programFolder() + "marvixshop"};
    argv.insert(argv.end(), switches.begin(), switches.end());
    std::string error;
    if (startInstallerProcess(argv, folder, error))
        writeSoftwareLogUtf8("upgrade installed: the new version started: " + argv.front());
    else
        writeSoftwareLogUtf8("upgrade installed, but the new version did not start: " + error);
}

} // namespace

int main(int argc, char** argv) {
    // GTK's own switches (--display, ...) are taken out first; the display is
    // only opened after the single-instance check.
    gtk_parse_args(&argc, &argv);
    std::string error;
    std::optional<HostOptions> options =
        parseHostSwitches(std::vector<std::string>(argv + 1, argv + argc), error);
    // What a restart after an upgrade is given again.
    const std::vector<std::string> switches(argv + 1, argv + argc);
    char* startFolder = g_get_current_dir();
    const std::string folder = startFolder;
    g_free(startFolder);
    if (!options) {
        std::fprintf(stderr, "marvixshop: %s\n%s", error.c_str(), hostUsage().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(hostUsage().c_str(), stdout);
        return 0;
    }
    if (options->version) {
        std::fputs(versionLine("marvixshop").c_str(), stdout);
        return 0;
    }
    // The extension is installed beside the executable, wherever the
    // client's files are.
    const std::string extensionsFolder = programFolder() + "webext";
    if (!options->appDir.empty())
        setExecutableFolder(options->appDir);
    // An installed client keeps its files in a folder of the user's own,
    // made here, at the user's first start (the package cannot know the user).
    if (!prepareClientFolder())
        std::fprintf(stderr, "marvixshop: cannot make the folder %s\n", executableFolder().c_str());

    // One client per user: a running host is asked to show its window and
    // is handed this start's activation token, which the desktop wants to
    // see before it lets a window come forward.
    const std::string mailbox = mailboxPath();
    if (mailbox.empty()) {
        std::fprintf(stderr, "marvixshop: no private folder for the host mailbox\n");
        writeSoftwareLogUtf8("no private folder for the host mailbox");
        return 1;
    }
    const DisplaySession session = currentDisplaySession();
    if (std::unique_ptr<HostWindow> running = FindHostWindow(mailbox))
        if (running->activate(activationToken(session)))
            return 0;

    GtkMessageBoxes messageBoxes;
    ClientServices services({options->printer, options->landline});
    HostWindowProcedure procedure(services);
    if (!options->messageLog.empty() && !procedure.setMessageLog(options->messageLog))
        std::fprintf(stderr, "marvixshop: cannot write %s\n", options->messageLog.c_str());
    // The mailbox opens before anything else runs, so the resolution and
    // print threads have their link to the window from the start; what they
    // post waits in the main context until the loop runs.
    std::unique_ptr<MailboxServer> server = MailboxServer::start(procedure, mailbox);
    if (!server) {
        // Another host took the mailbox a moment ago.
        if (activateRunningHost(mailbox, activationToken(session)))
            return 0;
        std::fprintf(stderr, "marvixshop: cannot open the host mailbox %s\n", mailbox.c_str());
        writeSoftwareLogUtf8("cannot open the host mailbox " + mailbox);
        return 1;
    }
    services.connect(server->sharedLink());

    // Network libraries, then the domain-resolution thread beside the rest
    // of the start-up.
    startHttpLibrary();
    // The resolution thread is never waited for, so the link it posts
    // CMD_GO_HOME through stays alive until the process ends (after the
    // server is gone it simply reports that no window takes the message).
    // The holder stays reachable from a static for the leak checker: it is
    // kept on purpose, not lost.
    static auto* resolutionLink = new std::shared_ptr<HostLink>(server->sharedLink());
    startChannelResolution(**resolutionLink);

    // The cache request runs before WebKit starts, so no cache file is in use.
    applyCacheRequest(configFilePath(), cacheFolder());

    // The page relies on windows the client places itself, which only an X11
    // client can do: see browser/display_backend.h.
    const BackendChoice backend =
        chooseDisplayBackend(serviceSetting("Shell", "displayBackend", "auto"), session);
    writeSoftwareLogUtf8(backend.logLine);
    restrictGdkBackend(backend);
    const bool displayOpened = gtk_init_check(&argc, &argv);
    restoreGdkBackendVariable();
    if (!displayOpened) {
        std::fprintf(stderr, "marvixshop: cannot open the display\n");
        writeSoftwareLogUtf8("cannot open the display");
        server.reset();
        cleanUpChannelHosts();
        stopHttpLibrary();
        return 1;
    }
    if (backend.backend == "wayland")
        writeSoftwareLogUtf8("on Wayland the compositor places every window: the window is not "
                             "kept at the right edge, popups are not placed by their name, and "
                             "X11 tools do not see the window");
    // WM_CLASS: res_class "CEFCLIENT", the window class peers know the host by.
    gdk_set_program_class(toUtf8(kWindowClass).c_str());
    useApplicationIcon();
    configureRemoteInspector();

    const ServiceSettings serviceSettings = loadServiceSettings();
    const std::string startUrl =
        options->startUrl.empty() ? serviceSettings.startUrl : options->startUrl;
    // The counter's powers are the service's pages' alone; this says which
    // origins those are, now and after each resolution run.
    auto trustedOrigins = [startUrl] {
        return OriginTrust::forDeployment(
            startUrl, loadServiceSettings().webSite, knownChannelDomains(),
            serviceSetting("Service", "trustedOrigins"),
            wholeNumberSetting("Service", "trustFileFolder") == 1 ? FileTrust::StartFileFolder
                                                                  : FileTrust::StartFile);
    };

    EngineOptions engine;
    engine.cacheFolder = cacheFolder();
    engine.extensionsFolder = extensionsFolder;
    engine.mailboxPath = mailbox;
    engine.appFolder = executableFolder();
    engine.serviceIniPath = serviceIniPath();
    engine.printerDevice = options->printer;
    engine.chineseSystemLanguage = chineseSystemLanguage();
    engine.trustedOrigins = trustedOrigins().toText();
    writeSoftwareLogUtf8("trusted origins: " + engine.trustedOrigins);
    WebKitWebContext* context = createWebContext(engine);

    choosePrinterCodePage();

    ShellSettings shellSettings;
    shellSettings.startUrl = startUrl;
    shellSettings.trustedOrigins = trustedOrigins;
    shellSettings.contacts = errorPageContacts(serviceSettings, shellSettings.startUrl);
    shellSettings.sessionCookiesPath = sessionCookiesPath();
    shellSettings.messageLog = options->messageLog;
    // The monitors are published before the page can ask about them.
    GdkDesktop desktop(screenSummaryPathFor(mailbox));
    procedure.attachDesktop(&desktop);
    auto shell = std::make_unique<BrowserShell>(context, services, shellSettings);
    procedure.attachView(
        &shell->openHostWindow(normalPlacementOn(primaryMonitor(gdkMonitors())), server->link()));
    services.startDeviceMonitor();
    services.startCallerId(messageBoxes);
    const guint sigterm = g_unix_signal_add(SIGTERM, onTerminate, shell.get());
    const guint sigint = g_unix_signal_add(SIGINT, onTerminate, shell.get());

    addFirewallExceptionOnce(ordexIniPath(), programSearchPath());

    services.startPrinting();

    gtk_main();

    // Shutdown, in this order.
    g_source_remove(sigterm);
    g_source_remove(sigint);
    procedure.attachView(nullptr);
    procedure.attachDesktop(nullptr);
    // The shop stays signed in across the restart.
    shell->keepSessionCookies();
    shell.reset();
    g_object_unref(context);
    // The window is gone and the loop no longer runs, so nothing would ever
    // answer a box or a sent message now. Both close here, before the
    // caller-ID threads are waited for: a landline re-scan thread in the
    // middle of its send gets 0, as a send to a destroyed window does, and a
    // listener showing a box is released, instead of holding shutdown for
    // good. Posts from here on are dropped.
    messageBoxes.close();
    server.reset();
    services.stopCallerId();
    pruneLogs(kLogKeepDays);
    services.quitPrinting();
    std::this_thread::sleep_for(kPrintThreadGrace);
    cleanUpChannelHosts();
    stopHttpLibrary();
    if (services.restartRequested())
        startNewVersion(switches, folder);
    return 0;
}
