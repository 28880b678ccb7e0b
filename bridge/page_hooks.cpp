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
    //
    // A link or a form with a target opens its window after the click or
    // submit event has gone through the page, so a listener that sees the
    // event first (capturing, on the window, installed before any script
    // of the page) announces that target. No "done" follows: the host
    // cannot tell when WebKit acts on the event, and the next popup of the
    // page announces its own name anyway.
    return "(function(announce, done, announceTarget) {"
           " var open = window.open;"
           " if (typeof open === 'function') {"
           "  window.open = function(url, target, features) {"
           "   announce(target === undefined ? '' : String(target));"
           "   try { return open.apply(this, arguments); } finally { done(); }"
           "  };"
           " }"
           " function baseTarget(doc) {"
           "  var base = doc.querySelector('base[target]');"
           "  return base ? base.getAttribute('target') : '';"
           " }"
           " function opensWindow(target) {"
           "  return target !== '' && !/^_(self|top|parent)$/i.test(target);"
           " }"
           " function onClick(event) {"
           "  var node = event.target;"
           "  var link = node && node.closest ? node.closest('a[href], area[href]') : null;"
           "  if (!link) return;"
           "  var target = link.getAttribute('target') || baseTarget(link.ownerDocument);"
           "  if (opensWindow(target)) announceTarget(target);"
           " }"
           " function onSubmit(event) {"
           "  var form = event.target, button = event.submitter;"
           "  var target = (button && button.getAttribute('formtarget')) ||"
           "   form.getAttribute('target') || baseTarget(form.ownerDocument);"
           "  if (opensWindow(target)) announceTarget(target);"
           " }"
           " window.addEventListener('click', onClick, true);"
           " window.addEventListener('submit', onSubmit, true);"
           "})";
}

std::string downloadGuardScript() {
    // The originals stay in the closure. A frame the page makes to fetch
    // pristine ones gets its own guard when its window is made, before the
    // page can reach it.
    return "(function() {"
           " function downloadLink(node) {"
           "  return node && node.closest ? node.closest('a[download], area[download]') : null;"
           " }"
           " var click = HTMLElement.prototype.click;"
           " HTMLElement.prototype.click = function() {"
           "  if (downloadLink(this)) return;"
           "  return click.apply(this, arguments);"
           " };"
           " var dispatch = EventTarget.prototype.dispatchEvent;"
           " EventTarget.prototype.dispatchEvent = function(event) {"
           "  if (event && event.type === 'click' && downloadLink(this)) return false;"
           "  return dispatch.apply(this, arguments);"
           " };"
           " window.addEventListener('click', function(event) {"
           "  if (!event.isTrusted && downloadLink(event.target)) event.preventDefault();"
           " }, true);"
           "})";
}

bool announcePopupName(HostChannel& channel, uint64_t pageId, const std::u16string& name,
                       FrameTrust trust) {
    if (!channel.window())
        return false;
    const CopyDataKind kind =
        trust == FrameTrust::Trusted ? COPYDATA_POPUP_NAME : COPYDATA_POPUP_NAME_UNTRUSTED;
    SendBlockToHost(channel, kind.tag, kind.dwData, encodePopupName({pageId, name}));
    return channel.known();
}

bool announcePopupTarget(HostChannel& channel, uint64_t pageId, const std::u16string& name,
                         FrameTrust trust) {
    if (!channel.window())
        return false;
    const CopyDataKind kind =
        trust == FrameTrust::Trusted ? COPYDATA_POPUP_TARGET : COPYDATA_POPUP_TARGET_UNTRUSTED;
    SendBlockToHost(channel, kind.tag, kind.dwData, encodePopupName({pageId, name}));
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
