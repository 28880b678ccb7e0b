// The host window's procedure: what the host window does with every message
// that reaches it, from web processes through the mailbox and from the
// host's own threads through HostLink. The toolkit side (the GTK window and
// its WebKit view) and the subsystems (printing, caller ID, outside browsers)
// are reached through the two small interfaces below, so the dispatch runs
// the same with the real window and with fakes in the tests.
//
// Everything here runs on the host window's thread (the GLib main context
// the mailbox server was started on). Nothing throws out of a handler: a
// stray exception is logged and the message counts as not handled.
#pragma once

#include "browser/desktop.h"
#include "browser/mailbox_server.h"
#include "browser/popup_names.h"
#include "mailbox/copy_data.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace marvix {

// The navigation buttons of a window with controls; the host window has
// none, but the command identifiers stay routed.
enum class Navigation { Back, Forward, Reload, Stop };

// What became of a script the host ran in a page: it ran in the main frame,
// or it was held back because the main frame was not the service's own
// (common/origin_trust.h) or no page took it.
enum class ScriptOutcome { Ran, HeldBack };
using ScriptDone = std::function<void(ScriptOutcome)>;

// The window and its browser view. Implemented by ShellWindow (GTK); every
// call returns at once and never waits for the page.
class ShellView {
public:
    virtual ~ShellView() = default;
    // Runs `script` (UTF-8) in the main frame of the page, later, without
    // waiting for it, and only while that frame is trusted: the check is
    // made in the page's process at the moment the script would run.
    // `done` learns the outcome later, on this thread. Without `done`
    // nothing here waits for an answer (a burst of print results costs the
    // host nothing per script), and the page's process writes `heldNote`,
    // when not empty, to the software log if it holds the script back.
    // False when the window has no browser any more (`done` is then not
    // called).
    virtual bool runScript(const std::string& script, ScriptDone done,
                           const std::string& heldNote) = 0;
    // True while the main frame shows a page of a web site that is not the
    // service's (a page of ours, such as an error page, is not one).
    virtual bool showsOtherSite() const = 0;
    // Loads the start page in the main frame.
    virtual void loadStartPage() = 0;
    // Back, forward, reload, stop.
    virtual void navigate(Navigation step) = 0;
    // Destroys the LoadingDialog when it still exists.
    virtual void closeLoadingDialog() = 0;
    // Shows a new DownloadDoneDialog, centred over the window, not activated.
    virtual void showDownloadDone() = 0;
    // A modal message box with the caption "提示".
    virtual void showMessage(std::u16string_view text) = 0;
    // 0 leave full screen, 1 enter, 2 toggle.
    virtual void applyFullScreenRequest(int code) = 0;
    // A second start asked for the window: show it and bring it forward,
    // with the second start's activation token or start-up id (maybe empty)
    // so that the desktop's focus-stealing rules let the request through.
    virtual void present(const std::string& activationToken) = 0;
    // Closes every window of the host (the loop then ends).
    virtual void closeAll() = 0;
    // The modal About box (menu Help, About).
    virtual void showAbout() = 0;
    // Opens the Find dialog, or brings it forward when it is open (menu
    // File, Find...). Windows without controls have no Find dialog.
    virtual void showFindDialog() = 0;
    // The page `pageId` announced a popup's target name (popup_names.h);
    // the popup WebKit then asks for is placed by it.
    virtual void notePopupName(uint64_t pageId, PopupNameEvent event, std::u16string name,
                               PopupOpener opener) = 0;
    // The full path (UTF-8) of the last download this window completed;
    // empty when none. The upgrade package CMD_UPGRADE_READY announces.
    virtual std::string lastDownloadPath() const = 0;
    // The UpgradeProgressDialog (one for the process, no owner, above other
    // windows) at `percent` (1..100): made when there is none, shown without
    // taking the focus when hidden.
    virtual void showUpgradeProgress(int percent) = 0;
    // Hides the UpgradeProgressDialog when there is one (it stays, hidden).
    virtual void hideUpgradeProgress() = 0;
    // The UpgradeProgressDialog, when it shows, while the downloaded package
    // is checked: it says so, its bar moving; its cancel button stays.
    virtual void showUpgradeCheck() = 0;
    // The UpgradeProgressDialog while the installation service installs the
    // package: it says so, its bar at `percent` (0..100); it cannot be
    // cancelled any more. Made when there is none.
    virtual void showUpgradeInstall(int percent) = 0;
    // Closes the window as its close button does: the page may run its
    // unload handlers, then the window goes and, with the host window, the
    // host ends through its usual shutdown.
    virtual void requestClose() = 0;
};

// What became of an upgrade package.
struct UpgradeRun {
    bool started = false;
    bool cancelled = false; // the user cancelled during the check
    std::string reason;     // why it did not start, one line
};

// The subsystems the window procedure hands work to. Calls come on the host
// window's thread; implementations forward to their own threads as needed.
class HostServices {
public:
    virtual ~HostServices() = default;
    // Queues a JobPrint with the request's width, copies, order and template.
    // nullopt when it is queued; when it is refused (too many jobs wait), the
    // result code the page is told at once.
    virtual std::optional<int32_t> queuePrint(const PrintRequest& request) = 0;
    // Queues a JobOpenDrawer.
    virtual void queueOpenDrawer() = 0;
    // The oldest order number whose print result has not been reported yet;
    // empty when none is left.
    virtual std::u16string takeOrderNumber() = 0;
    // Mobile phone listener: reporting on (starting the listener) and off.
    virtual void startPhoneListener() = 0;
    virtual void stopPhoneListener() = 0;
    // Landline caller-ID capture requested by the page.
    virtual void startLandlineCapture() = 0;
    virtual void stopLandlineCapture() = 0;
    // MSG_LANDLINE_DEVICE: 3 stop capture, 2 reopen the box and capture.
    virtual void landlineDeviceStep(uintptr_t wParam) = 0;
    // The number in ring slot `slot` (0..7) of the landline ring (selector
    // 3) or the mobile ring (anything else), as single-byte text.
    virtual std::string callerNumber(uintptr_t slot, intptr_t selector) = 0;
    // Opens a web address in an outside browser: 0 when a browser took it,
    // 30 when it is not a web address or no browser could be started.
    virtual intptr_t openInOutsideBrowser(const std::u16string& address) = 0;
    // Checks the upgrade package downloaded to `path` away from the window's
    // thread and starts its installer; then `done` is called on the
    // window's thread: started when the installer's process was created
    // (or the installation service installed the package); else the reason
    // (also logged) the package was refused or could not start. The
    // download-cancel flag, set meanwhile, stops the check. `installing` is
    // called on the window's thread with the installation service's
    // progress, when the package goes to it.
    virtual void runUpgradePackage(const std::string& path,
                                   std::function<void(const UpgradeRun&)> done,
                                   std::function<void(int percent)> installing) = 0;
};

// Command identifiers of windows with controls and of their menu.
inline constexpr uint32_t kCommandAbout = 104;
inline constexpr uint32_t kCommandExit = 105;
inline constexpr uint32_t kCommandBack = 200;
inline constexpr uint32_t kCommandForward = 201;
inline constexpr uint32_t kCommandReload = 202;
inline constexpr uint32_t kCommandStop = 203;
inline constexpr uint32_t kCommandFind = 32501;

class HostWindowProcedure : public WindowProcedure {
public:
    // `services` must outlive the procedure. Until a view is attached (and
    // after it is detached) page scripts are dropped, as they are when the
    // window has no browser.
    explicit HostWindowProcedure(HostServices& services);
    ~HostWindowProcedure() override;

    void attachView(ShellView* view) { m_view = view; }
    // The desktop the page's clipboard and screen questions are answered
    // from. Without one (and after it is detached) the clipboard refuses
    // (reply 0) and the desktop counts as having no monitors.
    void attachDesktop(Desktop* desktop) { m_desktop = desktop; }

    // Appends one line per handled message to `path` (maintenance and
    // tests), each starting with `linePrefix` (windows other than the host
    // window share the file). An empty path turns it off. False when the
    // file cannot be opened for appending.
    bool setMessageLog(const std::string& path, const std::string& linePrefix = {});

    void handlePost(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    intptr_t handleSend(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    intptr_t handleCopyData(uint32_t tag, uint32_t dwData, const uint8_t* data,
                            size_t size) override;
    void handleActivate(const std::string& token) override;

    // Page callbacks. RunPrintFeedback takes the next order number (one per
    // result, even when the page cannot be reached) and calls
    // printInvoiceFeedBack(order, code) in the page; RunPhoneCall calls
    // phoneCall(number) with the number in the selected ring's slot, and
    // does nothing for a slot outside 0..7; RunPageScript runs a script in
    // the main frame when the window has a browser.
    //
    // A caller's number that arrives while the main frame is not the
    // service's is held back (the latest kHeldCallsKept) and delivered, in
    // order, when a page has loaded again and is the service's, within
    // kHeldCallLife; later it is dropped. A print result is not delivered
    // to another site's page. Each of these writes one software-log line.
    void RunPrintFeedback(int32_t code);
    void RunPhoneCall(uintptr_t slot, intptr_t selector);
    void RunPageScript(const std::string& script, ScriptDone done = {},
                       const std::string& heldNote = {});

    static constexpr size_t kHeldCallsKept = 3;
    static constexpr std::chrono::seconds kHeldCallLife{60};
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // The clock held calls are aged by (tests).
    void setClock(Clock clock) { m_clock = std::move(clock); }

private:
    void dispatchPost(uint32_t message, uintptr_t wParam, intptr_t lParam);
    void dispatchCommand(uint32_t id, intptr_t lParam);
    void runUpgradePackage();
    void finishUpgrade(const UpgradeRun& run);
    intptr_t dispatchCopyData(uint32_t tag, uint32_t dwData, const uint8_t* data, size_t size);
    intptr_t answerDesktopBlock(uint32_t tag, const uint8_t* data, size_t size);
    void logLine(const std::string& line);
    void holdPhoneCall(std::string script, std::chrono::steady_clock::time_point since, bool again);
    void deliverHeldCalls();
    void dropExpiredCalls();
    // A script outcome handler that does nothing once the procedure is gone.
    ScriptDone whileAlive(std::function<void(HostWindowProcedure&, ScriptOutcome)> handler);

    struct HeldCall {
        std::string script;
        std::chrono::steady_clock::time_point since;
    };

    HostServices& m_services;
    ShellView* m_view = nullptr;
    Desktop* m_desktop = nullptr;
    std::FILE* m_messageLog = nullptr;
    std::string m_messageLogPrefix;
    std::deque<HeldCall> m_heldCalls;
    Clock m_clock = [] { return std::chrono::steady_clock::now(); };
    std::shared_ptr<HostWindowProcedure*> m_self = std::make_shared<HostWindowProcedure*>(this);
};

} // namespace marvix
