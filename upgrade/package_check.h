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
//     the setting byte for byte;
//   - when publisher keys are pinned, the certificate's public key is one
//     of them;
//   - the signer put the time of signing (the signed attribute signingTime)
//     in the signature.
// The trust file is the publisher's own roots: with none configured nothing
// is trusted (the system's CA bundle never is, as any company can buy a
// code-signing certificate naming any organisation under it).
// Anything the check cannot establish refuses the package: this is the one
// way the service can make every counter run new code.
//
// Thread-safe: every call works on objects of its own. Never throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marvix {

// Whom packages must come from, and which roots are trusted.
struct PackageTrust {
    std::optional<std::string> publisher; // none: every package is refused
    std::string trustFile;                // PEM file of trusted root certificates; empty:
                                          // not configured, every package is refused
    // Hex SHA-256 digests of the SubjectPublicKeyInfo of the keys packages
    // may be signed with (any case); empty: any key under the trusted roots.
    std::vector<std::string> publisherKeys;
};

// From service.ini: [Service] upgradePublisher, and [Upgrade]
// trustedCertificates (a path relative to the folder of `serviceIni` unless
// it starts with "/"; no default) and publisherKeySha256 (digests separated by
// blanks).
PackageTrust loadPackageTrust(const std::string& serviceIni);

// The hex SHA-256 (lower case) of `der`, the form publisherKeySha256 takes.
std::string sha256Hex(std::string_view der);

// Why a package is refused. None means it may run.
enum class PackageFault {
    None,
    NoPublisher,         // no publisher is configured
    NoTrustSetting,      // [Upgrade] trustedCertificates is not set
    NoTrustFile,         // the trust file is missing, unreadable or holds no certificate
    BadKeySetting,       // [Upgrade] publisherKeySha256 holds something not a SHA-256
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
    OtherKey,            // publisher keys are pinned and the signer's is not one of them
    NoSigningTime,       // the signature carries no (single, readable) signingTime
    // Refusals of the launch (package_launch.h), after the check passed:
    AlreadyRun,       // signed at the very time of the last package run: the same one again
    OlderThanLastRun, // signed before the last package run
    NoUpgradeRecord,  // the record of the last package run cannot be read or written
    UnreadableDebian, // the Debian package's control fields cannot be read
    OtherPackage,     // a Debian package of another name than the client's
    NotNewerVersion,  // a Debian package whose version is not newer than the installed one
    Cancelled,        // the user cancelled while the package was checked
    // The installation service's separate check process did not run, or did
    // not answer as it must: nothing of the package is taken.
    CheckNotFinished,
};

// The largest package read (installers are far smaller); the whole package
// is held in memory while it is checked. Downloads are capped lower, by
// [Upgrade] maxPackageBytes.
inline constexpr size_t kMaxPackageBytes = size_t(1) << 30;
// The default of [Upgrade] maxPackageBytes.
inline constexpr int64_t kDefaultMaxDownloadBytes = int64_t(256) << 20;

// [Upgrade] maxPackageBytes of service.ini: the most bytes a download
// treated as an upgrade package may bring. A missing, unreadable or
// non-positive value gives the default; none is above kMaxPackageBytes.
int64_t loadMaxDownloadBytes(const std::string& serviceIni);

struct PackageVerdict {
    PackageFault fault = PackageFault::Malformed;
    std::string signer;    // the signer certificate's subject, one line; empty when unknown
    std::string publisher; // the O (or CN) that certificate names; empty when unknown
    std::string detail;    // OpenSSL's reason, or what was expected
    std::string keySha256; // the signer's public key, as publisherKeySha256 names it
    std::optional<int64_t> signingTime; // seconds since 1970 (UTC), once the signature holds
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
// The same with the trust file's text given, read by the caller: the
// installation service's separate check reads the file through a descriptor
// the service opened, as its own user may not open the file. trust.trustFile
// then only names it.
PackageVerdict checkPackageWithTrustText(std::string_view der, const PackageTrust& trust,
                                         const std::string& trustPem,
                                         std::string* content = nullptr);
// The same for the file at `path`. When `cancel` becomes true while the file
// is read, the verdict is Cancelled.
PackageVerdict checkPackageFile(const std::string& path, const PackageTrust& trust,
                                std::string* content = nullptr,
                                const std::atomic<bool>* cancel = nullptr);

} // namespace marvix
