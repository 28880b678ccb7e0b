// What happens when a page or a frame fails to load, and the error numbers
// the client speaks (the net error numbers of the client's first engine,
// which the logs, the certificate page and the support staff know).
// WebKit's errors arrive as a GError domain (the quark's name) and code; they
// are mapped onto those numbers here, so no WebKit header is needed.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace marvix {

// The error numbers. Only the ones the client produces or names are listed.
enum NetError : int {
    kNetOk = 0,
    kNetFailed = -2,
    kNetAborted = -3,
    kNetInvalidArgument = -4,
    kNetInvalidHandle = -5,
    kNetFileNotFound = -6,
    kNetTimedOut = -7,
    kNetFileTooBig = -8,
    kNetUnexpected = -9,
    kNetAccessDenied = -10,
    kNetNotImplemented = -11,
    kNetConnectionClosed = -100,
    kNetConnectionReset = -101,
    kNetConnectionRefused = -102,
    kNetConnectionAborted = -103,
    kNetConnectionFailed = -104,
    kNetNameNotResolved = -105,
    kNetInternetDisconnected = -106,
    kNetSslProtocolError = -107,
    kNetAddressInvalid = -108,
    kNetAddressUnreachable = -109,
    kNetSslClientAuthCertNeeded = -110,
    kNetTunnelConnectionFailed = -111,
    kNetNoSslVersionsEnabled = -112,
    kNetSslVersionOrCipherMismatch = -113,
    kNetSslRenegotiationRequested = -114,
    kNetCertCommonNameInvalid = -200,
    kNetCertDateInvalid = -201,
    kNetCertAuthorityInvalid = -202,
    kNetCertContainsErrors = -203,
    kNetCertNoRevocationMechanism = -204,
    kNetCertUnableToCheckRevocation = -205,
    kNetCertRevoked = -206,
    kNetCertInvalid = -207,
    kNetCertEnd = -208,
    kNetInvalidUrl = -300,
    kNetDisallowedUrlScheme = -301,
    kNetUnknownUrlScheme = -302,
    kNetTooManyRedirects = -310,
    kNetUnsafeRedirect = -311,
    kNetUnsafePort = -312,
    kNetInvalidResponse = -320,
    kNetInvalidChunkedEncoding = -321,
    kNetMethodNotSupported = -322,
    kNetUnexpectedProxyAuth = -323,
    kNetEmptyResponse = -324,
    kNetResponseHeadersTooBig = -325,
    kNetCacheMiss = -400,
    kNetInsecureResponse = -501,
};

// "ERR_NONE", "ERR_FAILED", ... "ERR_INSECURE_RESPONSE" for the numbers
// above; "UNKNOWN" for any other number.
const char* netErrorName(int code);

// The error number for a load failure reported by WebKit: `domain` is the
// name of the GError's domain quark (g_quark_to_string(error->domain), e.g.
// "WebKitNetworkError", "g-io-error-quark", "g-resolver-error-quark",
// "g-tls-error-quark", "soup-session-error-quark"), `code` its code.
// Cancelled loads give kNetAborted, unsupported schemes kNetUnknownUrlScheme;
// anything not in the table gives kNetFailed.
int netErrorFromEngine(std::string_view domain, int code);

enum class LoadErrorAction {
    Ignore,        // nothing: no log line, the frame keeps what it shows
    ShowFullPage,  // log, then the full error page (main frame)
    ShowShortPage, // log, then the short error page (any other frame)
};

// The load-error rule for the frame that failed: kNetAborted is ignored;
// kNetUnknownUrlScheme is ignored when the frame's current URL begins with
// "spotify:" or the failed URL with "tencent:"; anything else logs and shows
// the full page for the main frame and the short page for others.
LoadErrorAction decideLoadError(int code, bool mainFrame, std::string_view frameUrl,
                                std::string_view failedUrl);

// The software-log line written before an error page is shown:
// "load error code:" followed by the code in decimal ("load error code:-105").
std::u16string loadErrorLogLine(int code);

} // namespace marvix
