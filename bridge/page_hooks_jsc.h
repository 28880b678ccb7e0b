// The WebKit side of bridge/page_hooks.h, for the extension's entry point.
// Web process main thread.
#pragma once

#include "bridge/mailbox_client.h"
#include "bridge/page_hooks.h"

#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

namespace marvix {

// Hooks every page the process creates: request headers and console
// messages. `channel` must live as long as the process.
void installPageHooks(WebKitWebExtension* extension, HostChannel& channel);

// Wraps window.open in the frame whose page-world context is `context`; a
// frame that is not the service's own announces its popups as untrusted.
void installWindowOpenHook(JSCContext* context, WebKitWebPage* page, FrameTrust trust);

// Makes document.domain's setter do nothing in a trusted frame (see
// domainLockScript); the first attempt of each document is logged.
void installDomainLock(JSCContext* context);

} // namespace marvix
