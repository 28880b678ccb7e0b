#include "host/open_url.h"

#include "common/text.h"
#include "host/firewall.h"

namespace marvix {

bool isWebAddress(std::u16string_view address) {
    auto startsWith = [&](std::u16string_view scheme) {
        if (address.size() < scheme.size())
            return false;
        for (size_t i = 0; i < scheme.size(); ++i) {
            char16_t c = address[i];
            if (c >= u'A' && c <= u'Z')
                c = static_cast<char16_t>(c - u'A' + u'a');
            if (c != scheme[i])
                return false;
        }
        return true;
    };
    return startsWith(u"http://") || startsWith(u"https://");
}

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
