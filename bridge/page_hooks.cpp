#include "bridge/page_hooks.h"

#include "common/product.h"
#include "common/text.h"
#include "mailbox/messages.h"
#include "mailbox/popup_name_block.h"

namespace marvix {

std::vector<std::pair<std::string, std::string>> pageRequestHeaders() {
    return {{"My-Header", toUtf8(kSoftSign)}, {"My-Version", toUtf8(kProductVersion)}};
}

std::string windowOpenWrapperScript() {
    // The original is kept in the closure; the page sees only the wrapper.
    // The name is converted the way window.open converts it, so the host
    // places the popup by the very name the page's window gets.
    return "(function(announce, done) {"
           " var open = window.open;"
           " if (typeof open !== 'function') return;"
           " window.open = function(url, target, features) {"
           "  announce(target === undefined ? '' : String(target));"
           "  try { return open.apply(this, arguments); } finally { done(); }"
           " };"
           "})";
}

bool announcePopupName(HostChannel& channel, uint64_t pageId, const std::u16string& name) {
    if (!channel.window())
        return false;
    SendBlockToHost(channel, COPYDATA_POPUP_NAME.tag, COPYDATA_POPUP_NAME.dwData,
                    encodePopupName({pageId, name}));
    return channel.known();
}

bool popupCallReturned(HostChannel& channel, uint64_t pageId) {
    if (!channel.window())
        return false;
    SendBlockToHost(channel, COPYDATA_POPUP_DONE.tag, COPYDATA_POPUP_DONE.dwData,
                    encodePopupName({pageId, u""}));
    return channel.known();
}

} // namespace marvix
