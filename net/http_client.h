// HTTP GET of a text, on libcurl's easy interface. The channel list is the
// only request the network services make.
//
// startHttpLibrary() and stopHttpLibrary() bracket the browser process's use
// of libcurl: the host calls the first at start-up before any thread that may
// fetch starts, and the second at exit after those threads are done with it.
// HttpGetText may be called from any thread in between; every call has its
// own transfer handle.
#pragma once

#include <string>

namespace marvix {

// curl_global_init with every feature. The result is returned but the host
// does not depend on it: a failed start shows up as failed transfers.
bool startHttpLibrary();
// After it, HttpGetText fails at once ("request 1 session create fail"). A
// transfer still running (the resolution thread is never waited for) keeps
// libcurl alive until the process ends.
void stopHttpLibrary();

// The body of `url` fetched with GET within 5 seconds in all. Empty on any
// failure ("request 1 session create fail", or "request fail 1 error code:"
// and the libcurl code in the software log); a partly received body is
// dropped. The HTTP status is not examined: an error page's body is returned.
// An empty body with a success status is also empty, without a log entry.
std::string HttpGetText(const std::string& url);

} // namespace marvix
