/*
 * Checks the address, then tries a fixed list of programs in order and stops at the first one both
 * found and started, so a failed start falls through to the next candidate.
 */
#include "host/open_url.h"

#include "common/text.h"
#include "host/firewall.h"

namespace marvix {

intptr_t openInOutsideBrowser(const std::u16string& address, const std::string& searchPath) {
    constexpr intptr_t kFailed = 30;
    if (!isWebAddress(address))
        return kFailed;
    const std::string url = toUtf8(address);
    for (const char* browser :
         {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser", "xdg-open"}) {
        const std::string program = findProgram(browser, searchPath);
        if (!program.empty() && startDetached({program, url}))
            return 0;
    }
    return kFailed;
}

} // namespace marvix
