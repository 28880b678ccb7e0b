#include "tests/upgrade/test_pki.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace marvix::test {

namespace {

void addName(X509_NAME* name, const char* field, const std::string& value) {
    if (!value.empty())
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0);
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    ASSERT_NE(extension, nullptr) << value;
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

template <typename T, typename Write>
void writePem(const std::string& path, T* object, Write write) {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(write(file, object), 1);
    std::fclose(file);
}

int writeKey(FILE* file, EVP_PKEY* key) {
    return PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
}

} // namespace

Identity TestPki::issue(const std::string& name, const CertificateFields& fields,
                        const Identity* issuer) {
    Identity identity;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    identity.key =
        std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
    X509* cert = X509_new();
    identity.certificate =
        std::shared_ptr<void>(cert, [](void* c) { X509_free(static_cast<X509*>(c)); });

    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), m_serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), fields.validFromDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert), fields.validUntilDays * 86400L);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    addName(subject, "O", fields.organisation);
    addName(subject, "CN", fields.commonName);
    X509* issuerCert = issuer ? static_cast<X509*>(issuer->certificate.get()) : cert;
    EVP_PKEY* issuerKey = issuer ? static_cast<EVP_PKEY*>(issuer->key.get()) : key;
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));

    addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    if (issuer)
        addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid");
    if (fields.authority) {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
    }
    if (!fields.extendedKeyUsage.empty())
        addExtension(cert, issuerCert, NID_ext_key_usage, fields.extendedKeyUsage);
    EXPECT_GT(X509_sign(cert, issuerKey, EVP_sha256()), 0);

    identity.certificateFile = m_folder + name + ".crt";
    identity.keyFile = m_folder + name + ".key";
    writePem(identity.certificateFile, cert, PEM_write_X509);
    writePem(identity.keyFile, key, writeKey);
    return identity;
}

Identity TestPki::root(const std::string& name, const std::string& organisation) {
    CertificateFields fields;
    fields.organisation = organisation;
    fields.commonName = organisation + " Root";
    fields.authority = true;
    fields.validUntilDays = 3650;
    return issue(name, fields);
}

CertificateFields codeSigning(const std::string& organisation) {
    CertificateFields fields;
    fields.organisation = organisation;
    fields.commonName = "Code Signing";
    fields.extendedKeyUsage = "codeSigning";
    return fields;
}

std::string signedPackage(const std::string& content, const SigningFiles& signer) {
    std::string error;
    std::optional<std::string> package = signPackage(content, signer, error);
    EXPECT_TRUE(package.has_value()) << error;
    return package.value_or(std::string());
}

std::string derBytes(CMS_ContentInfo* cms) {
    unsigned char* der = nullptr;
    const int size = i2d_CMS_ContentInfo(cms, &der);
    EXPECT_GT(size, 0) << "the CMS structure cannot be encoded";
    std::string out = size > 0 ? std::string(reinterpret_cast<char*>(der), size_t(size)) : "";
    OPENSSL_free(der);
    return out;
}

} // namespace marvix::test
