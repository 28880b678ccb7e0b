// The page the main frame shows when a server's certificate is refused: the
// URL, the error name and number, and a table describing the certificate
// and its issuers (parsed with OpenSSL). The request is never continued; the
// page offers no way past it.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marvix {

// GLib's GTlsCertificateFlags, as WebKit reports them with a TLS error
// (load-failed-with-tls-errors), written out so no GLib header is needed.
enum TlsCertificateFlag : unsigned {
    kTlsUnknownCa = 1u << 0,
    kTlsBadIdentity = 1u << 1,
    kTlsNotActivated = 1u << 2,
    kTlsExpired = 1u << 3,
    kTlsRevoked = 1u << 4,
    kTlsInsecure = 1u << 5,
    kTlsGenericError = 1u << 6,
};

// The certificate status bits the page names (bit order = display order).
enum CertStatus : unsigned {
    kCertStatusCommonNameInvalid = 1u << 0,
    kCertStatusDateInvalid = 1u << 1,
    kCertStatusAuthorityInvalid = 1u << 2,
    kCertStatusNoRevocationMechanism = 1u << 4,
    kCertStatusUnableToCheckRevocation = 1u << 5,
    kCertStatusRevoked = 1u << 6,
    kCertStatusInvalid = 1u << 7,
    kCertStatusWeakSignatureAlgorithm = 1u << 8,
    kCertStatusNonUniqueName = 1u << 10,
    kCertStatusWeakKey = 1u << 11,
    kCertStatusPinnedKeyMissing = 1u << 13,
    kCertStatusNameConstraintViolation = 1u << 14,
    kCertStatusValidityTooLong = 1u << 15,
    kCertStatusIsEv = 1u << 16,
    kCertStatusRevCheckingEnabled = 1u << 17,
    kCertStatusSha1SignaturePresent = 1u << 19,
    kCertStatusCtComplianceFailed = 1u << 20,
};

// GLib flags -> status bits: unknown CA -> AUTHORITY_INVALID, bad identity
// -> COMMON_NAME_INVALID, not activated or expired -> DATE_INVALID, revoked
// -> REVOKED, insecure -> WEAK_SIGNATURE_ALGORITHM, generic error -> INVALID.
unsigned certStatusFromTlsFlags(unsigned tlsFlags);

// The error number (load_errors.h) for the most serious flag: generic error
// -> ERR_CERT_INVALID, revoked -> ERR_CERT_REVOKED, unknown CA ->
// ERR_CERT_AUTHORITY_INVALID, bad identity -> ERR_CERT_COMMON_NAME_INVALID,
// insecure -> ERR_CERT_INVALID, not activated / expired ->
// ERR_CERT_DATE_INVALID; no flag at all -> ERR_CERT_INVALID.
int certErrorFromTlsFlags(unsigned tlsFlags);

// "CERT_STATUS_X<br/>" for each set bit in bit order; "&nbsp;" for none.
std::string certStatusText(unsigned certStatus);

// The page's HTML (UTF-8, but every character outside ASCII is written as a
// numeric character reference, so the page reads the same in any charset).
// `url` is the refused URL; `errorCode` a number of load_errors.h;
// `derChain` the server's certificate first, then its issuers, each DER
// encoded. A certificate OpenSSL cannot parse still gets its DER and PEM
// rows; its other fields show as absent. The URL and every name taken from a
// certificate are escaped for HTML.
std::string certificateErrorHtml(std::string_view url, int errorCode, unsigned certStatus,
                                 const std::vector<std::string>& derChain);

// "data:text/html;base64," + the base64 of certificateErrorHtml(...): the
// URL the main frame loads.
std::string certificateErrorPageUrl(std::string_view url, int errorCode, unsigned certStatus,
                                    const std::vector<std::string>& derChain);

// Standard base64 with padding, no line breaks.
std::string base64Encode(std::string_view bytes);

} // namespace marvix
