#include "tests/upgrade/test_pki.h"

#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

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

std::string packageSignedAt(const std::string& content, const Identity& signer,
                            std::optional<int64_t> signingTime) {
    const unsigned flags = CMS_BINARY | CMS_PARTIAL | (signingTime ? 0 : CMS_NOATTR);
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
    CMS_SignerInfo* info =
        CMS_add1_signer(cms, static_cast<X509*>(signer.certificate.get()),
                        static_cast<EVP_PKEY*>(signer.key.get()), EVP_sha256(), flags);
    EXPECT_NE(info, nullptr);
    if (signingTime) {
        ASN1_TIME* when = ASN1_TIME_set(nullptr, static_cast<time_t>(*signingTime));
        EXPECT_EQ(CMS_signed_add1_attr_by_NID(info, NID_pkcs9_signingTime, when->type, when, -1),
                  1);
        ASN1_TIME_free(when);
    }
    EXPECT_EQ(CMS_final(cms, in, nullptr, CMS_BINARY), 1);
    std::string out = derBytes(cms);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return out;
}

std::string publicKeySha256(const Identity& identity) {
    const ToolRun run = runTool({"sh", "-c",
                                 "openssl x509 -in \"$0\" -pubkey -noout | openssl pkey -pubin "
                                 "-outform DER | sha256sum",
                                 identity.certificateFile});
    EXPECT_EQ(run.status, 0);
    return run.out.substr(0, 64);
}

std::string debianPackage(const std::string& folder, const std::string& package,
                          const std::string& version) {
    const std::string tree = folder + "deb-" + package + "-" + version;
    const ToolRun made = runTool({"mkdir", "-p", tree + "/DEBIAN"});
    EXPECT_EQ(made.status, 0);
    writeFile(tree + "/DEBIAN/control", "Package: " + package + "\nVersion: " + version +
                                            "\nArchitecture: all\nMaintainer: Test <t@example>\n"
                                            "Description: test package\n");
    const std::string out = tree + ".deb";
    const ToolRun built = runTool({"dpkg-deb", "--root-owner-group", "--build", tree, out});
    EXPECT_EQ(built.status, 0) << built.err;
    return readFile(out);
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
