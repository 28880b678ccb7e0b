// The check of an upgrade package. A package is a CMS SignedData in DER with
// the installer embedded as its content, which is what
//   openssl cms -sign -nodetach -binary -outform DER -md sha256
// makes (and `marvixshop-upgrade sign`). It may run only when all of this
// holds:
//   - the file is exactly one such structure with one signer and content,
//     and that content is of the type id-data (1.2.840.113549.1.7.1);
//   - the signature verifies over that content;
//   - the signer's certificate chains to a root of the trust file, now;
//   - when the certificate limits its use (extended key usage), code signing
//     is among its uses;
//   - the certificate's subject names the configured publisher: its
//     organisation (O), or its common name (CN) when it has no O, equal to
//     the setting byte for byte.
// Anything the check cannot establish refuses the package: this is the one
// way the service can make every counter run new code.
//
// Thread-safe: every call works on objects of its own. Never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marvix {

// Whom packages must come from, and which roots are trusted.
struct PackageTrust {
    std::optional<std::string> publisher; // none: every package is refused
    std::string trustFile;                // PEM file of trusted root certificates
};

// The system's CA bundle (OpenSSL's default certificate file).
std::string systemCaBundle();

// From service.ini: [Service] upgradePublisher, and [Upgrade]
// trustedCertificates (a path relative to the executable folder unless it
// starts with "/"; default: systemCaBundle()).
PackageTrust loadPackageTrust(const std::string& serviceIni);

// Why a package is refused. None means it may run.
enum class PackageFault {
    None,
    NoPublisher,         // no publisher is configured
    NoTrustFile,         // the trust file is missing, unreadable or holds no certificate
    Unreadable,          // the package file cannot be read
    TooLarge,            // larger than kMaxPackageBytes
    Malformed,           // not DER CMS: broken, truncated, or bytes after the structure
    NotSignedData,       // a CMS structure of another type
    NotData,             // the signed content is not of the type id-data (plain bytes)
    Detached,            // the signature carries no content
    EmptyContent,        // the embedded content is empty
    SignerCount,         // not exactly one signer
    NoSignerCertificate, // the signer's certificate is not in the package
    BadSignature,        // the signature does not verify over the content
    Expired,             // a certificate of the chain has expired
    NotYetValid,         // a certificate of the chain is not valid yet
    Untrusted,           // the chain does not end at a trusted root
    NotForCodeSigning,   // the certificate's extended key usage excludes code signing
    OtherPublisher,      // the certificate names another publisher
};

// The largest package read (installers are far smaller); the whole package
// is held in memory while it is checked.
inline constexpr size_t kMaxPackageBytes = size_t(1) << 30;

struct PackageVerdict {
    PackageFault fault = PackageFault::Malformed;
    std::string signer;    // the signer certificate's subject, one line; empty when unknown
    std::string publisher; // the O (or CN) that certificate names; empty when unknown
    std::string detail;    // OpenSSL's reason, or what was expected
    bool runs() const { return fault == PackageFault::None; }
};

// A few words for a fault ("other publisher", "expired certificate").
const char* faultName(PackageFault fault);
// "valid", or "refused: " + the fault's name + the detail in brackets.
std::string describeVerdict(const PackageVerdict& verdict);

// Checks the package bytes `der`. When the package may run and `content` is
// given, it receives the embedded installer.
PackageVerdict checkPackage(std::string_view der, const PackageTrust& trust,
                            std::string* content = nullptr);
// The same for the file at `path`.
PackageVerdict checkPackageFile(const std::string& path, const PackageTrust& trust,
                                std::string* content = nullptr);

} // namespace marvix
