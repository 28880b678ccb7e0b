// The package check against certificates made here: only a package of the
// configured publisher, signed over its content by a certificate that chains
// to the trust file now and may sign code, passes; everything else is refused
// with its reason.
#include "common/paths.h"
#include "tests/support/temp_dir.h"
#include "tests/upgrade/test_pki.h"
#include "upgrade/package_check.h"

#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/pem.h>

using namespace marvix;
using namespace marvix::test;

namespace {

constexpr char kPublisher[] = "Marvix Ltd";
const std::string kInstaller = "#!/bin/sh\necho installing\n";

// A CMS structure made directly, for the shapes signPackage never makes.
std::string rawCms(const std::string& content, const std::vector<const Identity*>& signers,
                   unsigned flags) {
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL);
    for (const Identity* signer : signers)
        EXPECT_NE(CMS_add1_signer(cms, static_cast<X509*>(signer->certificate.get()),
                                  static_cast<EVP_PKEY*>(signer->key.get()), EVP_sha256(), flags),
                  nullptr);
    EXPECT_EQ(CMS_final(cms, in, nullptr, flags), 1);
    std::string out = derBytes(cms);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return out;
}

std::string dataOnlyCms(const std::string& content) {
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    CMS_ContentInfo* cms = CMS_data_create(in, CMS_BINARY);
    std::string out = derBytes(cms);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return out;
}

class PackageCheck : public ::testing::Test {
protected:
    TempDir dir;
    TestPki pki{dir.path()};
    Identity root = pki.root("root", "Marvix Root CA");
    PackageTrust trust{std::string(kPublisher), root.certificateFile};

    Identity signer(const std::string& name, CertificateFields fields,
                    const Identity* issuer = nullptr) {
        if (!issuer)
            issuer = &root;
        return pki.issue(name, fields, issuer);
    }
};

TEST_F(PackageCheck, OnlyTheConfiguredPublishersValidPackagePasses) {
    const Identity good = signer("good", codeSigning(kPublisher));
    CertificateFields expiredSpec = codeSigning(kPublisher);
    expiredSpec.validFromDays = -30;
    expiredSpec.validUntilDays = -1;
    CertificateFields futureSpec = codeSigning(kPublisher);
    futureSpec.validFromDays = 10;
    CertificateFields emailSpec = codeSigning(kPublisher);
    emailSpec.extendedKeyUsage = "emailProtection";
    CertificateFields noUsageSpec = codeSigning(kPublisher);
    noUsageSpec.extendedKeyUsage.clear();
    CertificateFields anyUsageSpec = codeSigning(kPublisher);
    anyUsageSpec.extendedKeyUsage = "anyExtendedKeyUsage";
    CertificateFields nameOnlySpec = codeSigning("");
    nameOnlySpec.commonName = kPublisher;
    CertificateFields otherNameSpec = codeSigning("");
    otherNameSpec.commonName = "Marvix Ltd Shop";
    CertificateFields intermediateSpec = codeSigning("Marvix Issuing CA");
    intermediateSpec.authority = true;
    intermediateSpec.extendedKeyUsage.clear();
    const Identity intermediate = signer("intermediate", intermediateSpec);
    const Identity issued = signer("issued", codeSigning(kPublisher), &intermediate);
    SigningFiles issuedWithChain = issued.signing();
    issuedWithChain.intermediates = intermediate.certificateFile;

    const Identity second = signer("second", codeSigning(kPublisher));
    const std::string valid = signedPackage(kInstaller, good.signing());
    std::string tampered = valid;
    const size_t at = tampered.find("installing");
    ASSERT_NE(at, std::string::npos);
    tampered[at] = 'I';
    // The signed content's type, id-data (1.2.840.113549.1.7.1), comes first
    // in the DER, before the same value among the signed attributes; the
    // signature does not cover it.
    const std::string idData("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 11);
    const size_t typeAt = valid.find(idData);
    ASSERT_NE(typeAt, std::string::npos);
    std::string signedDataInside = valid;
    signedDataInside[typeAt + 10] = '\x02'; // 1.2.840.113549.1.7.2
    std::string emailInside = valid;
    emailInside[typeAt + 9] = '\x09'; // 1.2.840.113549.1.9.1

    struct Case {
        const char* name;
        std::string package;
        PackageFault fault;
        std::string publisher; // what the signer's certificate names
    };
    const Case cases[] = {
        {"valid", valid, PackageFault::None, kPublisher},
        {"other publisher",
         signedPackage(kInstaller, signer("other", codeSigning("Other Ltd")).signing()),
         PackageFault::OtherPublisher, "Other Ltd"},
        {"publisher differs in case",
         signedPackage(kInstaller, signer("lower", codeSigning("marvix ltd")).signing()),
         PackageFault::OtherPublisher, "marvix ltd"},
        {"publisher with a trailing blank",
         signedPackage(kInstaller, signer("blank", codeSigning("Marvix Ltd ")).signing()),
         PackageFault::OtherPublisher, "Marvix Ltd "},
        {"expired", signedPackage(kInstaller, signer("expired", expiredSpec).signing()),
         PackageFault::Expired, kPublisher},
        {"not yet valid", signedPackage(kInstaller, signer("future", futureSpec).signing()),
         PackageFault::NotYetValid, kPublisher},
        {"self-signed, not in the trust file",
         signedPackage(kInstaller, pki.issue("self", codeSigning(kPublisher)).signing()),
         PackageFault::Untrusted, kPublisher},
        {"e-mail only", signedPackage(kInstaller, signer("email", emailSpec).signing()),
         PackageFault::NotForCodeSigning, kPublisher},
        {"no extended key usage", signedPackage(kInstaller, signer("plain", noUsageSpec).signing()),
         PackageFault::None, kPublisher},
        {"any extended key usage", signedPackage(kInstaller, signer("any", anyUsageSpec).signing()),
         PackageFault::None, kPublisher},
        {"common name when there is no organisation",
         signedPackage(kInstaller, signer("cn", nameOnlySpec).signing()), PackageFault::None,
         kPublisher},
        {"other common name", signedPackage(kInstaller, signer("cn2", otherNameSpec).signing()),
         PackageFault::OtherPublisher, "Marvix Ltd Shop"},
        {"intermediate in the package", signedPackage(kInstaller, issuedWithChain),
         PackageFault::None, kPublisher},
        {"intermediate missing", signedPackage(kInstaller, issued.signing()),
         PackageFault::Untrusted, kPublisher},
        {"content changed after signing", tampered, PackageFault::BadSignature, kPublisher},
        {"content type changed to signed data", signedDataInside, PackageFault::NotData, ""},
        {"content type changed to an e-mail address", emailInside, PackageFault::NotData, ""},
        {"truncated", valid.substr(0, valid.size() - 20), PackageFault::Malformed, ""},
        {"cut in the middle", valid.substr(0, valid.size() / 2), PackageFault::Malformed, ""},
        {"bytes after the package", valid + "#!/bin/sh\nrm -rf ~\n", PackageFault::Malformed, ""},
        {"plain unsigned script", kInstaller, PackageFault::Malformed, ""},
        {"plain unsigned ELF",
         std::string("\x7f"
                     "ELF\x02\x01\x01",
                     7) +
             std::string(64, '\0'),
         PackageFault::Malformed, ""},
        {"empty file", "", PackageFault::Malformed, ""},
        {"detached signature", rawCms(kInstaller, {&good}, CMS_BINARY | CMS_DETACHED),
         PackageFault::Detached, ""},
        {"empty content", rawCms("", {&good}, CMS_BINARY), PackageFault::EmptyContent, ""},
        {"data without signature", dataOnlyCms(kInstaller), PackageFault::NotSignedData, ""},
        {"two signers", rawCms(kInstaller, {&good, &second}, CMS_BINARY), PackageFault::SignerCount,
         ""},
        {"signer certificate left out", rawCms(kInstaller, {&good}, CMS_BINARY | CMS_NOCERTS),
         PackageFault::NoSignerCertificate, ""},
    };
    for (const Case& c : cases) {
        std::string content;
        const PackageVerdict verdict = checkPackage(c.package, trust, &content);
        EXPECT_EQ(faultName(verdict.fault), std::string(faultName(c.fault)))
            << c.name << ": " << describeVerdict(verdict);
        EXPECT_EQ(verdict.publisher, c.publisher) << c.name;
        EXPECT_EQ(content, verdict.runs() ? kInstaller : "") << c.name;
    }
}

TEST_F(PackageCheck, WithoutSettingsNothingPasses) {
    const Identity good = signer("good", codeSigning(kPublisher));
    const std::string valid = signedPackage(kInstaller, good.signing());
    ASSERT_TRUE(checkPackage(valid, trust).runs());
    const Identity otherRoot = pki.root("other-root", "Other Root CA");
    writeFile(dir.file("empty.pem"), "");
    writeFile(dir.file("garbage.pem"), "-----BEGIN CERTIFICATE-----\nnot base64\n");

    struct Case {
        const char* name;
        PackageTrust trust;
        PackageFault fault;
    };
    const Case cases[] = {
        {"no publisher", {std::nullopt, root.certificateFile}, PackageFault::NoPublisher},
        {"empty publisher", {std::string(), root.certificateFile}, PackageFault::NoPublisher},
        {"no trust file named", {std::string(kPublisher), ""}, PackageFault::NoTrustFile},
        {"trust file missing",
         {std::string(kPublisher), dir.file("missing.pem")},
         PackageFault::NoTrustFile},
        {"trust file empty",
         {std::string(kPublisher), dir.file("empty.pem")},
         PackageFault::NoTrustFile},
        {"trust file broken",
         {std::string(kPublisher), dir.file("garbage.pem")},
         PackageFault::NoTrustFile},
        {"another root trusted",
         {std::string(kPublisher), otherRoot.certificateFile},
         PackageFault::Untrusted},
    };
    for (const Case& c : cases) {
        const PackageVerdict verdict = checkPackage(valid, c.trust);
        EXPECT_EQ(faultName(verdict.fault), std::string(faultName(c.fault))) << c.name;
        // The signer is still told, so a maintainer sees whose package it was.
        EXPECT_EQ(verdict.publisher, kPublisher) << c.name;
    }
}

TEST_F(PackageCheck, VerdictNamesSignerAndReason) {
    const PackageVerdict verdict = checkPackage(
        signedPackage(kInstaller, signer("other", codeSigning("Other Ltd")).signing()), trust);
    EXPECT_EQ(verdict.signer, "CN=Code Signing,O=Other Ltd");
    EXPECT_EQ(describeVerdict(verdict),
              "refused: other publisher (\"Other Ltd\", expected \"Marvix Ltd\")");
    EXPECT_EQ(
        describeVerdict(checkPackage("x", trust)).rfind("refused: broken or truncated file", 0),
        0u);
}

TEST_F(PackageCheck, TrustComesFromServiceIni) {
    writeFile(dir.file("service.ini"), "[Service]\nupgradePublisher=Marvix Ltd\n"
                                       "[Upgrade]\ntrustedCertificates=roots.pem\n");
    setExecutableFolder(dir.path());
    PackageTrust loaded = loadPackageTrust(dir.file("service.ini"));
    EXPECT_EQ(loaded.publisher, "Marvix Ltd");
    EXPECT_EQ(loaded.trustFile, dir.file("roots.pem")) << "relative to the executable folder";

    writeFile(dir.file("service.ini"), "[Upgrade]\ntrustedCertificates=/etc/marvix/roots.pem\n");
    loaded = loadPackageTrust(dir.file("service.ini"));
    EXPECT_FALSE(loaded.publisher.has_value());
    EXPECT_EQ(loaded.trustFile, "/etc/marvix/roots.pem");

    writeFile(dir.file("service.ini"), "[Service]\n");
    EXPECT_EQ(loadPackageTrust(dir.file("service.ini")).trustFile, systemCaBundle());
    setExecutableFolder("");
}

TEST_F(PackageCheck, UnreadableFileIsRefused) {
    EXPECT_EQ(checkPackageFile(dir.file("missing.exe"), trust).fault, PackageFault::Unreadable);
    const std::string path = dir.file("app-setup.exe");
    writeFile(path, signedPackage(kInstaller, signer("good", codeSigning(kPublisher)).signing()));
    std::string content;
    EXPECT_TRUE(checkPackageFile(path, trust, &content).runs());
    EXPECT_EQ(content, kInstaller);
}

} // namespace
