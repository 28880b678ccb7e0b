/*
 * Turns the messages that reach the host window into calls on the view, the services and the
 * desktop. Posts and sends share dispatchPost, whose WM_COMMAND branch goes on to dispatchCommand,
 * while data blocks are decoded in dispatchCopyData before anything acts on them. Exceptions from
 * these paths stop in handlePost, handleSend and handleCopyData and become a log line. Print
 * results and phone calls end as scripts in RunPageScript; a phone call the view holds back waits
 * in m_heldCalls until CMD_PAGE_LOADED sends it again. m_view and m_desktop may be null, so each
 * use tests them first.
 */
#include "browser/host_window_procedure.h"

#include "browser/download_progress.h"
#include "browser/page_callbacks.h"
#include "common/logging.h"
#include "common/service_settings.h"
#include "common/text.h"
#include "mailbox/messages.h"
#include "mailbox/popup_name_block.h"
#include "upgrade/failure_message.h"

#include <algorithm>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace marvix {

HostWindowProcedure::HostWindowProcedure(HostServices& services) : m_services(services) {}

HostWindowProcedure::~HostWindowProcedure() {
    if (m_messageLog)
        std::fclose(m_messageLog);
}

// The old log is closed before the new one opens, so a failed open returns false and leaves
// logging off. An empty path turns logging off on purpose and counts as success.
bool HostWindowProcedure::setMessageLog(const std::string& path, const std::string& linePrefix) {
    m_messageLogPrefix = linePrefix;
    if (m_messageLog) {
        std::fclose(m_messageLog);
        m_messageLog = nullptr;
    }
    if (path.empty())
        return true;
    // Like the client's own logs, a new message log is the user's alone: its
    // lines carry order numbers and addresses.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // On success the stream owns the descriptor and fclose closes both. On failure the descriptor
    // is still ours, hence the close below.
    m_messageLog = ::fdopen(fd, "a");
    if (!m_messageLog)
        ::close(fd);
    return m_messageLog != nullptr;
}

void HostWindowProcedure::logLine(const std::string& line) {
    if (!m_messageLog)
        return;
    std::fputs(m_messageLogPrefix.c_str(), m_messageLog);
    std::fputs(line.c_str(), m_messageLog);
    std::fputc('\n', m_messageLog);
    // Flushed line by line, so what was logged before a crash of the process has already left its
    // buffer.
    std::fflush(m_messageLog);
}

void HostWindowProcedure::handlePost(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    logLine("post " + std::to_string(message) + " " + std::to_string(wParam) + " " +
            std::to_string(lParam));
    try {
        dispatchPost(message, wParam, lParam);
    } catch (const std::exception& e) {
        writeSoftwareLogUtf8(std::string("window procedure: ") + e.what());
    } catch (...) {
        writeSoftwareLogUtf8("window procedure: unknown exception");
    }
}

// Also reached from handleSend, so a case here must work whether or not a sender is waiting.
// Unknown messages are ignored.
void HostWindowProcedure::dispatchPost(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    switch (message) {
    case MSG_START_PHONE_LISTENER:
        m_services.startPhoneListener();
        break;
    case MSG_STOP_PHONE_LISTENER:
        m_services.stopPhoneListener();
        break;
    case MSG_INCOMING_CALL:
        RunPhoneCall(wParam, lParam);
        break;
    case MSG_START_LANDLINE_CAPTURE:
        m_services.startLandlineCapture();
        break;
    case MSG_STOP_LANDLINE_CAPTURE:
        m_services.stopLandlineCapture();
        break;
    case MSG_PRINT_RESULT:
        // The print code is signed and 32 bits wide; the cast drops any upper half of lParam.
        RunPrintFeedback(static_cast<int32_t>(lParam));
        break;
    case MSG_OPEN_CASH_DRAWER:
        m_services.queueOpenDrawer();
        break;
    case MSG_LANDLINE_DEVICE:
        // Only ever sent; a posted one is answered the same way, since the
        // re-scan step does not depend on the sender waiting.
        if (wParam == 2 || wParam == 3)
            m_services.landlineDeviceStep(wParam);
        break;
    case MSG_SET_FULL_SCREEN:
        // The range is tested on the full wParam before the cast to int; a value such as
        // 0x100000001 would otherwise shrink to 1 and enter full screen.
        if (wParam <= 2 && m_view)
            m_view->applyFullScreenRequest(static_cast<int>(wParam));
        break;
    case WM_COMMAND:
        // The command id is the low 16 bits alone: a wParam of 0x10005 gives id 5.
        dispatchCommand(static_cast<uint32_t>(wParam & 0xFFFF), lParam);
        break;
    default:
        break;
    }
}

void HostWindowProcedure::dispatchCommand(uint32_t id, intptr_t lParam) {
    (void)lParam;
    switch (id) {
    case CMD_PAGE_LOADED:
        if (m_view)
            m_view->closeLoadingDialog();
        // A finished load gives the waiting phone calls another try; those held back again return
        // to the queue.
        deliverHeldCalls();
        break;
    case CMD_DOWNLOAD_DONE:
        if (m_view)
            m_view->showDownloadDone();
        break;
    case CMD_DOWNLOAD_FAILED:
        if (m_view)
            m_view->showMessage(u"文件下载出错");
        break;
    case CMD_GO_HOME:
        if (!m_view)
            break;
        // The shop left the service for another site on purpose; the new
        // addresses serve the next visit of the start page.
        if (m_view->showsOtherSite()) {
            writeSoftwareLogUtf8("start page not reloaded: the window shows another site");
            break;
        }
        m_view->loadStartPage();
        break;
    case kCommandExit:
        if (m_view)
            m_view->closeAll();
        break;
    case kCommandAbout:
        if (m_view)
            m_view->showAbout();
        break;
    case kCommandFind:
        if (m_view)
            m_view->showFindDialog();
        break;
    case kCommandBack:
    case kCommandForward:
    case kCommandReload:
    case kCommandStop:
        if (m_view) {
            // Indexed by the distance from kCommandBack, so the four command ids must be
            // consecutive and in this order: kCommandBack + 2 picks Reload.
            static constexpr Navigation steps[] = {Navigation::Back, Navigation::Forward,
                                                   Navigation::Reload, Navigation::Stop};
            m_view->navigate(steps[id - kCommandBack]);
        }
        break;
    // The clamp works on the full intptr_t before the cast, so a very large lParam becomes 100 and
    // cannot wrap to a negative int.
    case CMD_UPGRADE_PROGRESS:
        // 0 or less is no progress to show; more than 100 is a full bar.
        if (lParam > 0 && m_view)
            m_view->showUpgradeProgress(static_cast<int>(std::min<intptr_t>(lParam, 100)));
        break;
    case CMD_UPGRADE_READY:
        runUpgradePackage();
        break;
    default:
        break;
    }
}

// Starts the package check and installation and returns its result through finishUpgrade. Both
// callbacks hold a plain `this`, so they may run only while this object exists; they test m_view
// again because it can have gone since the start.
void HostWindowProcedure::runUpgradePackage() {
    // Without the window there is nobody to close for the installer.
    if (!m_view)
        return;
    const std::string package = m_view->lastDownloadPath();
    // The dialog stays while the package is checked, and its cancel works.
    m_view->showUpgradeCheck();
    m_services.runUpgradePackage(
        package, [this](const UpgradeRun& run) { finishUpgrade(run); },
        [this](int percent) {
            if (m_view)
                m_view->showUpgradeInstall(percent);
        });
}

// Three endings: a started installer closes the host, a cancelled run ends silently, and any other
// failure shows its reason with the web site. The progress dialog is hidden first in each of them.
void HostWindowProcedure::finishUpgrade(const UpgradeRun& run) {
    if (!m_view)
        return;
    m_view->hideUpgradeProgress();
    if (run.started) {
        // The installer replaces the program (or has replaced it, and the
        // new version starts once this one is gone): the host closes the
        // usual way.
        m_view->requestClose();
        return;
    }
    // The program stays; the next upgrade download starts afresh.
    setDownloadCancel(false);
    // Tested after the cancel flag is cleared, because a cancelled run must clear it too or the
    // flag would still be set for the next download.
    if (run.cancelled)
        return; // the user's own choice: no box
    m_view->showMessage(
        upgradeFailedMessage(toUtf16(loadServiceSettings().webSite), toUtf16(run.reason)));
}

intptr_t HostWindowProcedure::handleSend(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    logLine("send " + std::to_string(message) + " " + std::to_string(wParam) + " " +
            std::to_string(lParam));
    try {
        // Answered here rather than through dispatchPost, with the same test for steps 2 and 3.
        // Every path of this method replies 0, also after an exception.
        if (message == MSG_LANDLINE_DEVICE) {
            if (wParam == 2 || wParam == 3)
                m_services.landlineDeviceStep(wParam);
            return 0;
        }
        // Any other message sent rather than posted does what its post does;
        // the sender gets the default reply.
        dispatchPost(message, wParam, lParam);
    } catch (const std::exception& e) {
        writeSoftwareLogUtf8(std::string("window procedure: ") + e.what());
    } catch (...) {
        writeSoftwareLogUtf8("window procedure: unknown exception");
    }
    return 0;
}

// A block whose handling throws gets 0, the same reply as a malformed or unknown one.
intptr_t HostWindowProcedure::handleCopyData(uint32_t tag, uint32_t dwData, const uint8_t* data,
                                             size_t size) {
    try {
        return dispatchCopyData(tag, dwData, data, size);
    } catch (const std::exception& e) {
        writeSoftwareLogUtf8(std::string("copy data: ") + e.what());
    } catch (...) {
        writeSoftwareLogUtf8("copy data: unknown exception");
    }
    return 0;
}

// Finds the block's kind by tag and dwData together, then decodes it. The reply depends on the
// kind: the opener's result for an address, a value from answerDesktopBlock for the desktop kinds,
// and 0 for print and popup blocks, whatever became of them.
intptr_t HostWindowProcedure::dispatchCopyData(uint32_t tag, uint32_t dwData, const uint8_t* data,
                                               size_t size) {
    if (tag == COPYDATA_OPEN_URL.tag && dwData == COPYDATA_OPEN_URL.dwData) {
        std::optional<std::u16string> address = decodeOpenUrl(data, size);
        if (!address) {
            logLine("copydata open-url malformed " + std::to_string(size));
            return 0;
        }
        const intptr_t reply = m_services.openInOutsideBrowser(*address);
        logLine("copydata open-url " + std::to_string(reply) + " " + toUtf8(*address));
        return reply;
    }
    if (tag == COPYDATA_PRINT_REQUEST.tag && dwData == COPYDATA_PRINT_REQUEST.dwData) {
        std::optional<PrintRequest> request = decodePrintRequest(data, size);
        if (!request) {
            // A block shorter than what it claims is dropped unread.
            logLine("copydata print malformed " + std::to_string(size));
            return 0;
        }
        // The template is logged by its length only, which keeps the line short.
        logLine("copydata print width=" + std::to_string(request->paperWidth) + " copies=" +
                std::to_string(request->copies) + " order=" + toUtf8(request->orderNumber) +
                " template=" + std::to_string(request->templateText.size()));
        // An empty result means the queue took the job; a value is the refusal code that goes to
        // the page.
        if (const std::optional<int32_t> refused = m_services.queuePrint(*request)) {
            // The page hears at once, with this request's own order number.
            // The queue's order numbers are not touched: they pair the print
            // thread's results with the jobs it took.
            logLine("copydata print refused " + std::to_string(*refused));
            RunPageScript(toUtf8(printFeedbackScript(request->orderNumber, *refused)));
        }
        return 0;
    }
    // Each row ties a block kind to the event and opener trust passed to the view. The trust comes
    // from the kind the block was sent as, not from its contents.
    static const struct {
        CopyDataKind kind;
        PopupNameEvent event;
        PopupOpener opener;
        const char* name;
    } popupKinds[] = {
        {COPYDATA_POPUP_NAME, PopupNameEvent::Open, PopupOpener::Trusted, "popup-name"},
        {COPYDATA_POPUP_DONE, PopupNameEvent::OpenReturned, PopupOpener::Trusted, "popup-done"},
        {COPYDATA_POPUP_TARGET, PopupNameEvent::Target, PopupOpener::Trusted, "popup-target"},
        {COPYDATA_POPUP_NAME_UNTRUSTED, PopupNameEvent::Open, PopupOpener::Untrusted,
         "popup-name-untrusted"},
        {COPYDATA_POPUP_TARGET_UNTRUSTED, PopupNameEvent::Target, PopupOpener::Untrusted,
         "popup-target-untrusted"}};
    for (const auto& popupKind : popupKinds) {
        if (tag != popupKind.kind.tag || dwData != popupKind.kind.dwData)
            continue;
        std::optional<PopupName> popup = decodePopupName(data, size);
        if (!popup) {
            logLine(std::string("copydata ") + popupKind.name + " malformed " +
                    std::to_string(size));
            return 0;
        }
        // Logged before the view is told, since the call below gives popup->name away with
        // std::move.
        logLine(std::string("copydata ") + popupKind.name + " " + std::to_string(popup->pageId) +
                " " + toUtf8(popup->name));
        if (m_view)
            m_view->notePopupName(popup->pageId, popupKind.event, std::move(popup->name),
                                  popupKind.opener);
        return 0;
    }
    // Both numbers are matched here but only the tag is passed on, so the tags of these three
    // kinds must differ for answerDesktopBlock to tell them apart.
    for (const CopyDataKind& kind :
         {COPYDATA_CLIPBOARD_TEXT, COPYDATA_SCREEN_COUNT, COPYDATA_VICE_SCREEN})
        if (tag == kind.tag && dwData == kind.dwData)
            return answerDesktopBlock(tag, data, size);
    logLine("copydata unhandled " + std::to_string(tag) + " " + std::to_string(dwData));
    return 0;
}

// Whatever is neither clipboard text nor a screen count is answered as the vice-screen region, so
// a new kind needs its own test ahead of that last part.
intptr_t HostWindowProcedure::answerDesktopBlock(uint32_t tag, const uint8_t* data, size_t size) {
    if (tag == COPYDATA_CLIPBOARD_TEXT.tag) {
        std::optional<std::u16string> text = decodeClipboardText(data, size);
        if (!text) {
            logLine("copydata clipboard malformed " + std::to_string(size));
            return 0;
        }
        // Without a desktop this is false and the sender gets 0, as when the clipboard refuses the
        // text.
        const bool taken = m_desktop && m_desktop->setClipboardText(toUtf8(*text));
        logLine("copydata clipboard " + std::to_string(taken) + " " + std::to_string(text->size()));
        return taken ? 1 : 0;
    }
    // No desktop gives an empty list, which the count and the region below are then worked out
    // from.
    const std::vector<Monitor> monitors =
        m_desktop ? m_desktop->monitors() : std::vector<Monitor>();
    if (tag == COPYDATA_SCREEN_COUNT.tag) {
        const int count = desktopMonitorCount(monitors);
        logLine("copydata screen-count " + std::to_string(count));
        return count;
    }
    const ScreenRect r = viceScreenRegion(monitors);
    logLine("copydata vice-screen " + std::to_string(r.x) + "," + std::to_string(r.y) + "," +
            std::to_string(r.width) + "," + std::to_string(r.height));
    // The reply is a single integer, so the four numbers of the region travel packed into it.
    return static_cast<intptr_t>(packScreenRegion({r.x, r.y, r.width, r.height}));
}

void HostWindowProcedure::handleActivate(const std::string& token) {
    logLine("activate");
    if (m_view)
        m_view->present(token);
}

// Wraps a handler for a script answer that may arrive after this object is gone. The callback
// keeps only a weak reference to m_self; once that has expired, lock() fails and the handler is
// skipped. Handlers must therefore use the reference they are given and not capture `this`.
ScriptDone
HostWindowProcedure::whileAlive(std::function<void(HostWindowProcedure&, ScriptOutcome)> handler) {
    std::weak_ptr<HostWindowProcedure*> self = m_self;
    return [self, handler = std::move(handler)](ScriptOutcome outcome) {
        if (std::shared_ptr<HostWindowProcedure*> alive = self.lock())
            handler(**alive, outcome);
    };
}

// The qualified name picks the free function, which the member of the same name hides. The order
// number comes from the services through the first callback. A result that is held back leaves
// only the note in the log; unlike a phone call it is not kept for later.
void HostWindowProcedure::RunPrintFeedback(int32_t code) {
    marvix::RunPrintFeedback(
        code, [this] { return m_services.takeOrderNumber(); },
        [this](const std::u16string& script) {
            const std::string text = toUtf8(script);
            RunPageScript(text, {},
                          "print result held back: the page shown is not the service's: " +
                              cutForLog(text));
        });
}

void HostWindowProcedure::RunPhoneCall(uintptr_t slot, intptr_t selector) {
    marvix::RunPhoneCall(
        slot, selector,
        [this, selector](int index, bool) {
            return m_services.callerNumber(static_cast<uintptr_t>(index), selector);
        },
        [this](const std::u16string& script) {
            // Taken before the script runs, so the time a call may wait counts from the call
            // itself and not from the view's answer.
            const auto since = m_clock();
            const std::string text = toUtf8(script);
            RunPageScript(
                text, whileAlive([text, since](HostWindowProcedure& self, ScriptOutcome outcome) {
                    if (outcome == ScriptOutcome::HeldBack)
                        self.holdPhoneCall(text, since, false);
                }));
        });
}

// The script is logged even when there is no view to run it; in that case `done` is never called.
void HostWindowProcedure::RunPageScript(const std::string& script, ScriptDone done,
                                        const std::string& heldNote) {
    logLine("script " + script);
    if (m_view)
        m_view->runScript(script, std::move(done), heldNote);
}

// Looking at the front is enough because holdPhoneCall keeps the queue sorted by time: once the
// first call is young enough, so are the rest.
void HostWindowProcedure::dropExpiredCalls() {
    const auto now = m_clock();
    while (!m_heldCalls.empty() && now - m_heldCalls.front().since > kHeldCallLife) {
        writeSoftwareLogWith("held phone call dropped after 60 s: ", m_heldCalls.front().script);
        m_heldCalls.pop_front();
    }
}

// `again` marks a call that was already waiting, so that its holding is not logged a second time.
// `since` stays that of the first attempt, so another try does not extend the call's life.
void HostWindowProcedure::holdPhoneCall(std::string script,
                                        std::chrono::steady_clock::time_point since, bool again) {
    if (!again)
        writeSoftwareLogWith("phone call held back: the page shown is not the service's: ", script);
    // Kept in the order the calls came, whatever order their answers take.
    auto at = std::find_if(m_heldCalls.begin(), m_heldCalls.end(),
                           [&](const HeldCall& held) { return held.since > since; });
    // With calls from seconds 10 and 30 waiting, one from second 20 goes between them. One with an
    // equal time goes after those already there.
    m_heldCalls.insert(at, HeldCall{std::move(script), since});
    // The oldest call makes room, and that can be the one just inserted when it came back behind
    // newer ones.
    while (m_heldCalls.size() > kHeldCallsKept) {
        writeSoftwareLogWith("held phone call dropped, three newer ones wait: ",
                             m_heldCalls.front().script);
        m_heldCalls.pop_front();
    }
    // Run after the insertion, so a call whose answer came too late is removed at once.
    dropExpiredCalls();
}

// Sends each waiting call once, oldest first.
void HostWindowProcedure::deliverHeldCalls() {
    dropExpiredCalls();
    std::deque<HeldCall> calls;
    // The queue is emptied before the loop because a call held back again is put into m_heldCalls
    // by holdPhoneCall; changing the deque while walking it would invalidate the iterators.
    calls.swap(m_heldCalls);
    for (HeldCall& call : calls) {
        const auto since = call.since;
        // The handler has its own copy of the script, since `calls` is gone when this method
        // returns and the answer may come later.
        RunPageScript(call.script,
                      whileAlive([script = call.script, since](HostWindowProcedure& self,
                                                               ScriptOutcome outcome) {
                          if (outcome == ScriptOutcome::HeldBack)
                              self.holdPhoneCall(script, since, true);
                          else
                              writeSoftwareLogWith("held phone call delivered: ", script);
                      }));
    }
}

} // namespace marvix
