// Certificates made for a test with OpenSSL: a root, code-signing
// certificates issued by it (or self-signed), written as PEM files into the
// test's folder, and packages signed with them.
#pragma once

#include "upgrade/package_sign.h"

#include <openssl/cms.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace marvix::test {

struct CertificateFields {
    std::string organisation;     // subject O; empty: none
    std::string commonName;       // subject CN; empty: none
    long validFromDays = -1;      // notBefore, days from now
    long validUntilDays = 365;    // notAfter, days from now
    bool authority = false;       // a CA certificate (basic constraints, key usage)
    std::string extendedKeyUsage; // e.g. "codeSigning"; empty: no such extension
};

// What a publisher's code-signing certificate holds: O = `organisation` (none
// when empty), CN "Code Signing" and the extended key usage codeSigning.
CertificateFields codeSigning(const std::string& organisation);

// One certificate and its key, both also written as PEM files.
struct Identity {
    std::string certificateFile;
    std::string keyFile;
    std::shared_ptr<void> key;         // EVP_PKEY
    std::shared_ptr<void> certificate; // X509
    SigningFiles signing() const { return {certificateFile, keyFile, {}}; }
};

class TestPki {
public:
    // PEM files go into `folder` (ending with "/").
    explicit TestPki(std::string folder) : m_folder(std::move(folder)) {}

    // A certificate named `name` (NAME.crt, NAME.key), issued by `issuer`, or
    // self-signed when there is none.
    Identity issue(const std::string& name, const CertificateFields& fields,
                   const Identity* issuer = nullptr);
    // A self-signed root authority.
    Identity root(const std::string& name, const std::string& organisation);

private:
    std::string m_folder;
    long m_serial = 1;
};

// `content` signed by `signer`; fails the test when signing fails.
std::string signedPackage(const std::string& content, const SigningFiles& signer);

// `content` signed by `signer` as signPackage does, but with the signed
// attribute signingTime set to `signingTime` (seconds since 1970), or with
// no signed attributes at all when it is nullopt.
std::string packageSignedAt(const std::string& content, const Identity& signer,
                            std::optional<int64_t> signingTime);

// The hex SHA-256 of the certificate's public key (SubjectPublicKeyInfo),
// as the openssl command computes it:
//   openssl x509 -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum
std::string publicKeySha256(const Identity& identity);

// A Debian package built with dpkg-deb in `folder` (its control file names
// `package` and `version`); its bytes.
std::string debianPackage(const std::string& folder, const std::string& package,
                          const std::string& version);

// The DER bytes of a CMS structure a test made itself (shapes signPackage
// never makes); fails the test when it cannot be encoded.
std::string derBytes(CMS_ContentInfo* cms);

} // namespace marvix::test
