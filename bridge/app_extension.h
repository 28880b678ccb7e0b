// The `app` object's natives: the wrapper script that gives the page its
// nineteen functions, and the handler every native call lands in. Runs on the
// web process's script thread, one call at a time.
#pragma once

#include "bridge/local_natives.h"
#include "bridge/mailbox_client.h"
#include "bridge/script_value.h"
#include "devices/screen_summary.h"
#include "mailbox/copy_data.h"

#include <memory>
#include <string>
#include <vector>

namespace marvix {

// How many arguments a wrapper hands to its native.
enum class WrapperArity { None, One, Four };

struct AppFunction {
    const char* name;
    WrapperArity arity;
};

// The nineteen functions, in the order of the wrapper script.
const std::vector<AppFunction>& appFunctions();

// The native that writes an uncaught exception's message to the crash log;
// the last parameter of the wrapper script's function.
inline constexpr char kUncaughtExceptionNative[] = "reportUncaughtException";

// The wrapper script. Evaluated at the page's global scope it declares `app`
// (kept when the page already has one) and yields a function; calling that
// with the natives of appFunctions(), in order, then the crash reporter,
// assigns the wrappers to `app`. The natives stay inside the closure, so the
// page reaches them only through the wrappers, and a member the page replaces
// is gone for that page.
std::string appExtensionScript();

class AppExtensionHandler {
public:
    // Looks the host window up at once (the mailbox at `mailboxPath`).
    AppExtensionHandler(std::string mailboxPath, std::shared_ptr<LocalNatives> natives);

    // Runs the native `name` with `arguments`. The result goes to `retval`
    // (left undefined for the functions without result); an unknown name
    // puts "Invalid method arguments" into `exception`. Always true: every
    // call counts as handled.
    bool Execute(const std::string& name, const std::vector<ScriptValue>& arguments,
                 ScriptValue& retval, std::u16string& exception);

    HostChannel& channel() { return m_channel; }

    // rootDefaultBrowser's work: ask the host, then try once more here.
    bool OpenInOutsideBrowser(const std::u16string& address);
    // copyUnicodeText and copyText: the host puts the text on the desktop's
    // clipboard; true when the clipboard took it (false without a host).
    bool CopyToClipboard(const std::u16string& text);
    // The host's count of the desktop's monitors; 0 without a host. Read
    // from what the host publishes (devices/screen_summary.h), else asked.
    int32_t DisplayCount();
    // The host's second-screen region; zeros without a host. Read or asked
    // as the count is.
    ScreenRegion ViceScreenRegion();

private:
    ScriptValue printInvoice(const std::vector<ScriptValue>& arguments);
    ScriptValue setFullScreen(const std::vector<ScriptValue>& arguments);
    ScriptValue readScale(const std::vector<ScriptValue>& arguments);

    ScreenSummaryReader m_screens;
    HostChannel m_channel;
    std::shared_ptr<LocalNatives> m_natives;
};

} // namespace marvix
