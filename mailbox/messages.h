// Every message the host window accepts, declared once: its number, whether
// it is posted (the sender goes on) or sent (the sender waits for the reply),
// and what wParam and lParam carry. Web processes reach the host through the
// mailbox; threads of the host use HostLink (mailbox/host_link.h).
#pragma once

#include <cstdint>

namespace marvix {

// Custom window messages.
enum : uint32_t {
    // posted by the page (startListenPNThread); 0, 0
    MSG_START_PHONE_LISTENER = 32601,
    // posted by the page (closeListenPNThread); 0, 0
    MSG_STOP_PHONE_LISTENER = 32602,
    // posted by the caller-ID listeners; wParam ring slot 0..7, lParam 3 for
    // the landline ring, anything else for the mobile ring
    MSG_INCOMING_CALL = 32603,
    // posted by the page (startLandlineCapture); 0, 0
    MSG_START_LANDLINE_CAPTURE = 32604,
    // posted by the page (closeLandlineCapture); 0, 0
    MSG_STOP_LANDLINE_CAPTURE = 32605,
    // posted by the print thread after each job; 0, lParam the PrintResult
    MSG_PRINT_RESULT = 32606,
    // posted by the page (openCrashBox); 0, 0
    MSG_OPEN_CASH_DRAWER = 32607,
    // SENT by the landline re-scan thread; wParam 3 stop capture, 2 reopen
    MSG_LANDLINE_DEVICE = 32608,
    // posted by the page (setFullScreen); wParam 0 leave, 1 enter, 2 toggle
    MSG_SET_FULL_SCREEN = 32609,
};

// The generic command message; wParam carries one of the CMD_ identifiers.
inline constexpr uint32_t WM_COMMAND = 0x0111;
// A sent block of bytes; wParam the tag, the block carries dwData.
inline constexpr uint32_t WM_COPYDATA = 0x004A;

// WM_COMMAND identifiers, posted by threads and handlers of the host.
enum : uint32_t {
    CMD_UPGRADE_READY = 32001,
    CMD_DOWNLOAD_FAILED = 32002,
    CMD_UPGRADE_PROGRESS = 32003, // lParam percent
    CMD_PAGE_LOADED = 32006,
    CMD_DOWNLOAD_DONE = 32007,
    CMD_GO_HOME = 32008, // posted by the domain-resolution thread
};

// Copy-data blocks (sent, unless said otherwise). The host recognises a block
// by both numbers.
struct CopyDataKind {
    uint32_t tag;    // travels as wParam
    uint32_t dwData; // travels with the block
};
// PrintRequestBlock. Posted as a block (MailboxKind::PostCopyData): its reply
// was always 0, so the page does not wait for the host; the host still
// handles the blocks in the order the page made them.
inline constexpr CopyDataKind COPYDATA_PRINT_REQUEST{6326, 6326};
inline constexpr CopyDataKind COPYDATA_OPEN_URL{3256, 3243}; // UTF-16LE address + zero unit,
                                                             // reply 0 opened, 30 failed
// window.open in a page: the target name, sent just before the call so the
// host can place the popup WebKit asks for (WebKit does not pass the name on).
// PopupNameBlock (mailbox/popup_name_block.h), reply 0. The same block with
// COPYDATA_POPUP_DONE, sent when the call returned, forgets a name no popup
// took; with COPYDATA_POPUP_TARGET it carries the target of a link clicked or
// a form submitted, sent before WebKit acts on it.
inline constexpr CopyDataKind COPYDATA_POPUP_NAME{3301, 3301};
inline constexpr CopyDataKind COPYDATA_POPUP_DONE{3301, 3302};
inline constexpr CopyDataKind COPYDATA_POPUP_TARGET{3301, 3303};
// The same two announcements from a frame that is not the service's own
// (common/origin_trust.h): the popup it opens is never placed by its name.
inline constexpr CopyDataKind COPYDATA_POPUP_NAME_UNTRUSTED{3301, 3304};
inline constexpr CopyDataKind COPYDATA_POPUP_TARGET_UNTRUSTED{3301, 3305};

// Blocks of our own: what the page asks of the desktop the host answers, the
// one process whose display connection lasts as long as the client (a web
// process may be replaced at any navigation; copy_data.h has the layouts).
// UTF-16LE text + zero unit for the CLIPBOARD selection; reply 1 when the
// clipboard took it, 0 when not.
inline constexpr CopyDataKind COPYDATA_CLIPBOARD_TEXT{6501, 6501};
// Empty; reply the number of monitors of the desktop.
inline constexpr CopyDataKind COPYDATA_SCREEN_COUNT{6502, 6502};
// Empty; reply the second screen's region, packed (packScreenRegion).
inline constexpr CopyDataKind COPYDATA_VICE_SCREEN{6503, 6503};

// Messages between the host's views and the extension that travel on
// WebKit's own connection (WebKitUserMessage), in order with its page loads:
// the extension's view of whether a page's main frame is the service's
// decides where a host script may run, at the moment it runs.
//
// view -> page: "(sbs)": run the script (UTF-8) in the main frame when that
// frame is trusted; when the "b" is true the view waits for a reply whose
// "b" says whether it ran, else a script held back writes the last "s"
// (when not empty) to the software log.
inline constexpr char kRunScriptMessage[] = "marvix-run-script";
// page -> view, at each new document of the main frame: "b" trusted or not.
inline constexpr char kMainFrameTrustMessage[] = "marvix-main-frame-trust";
// context -> every extension: the trusted origins changed; "s" the list
// (OriginTrust::toText).
inline constexpr char kTrustedOriginsMessage[] = "marvix-trusted-origins";

} // namespace marvix
