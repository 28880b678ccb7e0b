/*
 * Judges an address by its scheme alone, so nothing after the first colon is looked at.
 */
#include "mailbox/web_address.h"

namespace marvix {

bool isWebAddress(std::u16string_view address) {
    const size_t colon = address.find(u':');
    if (colon == std::u16string_view::npos)
        return false;
    const std::u16string_view scheme = address.substr(0, colon);
    // Folds only the address's letters, and only A to Z, so `name` must be passed in lower case.
    auto is = [&](std::u16string_view name) {
        if (scheme.size() != name.size())
            return false;
        for (size_t i = 0; i < name.size(); ++i) {
            char16_t c = scheme[i];
            if (c >= u'A' && c <= u'Z')
                c = static_cast<char16_t>(c - u'A' + u'a');
            if (c != name[i])
                return false;
        }
        return true;
    };
    return is(u"http") || is(u"https");
}

} // namespace marvix
