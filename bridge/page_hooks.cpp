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
    // The originals are kept in the closure; the page sees only the
    // wrappers. The name is converted the way window.open converts it, so
    // the host places the popup by the very name the page's window gets.
    // document.open with three arguments is window.open by another name,
    // and WebKit does not go through window.open for it.
    //
    // A link or a form with a target opens its window after the click or
    // submit event has gone through the page, so a listener that sees the
    // event first (capturing, on the window, installed before any script
    // of the page) announces that target. A link clicked by script while
    // it is in no document, or any link (SVG's among them) given a click
    // event by dispatchEvent, and form.submit(), which fires no submit
    // event, are announced by the wrappers of those calls. No "done"
    // follows: the host cannot tell when WebKit acts on the event, so it
    // takes such a name once and only for a moment.
    return "(function(announce, done, announceTarget) {"
           " function wrapOpen(owner, name, minimum) {"
           "  var open = owner[name];"
           "  if (typeof open !== 'function') return;"
           "  owner[name] = function(url, target, features) {"
           "   if (arguments.length < minimum) return open.apply(this, arguments);"
           "   announce(target === undefined ? '' : String(target));"
           "   try { return open.apply(this, arguments); } finally { done(); }"
           "  };"
           " }"
           " wrapOpen(window, 'open', 0);"
           " wrapOpen(Document.prototype, 'open', 3);"
           " var xlink = 'http://www.w3.org/1999/xlink';"
           " function baseTarget(doc) {"
           "  var base = doc && doc.querySelector ? doc.querySelector('base[target]') : null;"
           "  return base ? base.getAttribute('target') : '';"
           " }"
           // A target that names a frame of the page loads there and
           // opens no window, so its word must not wait for the next popup.
           // Frames of any origin answer to their name from their parent.
           " function namesFrame(target) {"
           "  var windows = [window.top];"
           "  for (var i = 0; i < windows.length && i < 1000; i++) {"
           "   var w = windows[i], named;"
           "   try { named = w[target]; } catch (e) { named = undefined; }"
           "   for (var j = 0; j < w.length; j++) {"
           "    if (named !== undefined && w[j] === named) return true;"
           "    windows.push(w[j]);"
           "   }"
           "  }"
           "  return false;"
           " }"
           " function opensWindow(target) {"
           "  if (!target || /^_(self|top|parent)$/i.test(target)) return false;"
           "  return /^_blank$/i.test(target) || !namesFrame(target);"
           " }"
           " function linkOf(node) {"
           "  var link = node && node.closest ? node.closest('a, area') : null;"
           "  if (!link || !(link.hasAttribute('href') || link.hasAttributeNS(xlink, 'href')))"
           "   return null;"
           "  return link;"
           " }"
           // Never in the way of the page's own call, whatever it hands over.
           " function announceLink(node) {"
           "  try {"
           "   var link = linkOf(node);"
           "   if (!link) return;"
           "   var target = link.getAttribute('target') || baseTarget(link.ownerDocument);"
           "   if (opensWindow(target)) announceTarget(target);"
           "  } catch (e) {}"
           " }"
           " function announceForm(form, button) {"
           "  try {"
           "   var target = (button && button.getAttribute('formtarget')) ||"
           "    form.getAttribute('target') || baseTarget(form.ownerDocument);"
           "   if (opensWindow(target)) announceTarget(target);"
           "  } catch (e) {}"
           " }"
           " window.addEventListener('click', function(event) { announceLink(event.target); },"
           "  true);"
           " window.addEventListener('submit', function(event) {"
           "  announceForm(event.target, event.submitter);"
           " }, true);"
           " var click = HTMLElement.prototype.click;"
           " HTMLElement.prototype.click = function() {"
           "  announceLink(this);"
           "  return click.apply(this, arguments);"
           " };"
           " var dispatch = EventTarget.prototype.dispatchEvent;"
           " EventTarget.prototype.dispatchEvent = function(event) {"
           "  if (event && event.type === 'click') announceLink(this);"
           "  return dispatch.apply(this, arguments);"
           " };"
           " var submit = HTMLFormElement.prototype.submit;"
           " HTMLFormElement.prototype.submit = function() {"
           "  announceForm(this, null);"
           "  return submit.apply(this, arguments);"
           " };"
           "})";
}

std::string domainLockScript() {
    // Setting document.domain, even to its own value, makes the document
    // reachable from every frame of the parent domain that does the same:
    // another owner's subdomain framed in the page could then call `app`,
    // read what the page hears (phone numbers) and run script in it. So on
    // the service's pages the setter does nothing. The property stays where
    // it is, with WebKit's own getter, and cannot be defined again; the one
    // setter that could relax the document is no longer reachable from this
    // window. Frames of the same origin get the same lock when their window
    // is made, before the page can reach them.
    return "(function(refused) {"
           " var told = false;"
           " [Document.prototype, HTMLDocument.prototype].forEach(function(owner) {"
           "  var d = Object.getOwnPropertyDescriptor(owner, 'domain');"
           "  if (!d || !d.set) return;"
           "  Object.defineProperty(owner, 'domain', {"
           "   get: d.get, enumerable: d.enumerable, configurable: false,"
           "   set: function(value) {"
           "    if (told) return;"
           "    told = true;"
           "    try { refused(String(value)); } catch (e) {}"
           "   }"
           "  });"
           " });"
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
