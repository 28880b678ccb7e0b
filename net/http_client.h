// HTTP GET of a text, on libcurl's easy interface. The channel list is the
// only request the network services make.
//
// startHttpLibrary() and stopHttpLibrary() bracket the browser process's use
// of libcurl: the host calls the first at start-up before any thread that may
// fetch starts, and the second at exit after those threads are done with it.
// HttpGetText may be called from any thread in between; every call has its
// own transfer handle.
#pragma once

#include <cstddef>
#include <string>

namespace marvix {

// curl_global_init with every feature. The result is returned but the host
// does not depend on it: a failed start shows up as failed transfers.
bool startHttpLibrary();
// After it, HttpGetText fails at once ("request 1 session create fail"). A
// transfer still running (the resolution thread is never waited for) keeps
// libcurl alive until the process ends.
void stopHttpLibrary();

// The most bytes of a body HttpGetText keeps. The channel list, the only
// text fetched, is a few kilobytes; this leaves room for thousands of
// channels while what a hostile or broken server can make the client hold
// stays small (the JSON reader takes up to about 50 times the text's size).
inline constexpr size_t kMaxTextBodyBytes = size_t(1) << 20;

// The body of `url` fetched with GET within 5 seconds in all. Empty on any
// failure ("request 1 session create fail", or "request fail 1 error code:"
// and the libcurl code in the software log); a partly received body is
// dropped. A body longer than `maxBodyBytes` is a failure too: the transfer
// stops as soon as it passes the bound, having logged "response body over N
// bytes refused" and then the libcurl code (23, a write error). The HTTP
// status is not examined: an error page's body is returned. An empty body
// with a success status is also empty, without a log entry.
std::string HttpGetText(const std::string& url, size_t maxBodyBytes = kMaxTextBodyBytes);

// A body gathered by a libcurl write function up to a bound (for any
// download into memory). Pass appendBoundedBody as CURLOPT_WRITEFUNCTION and
// a BoundedBody as CURLOPT_WRITEDATA: a block that would take the body past
// `limit` is refused whole, which ends the transfer with CURLE_WRITE_ERROR
// and sets `exceeded`; memory never holds more than `limit` bytes of it.
struct BoundedBody {
    std::string bytes;
    size_t limit = kMaxTextBodyBytes;
    bool exceeded = false;
};
size_t appendBoundedBody(char* data, size_t size, size_t count, void* body) noexcept;

} // namespace marvix
