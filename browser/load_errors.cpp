/*
 * Turns a load failure, given as an error domain and a number, into one of the kNet codes, and
 * decides from that code whether an error page is shown and which kind. Two constant tables do the
 * translating: one leads from domain and number to a kNet code, the other from a kNet code to its
 * printable name. Only netErrorFromEngine takes the engine's own numbers; the other functions
 * expect a kNet code such as it returns. Nothing is kept between calls, and a value that no row
 * covers gets a fallback answer.
 */
#include "browser/load_errors.h"

#include "common/text.h"

#include <string>

namespace marvix {

namespace {

// The name points to a string literal, which lives as long as the program, so netErrorName can
// hand the pointer out without copying.
struct NamedError {
    int code;
    const char* name;
};

// Searched from the top by code, so if two rows had the same code the first would win. A code
// without a row here still works in decideLoadError, but its name comes out as UNKNOWN.
constexpr NamedError kNames[] = {
    {kNetOk, "ERR_NONE"},
    {kNetFailed, "ERR_FAILED"},
    {kNetAborted, "ERR_ABORTED"},
    {kNetInvalidArgument, "ERR_INVALID_ARGUMENT"},
    {kNetInvalidHandle, "ERR_INVALID_HANDLE"},
    {kNetFileNotFound, "ERR_FILE_NOT_FOUND"},
    {kNetTimedOut, "ERR_TIMED_OUT"},
    {kNetFileTooBig, "ERR_FILE_TOO_BIG"},
    {kNetUnexpected, "ERR_UNEXPECTED"},
    {kNetAccessDenied, "ERR_ACCESS_DENIED"},
    {kNetNotImplemented, "ERR_NOT_IMPLEMENTED"},
    {kNetConnectionClosed, "ERR_CONNECTION_CLOSED"},
    {kNetConnectionReset, "ERR_CONNECTION_RESET"},
    {kNetConnectionRefused, "ERR_CONNECTION_REFUSED"},
    {kNetConnectionAborted, "ERR_CONNECTION_ABORTED"},
    {kNetConnectionFailed, "ERR_CONNECTION_FAILED"},
    {kNetNameNotResolved, "ERR_NAME_NOT_RESOLVED"},
    {kNetInternetDisconnected, "ERR_INTERNET_DISCONNECTED"},
    {kNetSslProtocolError, "ERR_SSL_PROTOCOL_ERROR"},
    {kNetAddressInvalid, "ERR_ADDRESS_INVALID"},
    {kNetAddressUnreachable, "ERR_ADDRESS_UNREACHABLE"},
    {kNetSslClientAuthCertNeeded, "ERR_SSL_CLIENT_AUTH_CERT_NEEDED"},
    {kNetTunnelConnectionFailed, "ERR_TUNNEL_CONNECTION_FAILED"},
    {kNetNoSslVersionsEnabled, "ERR_NO_SSL_VERSIONS_ENABLED"},
    {kNetSslVersionOrCipherMismatch, "ERR_SSL_VERSION_OR_CIPHER_MISMATCH"},
    {kNetSslRenegotiationRequested, "ERR_SSL_RENEGOTIATION_REQUESTED"},
    {kNetCertCommonNameInvalid, "ERR_CERT_COMMON_NAME_INVALID"},
    {kNetCertDateInvalid, "ERR_CERT_DATE_INVALID"},
    {kNetCertAuthorityInvalid, "ERR_CERT_AUTHORITY_INVALID"},
    {kNetCertContainsErrors, "ERR_CERT_CONTAINS_ERRORS"},
    {kNetCertNoRevocationMechanism, "ERR_CERT_NO_REVOCATION_MECHANISM"},
    {kNetCertUnableToCheckRevocation, "ERR_CERT_UNABLE_TO_CHECK_REVOCATION"},
    {kNetCertRevoked, "ERR_CERT_REVOKED"},
    {kNetCertInvalid, "ERR_CERT_INVALID"},
    {kNetCertEnd, "ERR_CERT_END"},
    {kNetInvalidUrl, "ERR_INVALID_URL"},
    {kNetDisallowedUrlScheme, "ERR_DISALLOWED_URL_SCHEME"},
    {kNetUnknownUrlScheme, "ERR_UNKNOWN_URL_SCHEME"},
    {kNetTooManyRedirects, "ERR_TOO_MANY_REDIRECTS"},
    {kNetUnsafeRedirect, "ERR_UNSAFE_REDIRECT"},
    {kNetUnsafePort, "ERR_UNSAFE_PORT"},
    {kNetInvalidResponse, "ERR_INVALID_RESPONSE"},
    {kNetInvalidChunkedEncoding, "ERR_INVALID_CHUNKED_ENCODING"},
    {kNetMethodNotSupported, "ERR_METHOD_NOT_SUPPORTED"},
    {kNetUnexpectedProxyAuth, "ERR_UNEXPECTED_PROXY_AUTH"},
    {kNetEmptyResponse, "ERR_EMPTY_RESPONSE"},
    {kNetResponseHeadersTooBig, "ERR_RESPONSE_HEADERS_TOO_BIG"},
    {kNetCacheMiss, "ERR_CACHE_MISS"},
    {kNetInsecureResponse, "ERR_INSECURE_RESPONSE"},
};

// A row is found by domain and code together, since numbers repeat between domains: 1 gives
// kNetNameNotResolved under g-resolver-error-quark but kNetFileNotFound under g-io-error-quark.
struct EngineError {
    const char* domain;
    int code;
    // Choosing kNetAborted here also makes decideLoadError ignore the failure, so it suits only
    // endings that need no error page.
    int netError;
};

// How WebKitGTK (with libsoup 3) reports failures, measured on this engine:
// a refused connection arrives as g-io-error-quark 39, an unknown host as
// g-resolver-error-quark 0, an unsupported scheme (including "spotify:" and
// "tencent:") as WebKitPolicyError 101, a server that hangs up as
// g-io-error-quark 34, a failed handshake as g-tls-error-quark 1, a refused
// certificate (when the TLS handler lets it through) as g-tls-error-quark 2.
// The codes are the values of WebKit's, libsoup's and GIO's public enums.
constexpr EngineError kEngineErrors[] = {
    // WebKitNetworkError
    {"WebKitNetworkError", 399, kNetFailed},           // FAILED
    {"WebKitNetworkError", 300, kNetConnectionFailed}, // TRANSPORT
    {"WebKitNetworkError", 301, kNetUnknownUrlScheme}, // UNKNOWN_PROTOCOL
    {"WebKitNetworkError", 302, kNetAborted},          // CANCELLED
    {"WebKitNetworkError", 303, kNetFileNotFound},     // FILE_DOES_NOT_EXIST
    {"WebKitNetworkError", -1001, kNetTimedOut},       // WebKit's own request time-out
    // WebKitPolicyError
    {"WebKitPolicyError", 199, kNetFailed},           // FAILED
    {"WebKitPolicyError", 100, kNetFailed},           // CANNOT_SHOW_MIME_TYPE
    {"WebKitPolicyError", 101, kNetUnknownUrlScheme}, // CANNOT_SHOW_URI
    {"WebKitPolicyError", 102, kNetAborted}, // FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE (a download)
    {"WebKitPolicyError", 103, kNetUnsafePort}, // CANNOT_USE_RESTRICTED_PORT
    // WebKitPluginError: a media document reports WILL_HANDLE_LOAD, which is
    // no failure at all.
    {"WebKitPluginError", 299, kNetFailed},  // FAILED
    {"WebKitPluginError", 200, kNetFailed},  // CANNOT_FIND_PLUGIN
    {"WebKitPluginError", 201, kNetFailed},  // CANNOT_LOAD_PLUGIN
    {"WebKitPluginError", 202, kNetFailed},  // JAVA_UNAVAILABLE
    {"WebKitPluginError", 203, kNetAborted}, // CONNECTION_CANCELLED
    {"WebKitPluginError", 204, kNetAborted}, // WILL_HANDLE_LOAD
    // WebKitDownloadError
    {"WebKitDownloadError", 499, kNetFailed},       // NETWORK
    {"WebKitDownloadError", 400, kNetAborted},      // CANCELLED_BY_USER
    {"WebKitDownloadError", 401, kNetAccessDenied}, // DESTINATION
    // SoupSessionError
    {"soup-session-error-quark", 0, kNetInvalidResponse},  // PARSING
    {"soup-session-error-quark", 1, kNetInvalidResponse},  // ENCODING
    {"soup-session-error-quark", 2, kNetTooManyRedirects}, // TOO_MANY_REDIRECTS
    {"soup-session-error-quark", 3, kNetTooManyRedirects}, // TOO_MANY_RESTARTS
    {"soup-session-error-quark", 4, kNetInvalidResponse},  // REDIRECT_NO_LOCATION
    {"soup-session-error-quark", 5, kNetInvalidUrl},       // REDIRECT_BAD_URI
    {"soup-session-error-quark", 6, kNetFailed},           // MESSAGE_ALREADY_IN_QUEUE
    // GResolverError
    {"g-resolver-error-quark", 0, kNetNameNotResolved}, // NOT_FOUND
    {"g-resolver-error-quark", 1, kNetNameNotResolved}, // TEMPORARY_FAILURE
    {"g-resolver-error-quark", 2, kNetNameNotResolved}, // INTERNAL
    // GTlsError
    {"g-tls-error-quark", 0, kNetSslProtocolError},        // UNAVAILABLE
    {"g-tls-error-quark", 1, kNetSslProtocolError},        // MISC
    {"g-tls-error-quark", 2, kNetCertInvalid},             // BAD_CERTIFICATE
    {"g-tls-error-quark", 3, kNetSslProtocolError},        // NOT_TLS
    {"g-tls-error-quark", 4, kNetSslProtocolError},        // HANDSHAKE
    {"g-tls-error-quark", 5, kNetSslClientAuthCertNeeded}, // CERTIFICATE_REQUIRED
    {"g-tls-error-quark", 6, kNetConnectionClosed},        // EOF
    {"g-tls-error-quark", 7, kNetSslProtocolError},        // INAPPROPRIATE_FALLBACK
    // GIOErrorEnum
    {"g-io-error-quark", 0, kNetFailed},                  // FAILED
    {"g-io-error-quark", 1, kNetFileNotFound},            // NOT_FOUND
    {"g-io-error-quark", 13, kNetInvalidArgument},        // INVALID_ARGUMENT
    {"g-io-error-quark", 14, kNetAccessDenied},           // PERMISSION_DENIED
    {"g-io-error-quark", 15, kNetNotImplemented},         // NOT_SUPPORTED
    {"g-io-error-quark", 18, kNetConnectionClosed},       // CLOSED
    {"g-io-error-quark", 19, kNetAborted},                // CANCELLED
    {"g-io-error-quark", 24, kNetTimedOut},               // TIMED_OUT
    {"g-io-error-quark", 28, kNetNameNotResolved},        // HOST_NOT_FOUND
    {"g-io-error-quark", 30, kNetAborted},                // FAILED_HANDLED
    {"g-io-error-quark", 34, kNetConnectionClosed},       // PARTIAL_INPUT
    {"g-io-error-quark", 35, kNetInvalidResponse},        // INVALID_DATA
    {"g-io-error-quark", 37, kNetAddressUnreachable},     // HOST_UNREACHABLE
    {"g-io-error-quark", 38, kNetInternetDisconnected},   // NETWORK_UNREACHABLE
    {"g-io-error-quark", 39, kNetConnectionRefused},      // CONNECTION_REFUSED
    {"g-io-error-quark", 40, kNetTunnelConnectionFailed}, // PROXY_FAILED
    {"g-io-error-quark", 41, kNetUnexpectedProxyAuth},    // PROXY_AUTH_FAILED
    {"g-io-error-quark", 42, kNetUnexpectedProxyAuth},    // PROXY_NEED_AUTH
    {"g-io-error-quark", 43, kNetTunnelConnectionFailed}, // PROXY_NOT_ALLOWED
    {"g-io-error-quark", 44, kNetConnectionReset},        // BROKEN_PIPE / CONNECTION_CLOSED
    {"g-io-error-quark", 45, kNetConnectionClosed},       // NOT_CONNECTED
    {"g-io-error-quark", 46, kNetResponseHeadersTooBig},  // MESSAGE_TOO_LARGE
};

// Case-sensitive. substr limits its count to what the text has, so an empty text or one shorter
// than the prefix compares unequal and nothing throws.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

// The result is never null and must not be freed by the caller.
const char* netErrorName(int code) {
    for (const NamedError& entry : kNames) {
        if (entry.code == code)
            return entry.name;
    }
    return "UNKNOWN";
}

// For example, g-io-error-quark with 39 gives kNetConnectionRefused, which netErrorName turns into
// ERR_CONNECTION_REFUSED; 39 under g-tls-error-quark has no row and gives kNetFailed.
int netErrorFromEngine(std::string_view domain, int code) {
    for (const EngineError& entry : kEngineErrors) {
        // The number is tested first, so text is compared only for rows whose number fits. The
        // domain is a string_view, so == compares characters, not pointers.
        if (entry.code == code && domain == entry.domain)
            return entry.netError;
    }
    // An unlisted pair still counts as a failure, so decideLoadError answers with a page instead
    // of dropping it in silence. No row gives kNetOk either, so a reported error cannot come out
    // as success.
    return kNetFailed;
}

// The cases to ignore are settled before mainFrame is looked at, so they show no page in the main
// frame or in a subframe.
LoadErrorAction decideLoadError(int code, bool mainFrame, std::string_view frameUrl,
                                std::string_view failedUrl) {
    // Besides cancelled loads, this code covers a load that became a download (WebKitPolicyError
    // 102) and a media document (WebKitPluginError 204); without this return, both would get an
    // error page although nothing went wrong.
    if (code == kNetAborted)
        return LoadErrorAction::Ignore;
    // The two prefixes are tested on different addresses, spotify: on the frame's and tencent: on
    // the failed one. After WebKitPolicyError 101, a failed tencent: address is therefore ignored,
    // while a mailto: address that fails in an https: frame goes on to an error page.
    if (code == kNetUnknownUrlScheme &&
        (startsWith(frameUrl, "spotify:") || startsWith(failedUrl, "tencent:")))
        return LoadErrorAction::Ignore;
    // Every code not ignored above ends here, kNetOk included, so ask only after a load has
    // failed.
    return mainFrame ? LoadErrorAction::ShowFullPage : LoadErrorAction::ShowShortPage;
}

// Writes the number, not the name, so that codes netErrorName would all call UNKNOWN can still be
// told apart in the log. No space follows the colon: code 7 gives "load error code:7".
std::u16string loadErrorLogLine(int code) {
    return u"load error code:" + toUtf16(std::to_string(code));
}

} // namespace marvix
