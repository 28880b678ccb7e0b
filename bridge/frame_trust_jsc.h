// The extension's side of the trust boundary (common/origin_trust.h): which
// frames of a web process are the service's own, so that only they get
// `app`, and so that a host script runs in a main frame only while that
// frame is trusted. Web process main thread only.
#pragma once

#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <string>

namespace marvix {

// Takes the trusted origins the host gave at start (OriginTrust::toText),
// keeps them current from the host's kTrustedOriginsMessage, and answers the
// host's kRunScriptMessage on every page.
void installFrameTrust(WebKitWebExtension* extension, const std::string& trustedOrigins);

// Decided from the document's origin as WebKit computed it (read in a
// script world of our own, where the page cannot have replaced anything),
// the main frame's origin and whether the frame or a frame above it that we
// can see is sandboxed; for a local file, from its address as well. False
// when any of that cannot be read.
bool frameIsTrusted(WebKitWebPage* page, WebKitFrame* frame);

// Tells the page's view whether its main frame's new document is trusted
// (kMainFrameTrustMessage), on WebKit's connection, after the load's commit.
void reportMainFrameTrust(WebKitWebPage* page, bool trusted);

// The guard an untrusted frame gets instead of `app`: a download link
// follows only a real click of the user, never one made by script.
void installDownloadGuard(JSCContext* context);

} // namespace marvix
