// What the extension does for every page beside giving it `app`: the two
// request headers on every request the page makes, the page's console
// messages in the page log, and the target name of window.open passed to the
// host before the call (WebKit does not hand it to the host's create
// request, nor the target of a link or form). Runs on the web process's main
// thread.
#pragma once

#include "bridge/mailbox_client.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace marvix {

// The headers added, after those the request already has, to every request
// of the page: documents, frames, images, scripts, style sheets, XHR and
// fetch, and a navigation whose answer turns out to be a download. A link
// with the "download" attribute is fetched by WebKit's network process
// without passing the page, and carries none.
std::vector<std::pair<std::string, std::string>> pageRequestHeaders();

// A script that, evaluated in a frame's page world, yields a function of
// three natives (announce(name), done(), announceTarget(name)). It wraps the
// frame's window.open and the three-argument document.open: the wrapper
// announces the target name (empty when none is given), calls the original
// and tells the host when it returned, even when it threw. And it announces
// (announceTarget) the target of a link clicked (by the user, by
// element.click() or by a dispatched click event, HTML and SVG links alike)
// or a form submitted (form.submit() included) when that target opens a
// window (not "_self", "_top" or "_parent").
std::string windowOpenWrapperScript();

// A script that, evaluated in a trusted frame's page world before any
// script of the page, yields a function of one native (refused(value)):
// from then on setting document.domain does nothing in that window, and the
// native hears of the first attempt.
std::string domainLockScript();

// Whether the frame that announces is the service's own (common/origin_trust.h).
enum class FrameTrust { Trusted, Untrusted };

// A script that, evaluated in an untrusted frame's page world, yields a
// function that makes download links ("a[download]", "area[download]") follow
// only the user's own clicks: a click made by script (element.click(), a
// dispatched or synthetic click event, on a link in the document or not)
// downloads nothing.
std::string downloadGuardScript();

// The wrapper's natives: send COPYDATA_POPUP_NAME / COPYDATA_POPUP_DONE for
// page `pageId` and wait for the host's reply, so the name is known before
// WebKit asks the host for the popup. An untrusted frame announces with
// COPYDATA_POPUP_NAME_UNTRUSTED, so its popup is never placed by the name.
// False when no host took it.
bool announcePopupName(HostChannel& channel, uint64_t pageId, const std::u16string& name,
                       FrameTrust trust = FrameTrust::Trusted);
// The same for a link's or form's target (COPYDATA_POPUP_TARGET, or
// COPYDATA_POPUP_TARGET_UNTRUSTED).
bool announcePopupTarget(HostChannel& channel, uint64_t pageId, const std::u16string& name,
                         FrameTrust trust = FrameTrust::Trusted);
bool popupCallReturned(HostChannel& channel, uint64_t pageId);

} // namespace marvix
