// What the extension does for every page beside giving it `app`: the two
// request headers on every request the page makes, the page's console
// messages in the page log, and the target name of window.open passed to the
// host before the call (WebKit does not hand it to the host's create
// request). Runs on the web process's main thread.
#pragma once

#include "bridge/mailbox_client.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace marvix {

// The headers added, after those the request already has, to every request
// of the page: documents, frames, images, scripts, style sheets, XHR and
// fetch. Downloads are fetched by WebKit's network process and carry none.
std::vector<std::pair<std::string, std::string>> pageRequestHeaders();

// A script that, evaluated in a frame's page world, yields a function of
// two natives (announce(name), done()) that wraps the frame's window.open:
// the wrapper announces the target name (empty when none is given), calls
// the original and tells the host when it returned, even when it threw.
std::string windowOpenWrapperScript();

// The wrapper's natives: send COPYDATA_POPUP_NAME / COPYDATA_POPUP_DONE for
// page `pageId` and wait for the host's reply, so the name is known before
// WebKit asks the host for the popup. False when no host took it.
bool announcePopupName(HostChannel& channel, uint64_t pageId, const std::u16string& name);
bool popupCallReturned(HostChannel& channel, uint64_t pageId);

} // namespace marvix
