// Certificates made for a test with OpenSSL: a root, code-signing
// certificates issued by it (or self-signed), written as PEM files into the
// test's folder, and packages signed with them.
#pragma once

#include "upgrade/package_sign.h"

#include <memory>
#include <string>

namespace marvix::test {

struct CertificateSpec {
    std::string organisation;     // subject O; empty: none
    std::string commonName;       // subject CN; empty: none
    long validFromDays = -1;      // notBefore, days from now
    long validUntilDays = 365;    // notAfter, days from now
    bool authority = false;       // a CA certificate (basic constraints, key usage)
    std::string extendedKeyUsage; // e.g. "codeSigning"; empty: no such extension
};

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
    Identity issue(const std::string& name, const CertificateSpec& spec,
                   const Identity* issuer = nullptr);
    // A self-signed root authority.
    Identity root(const std::string& name, const std::string& organisation);

private:
    std::string m_folder;
    long m_serial = 1;
};

// `content` signed by `signer`; fails the test when signing fails.
std::string signedPackage(const std::string& content, const SigningFiles& signer);

} // namespace marvix::test
