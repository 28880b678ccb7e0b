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

#include <cctype>
#include <ctime>
#include <sys/stat.h>

using namespace marvix;
using namespace marvix::test;

namespace {

// Compared exactly: the table below refuses "marvix ltd" and "Marvix Ltd " with a trailing blank,
// so neither case nor blanks are folded.
constexpr char kPublisher[] = "Marvix Ltd";
// The word "installing" has to stay in this text, because the first test finds it in the finished
// package and changes a letter there. That works because signing leaves the content readable
// inside the DER.
const std::string kInstaller = "#!/bin/sh\necho installing\n";

// A CMS structure made directly, for the shapes signPackage never makes.
std::string rawCms(const std::string& content, const std::vector<const Identity*>& signers,
                   unsigned flags) {
    // The BIO reads straight from the string's memory without a copy, so content must outlive it.
    // It does, since the BIO is freed before returning.
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    // CMS_PARTIAL leaves the structure open with no signer yet, so that none, one or several can
    // be added before CMS_final. The caller's flags choose the odd shape: CMS_DETACHED keeps the
    // content out, CMS_NOCERTS the signer's certificate.
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL);
    // The flags are passed again here because CMS_add1_signer is the call that would put the
    // certificate in. It takes its own references, so the identities still own their certificates
    // and keys.
    for (const Identity* signer : signers)
        EXPECT_NE(CMS_add1_signer(cms, static_cast<X509*>(signer->certificate.get()),
                                  static_cast<EVP_PKEY*>(signer->key.get()), EVP_sha256(), flags),
                  nullptr);
    // Digests the content and makes the signatures, so it has to come after the last signer is
    // added and before the DER is taken.
    EXPECT_EQ(CMS_final(cms, in, nullptr, flags), 1);
    std::string out = derBytes(cms);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return out;
}

// Gives well-formed CMS whose outer type is plain data, with no signature around it. The check
// should answer NotSignedData for it, not the Malformed it gives for bytes that are no CMS at all.
std::string dataOnlyCms(const std::string& content) {
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    // Without CMS_BINARY OpenSSL treats the content as text and turns "\n" into "\r\n", so the
    // stored bytes would differ from the input.
    CMS_ContentInfo* cms = CMS_data_create(in, CMS_BINARY);
    std::string out = derBytes(cms);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return out;
}

// GoogleTest builds a new fixture for each test, so the folder, the certificates and the trust
// settings are not carried over from one to the next. The members depend on their order: pki needs
// the folder, root needs pki, and trust takes the path of root's certificate file.
class PackageCheck : public ::testing::Test {
protected:
    TempDir dir;
    TestPki pki{dir.path()};
    Identity root = pki.root("root", "Marvix Root CA");
    // The last member, the list of pinned keys, is empty, so tests using this trust judge the
    // signer by chain and name without a pin.
    PackageTrust trust{std::string(kPublisher), root.certificateFile, {}};

    // Without an issuer the certificate is issued by root, the one trusted here. A self-signed
    // certificate therefore can't come from this helper; the table calls pki.issue directly for
    // that. The default is a null pointer because a default argument can't refer to a member such
    // as root.
    Identity signer(const std::string& name, CertificateFields fields,
                    const Identity* issuer = nullptr) {
        if (!issuer)
            issuer = &root;
        return pki.issue(name, fields, issuer);
    }
};

// Each package departs from the valid one in one respect, so the expected fault points at the one
// rule that was broken. The table also holds the variants that must still pass.
TEST_F(PackageCheck, OnlyTheConfiguredPublishersValidPackagePasses) {
    const Identity good = signer("good", codeSigning(kPublisher));
    CertificateFields expiredSpec = codeSigning(kPublisher);
    // The validity runs from 30 days ago to yesterday, so the certificate was good once and only
    // its end has passed.
    expiredSpec.validFromDays = -30;
    expiredSpec.validUntilDays = -1;
    CertificateFields futureSpec = codeSigning(kPublisher);
    futureSpec.validFromDays = 10;
    CertificateFields emailSpec = codeSigning(kPublisher);
    // The three usage variants differ in result: a usage list without code signing is refused,
    // while a missing list or anyExtendedKeyUsage sets no limit and passes.
    emailSpec.extendedKeyUsage = "emailProtection";
    CertificateFields noUsageSpec = codeSigning(kPublisher);
    noUsageSpec.extendedKeyUsage.clear();
    CertificateFields anyUsageSpec = codeSigning(kPublisher);
    anyUsageSpec.extendedKeyUsage = "anyExtendedKeyUsage";
    // With an empty organisation the check falls back to the common name, so this certificate
    // passes as the publisher.
    CertificateFields nameOnlySpec = codeSigning("");
    nameOnlySpec.commonName = kPublisher;
    CertificateFields otherNameSpec = codeSigning("");
    // Starts with the configured name but goes on, so a comparison by prefix would let it through.
    otherNameSpec.commonName = "Marvix Ltd Shop";
    CertificateFields intermediateSpec = codeSigning("Marvix Issuing CA");
    // Marks the certificate as one that may issue others; without it the chain from issued to root
    // would not hold.
    intermediateSpec.authority = true;
    intermediateSpec.extendedKeyUsage.clear();
    const Identity intermediate = signer("intermediate", intermediateSpec);
    const Identity issued = signer("issued", codeSigning(kPublisher), &intermediate);
    SigningFiles issuedWithChain = issued.signing();
    // Puts the intermediate's certificate into the package. The trust file has only root, so
    // without this copy the chain can't be completed, and the same signer ends as Untrusted.
    issuedWithChain.intermediates = intermediate.certificateFile;

    // Valid on its own, so the package with two signers is refused for their number and not for a
    // bad second certificate.
    const Identity second = signer("second", codeSigning(kPublisher));
    const std::string valid = signedPackage(kInstaller, good.signing());
    std::string tampered = valid;
    const size_t at = tampered.find("installing");
    ASSERT_NE(at, std::string::npos);
    // Swaps one letter for another of the same size, so the DER lengths still fit and the package
    // parses. Only the digest no longer matches, which gives BadSignature, not Malformed.
    tampered[at] = 'I';
    // The signed content's type, id-data (1.2.840.113549.1.7.1), comes first
    // in the DER, before the same value among the signed attributes; the
    // signature does not cover it.
    const std::string idData("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 11);
    const size_t typeAt = valid.find(idData);
    ASSERT_NE(typeAt, std::string::npos);
    std::string signedDataInside = valid;
    // idData is 11 bytes: tag, length and nine bytes of value. Offset 10 is the last number of the
    // identifier, so 1 becomes 2 there, and offset 9 below is the one before it, where 7 becomes
    // 9. The length stays the same, so the structure still parses.
    signedDataInside[typeAt + 10] = '\x02'; // 1.2.840.113549.1.7.2
    std::string emailInside = valid;
    emailInside[typeAt + 9] = '\x09'; // 1.2.840.113549.1.9.1

    struct Case {
        const char* name;
        std::string package;
        PackageFault fault;
        // Expected for refused packages too: once the signer's certificate has been found its name
        // is reported, and where the check ends earlier this is empty.
        std::string publisher; // what the signer's certificate names
    };
    // A package is exactly one DER structure, so both missing bytes at the end and a script
    // appended after it count as Malformed. In the ELF case the literal is split after "\x7f"
    // because the hex escape would otherwise swallow the E, and its length is given because the
    // padding holds zero bytes.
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
        // Declared inside the loop so that content from a package that passed can't remain for the
        // next case, where a refusal must leave it empty.
        std::string content;
        const PackageVerdict verdict = checkPackage(c.package, trust, &content);
        // Comparing names instead of enum values makes a failure readable. The std::string on one
        // side makes the comparison go by text and not by address.
        EXPECT_EQ(faultName(verdict.fault), std::string(faultName(c.fault)))
            << c.name << ": " << describeVerdict(verdict);
        EXPECT_EQ(verdict.publisher, c.publisher) << c.name;
        // The content is handed out only with a passing verdict, so a caller that overlooks the
        // fault gets nothing to run.
        EXPECT_EQ(content, verdict.runs() ? kInstaller : "") << c.name;
    }
}

// The package stays the same and valid throughout while the settings change, so the refusals come
// from the settings alone.
TEST_F(PackageCheck, WithoutSettingsNothingPasses) {
    const Identity good = signer("good", codeSigning(kPublisher));
    const std::string valid = signedPackage(kInstaller, good.signing());
    // Shows that the package passes with complete settings; without this the refusals below would
    // prove little.
    ASSERT_TRUE(checkPackage(valid, trust).runs());
    const Identity otherRoot = pki.root("other-root", "Other Root CA");
    writeFile(dir.file("empty.pem"), "");
    writeFile(dir.file("garbage.pem"), "-----BEGIN CERTIFICATE-----\nnot base64\n");

    struct Case {
        const char* name;
        PackageTrust trust;
        PackageFault fault;
    };
    // An empty publisher counts as none. No path at all is NoTrustSetting, while a path to a
    // missing, empty or unparsable file is NoTrustFile. A readable file with the wrong root gets
    // as far as the chain and ends in Untrusted.
    const Case cases[] = {
        {"no publisher", {std::nullopt, root.certificateFile, {}}, PackageFault::NoPublisher},
        {"empty publisher", {std::string(), root.certificateFile, {}}, PackageFault::NoPublisher},
        {"no trust file named", {std::string(kPublisher), "", {}}, PackageFault::NoTrustSetting},
        {"trust file missing",
         {std::string(kPublisher), dir.file("missing.pem"), {}},
         PackageFault::NoTrustFile},
        {"trust file empty",
         {std::string(kPublisher), dir.file("empty.pem"), {}},
         PackageFault::NoTrustFile},
        {"trust file broken",
         {std::string(kPublisher), dir.file("garbage.pem"), {}},
         PackageFault::NoTrustFile},
        {"another root trusted",
         {std::string(kPublisher), otherRoot.certificateFile, {}},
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
    // The signer is the whole subject, whereas the publisher is just the organisation in it.
    EXPECT_EQ(verdict.signer, "CN=Code Signing,O=Other Ltd");
    EXPECT_EQ(describeVerdict(verdict),
              "refused: other publisher (\"Other Ltd\", expected \"Marvix Ltd\")");
    // rfind with position 0 can match only at the very start, so this tests the prefix and leaves
    // the detail after it free to change.
    EXPECT_EQ(
        describeVerdict(checkPackage("x", trust)).rfind("refused: broken or truncated file", 0),
        0u);
}

TEST_F(PackageCheck, TrustComesFromServiceIni) {
    writeFile(dir.file("service.ini"), "[Service]\nupgradePublisher=Marvix Ltd\n"
                                       "[Upgrade]\ntrustedCertificates=roots.pem\n");
    // For the first file the executable's folder and the settings' folder are the same, so that
    // check can't tell them apart. The one in etc can: a path resolved against the executable
    // would give roots.pem one folder higher.
    setExecutableFolder(dir.path());
    PackageTrust loaded = loadPackageTrust(dir.file("service.ini"));
    EXPECT_EQ(loaded.publisher, "Marvix Ltd");
    EXPECT_EQ(loaded.trustFile, dir.file("roots.pem")) << "relative to the settings' folder";
    // An installed client's settings are not in its (the user's) folder.
    mkdir(dir.file("etc").c_str(), 0755);
    writeFile(dir.file("etc/service.ini"), "[Upgrade]\ntrustedCertificates=roots.pem\n");
    EXPECT_EQ(loadPackageTrust(dir.file("etc/service.ini")).trustFile, dir.file("etc/roots.pem"));

    // Replaces the whole file, so the publisher set before is gone and must load as nullopt, not
    // as an empty string. The absolute path must come back unchanged.
    writeFile(dir.file("service.ini"), "[Upgrade]\ntrustedCertificates=/etc/marvix/roots.pem\n");
    loaded = loadPackageTrust(dir.file("service.ini"));
    EXPECT_FALSE(loaded.publisher.has_value());
    EXPECT_EQ(loaded.trustFile, "/etc/marvix/roots.pem");

    // No fallback to the system's CA bundle: unset, nothing is trusted.
    writeFile(dir.file("service.ini"), "[Service]\nupgradePublisher=Marvix Ltd\n");
    loaded = loadPackageTrust(dir.file("service.ini"));
    EXPECT_EQ(loaded.trustFile, "");
    const PackageVerdict verdict = checkPackage(
        signedPackage(kInstaller, signer("good", codeSigning(kPublisher)).signing()), loaded);
    EXPECT_EQ(verdict.fault, PackageFault::NoTrustSetting);
    EXPECT_EQ(describeVerdict(verdict), "refused: no trusted certificates configured "
                                        "([Upgrade] trustedCertificates is not set)");

    // Keys are split at any run of blanks or tabs, without empty entries, and keep their case. The
    // loader takes "AB12" although it is far too short; checkPackage is what refuses such a pin,
    // with BadKeySetting.
    writeFile(dir.file("service.ini"), "[Upgrade]\npublisherKeySha256=  AB12  cd34\tef56 \n");
    EXPECT_EQ(loadPackageTrust(dir.file("service.ini")).publisherKeys,
              (std::vector<std::string>{"AB12", "cd34", "ef56"}));
    // The folder is set outside the fixture and would outlast this test, so it is cleared for the
    // tests that follow.
    setExecutableFolder("");
}

// Two roots in the trust file, and a company under the second that names
// the same organisation: only a pinned key tells the publisher apart.
TEST_F(PackageCheck, PinnedKeyTellsThePublisherApart) {
    const Identity otherRoot = pki.root("other-root", "Other Root CA");
    // PEM certificates can simply be put one after the other, so both roots are trusted from a
    // single file.
    writeFile(dir.file("roots.pem"),
              readFile(root.certificateFile) + readFile(otherRoot.certificateFile));
    const Identity ours = signer("ours", codeSigning(kPublisher));
    // Stands for the publisher's next key, so that a change of keys can be tried with old and new
    // pinned together.
    const Identity next = signer("next", codeSigning(kPublisher));
    const Identity impostor = signer("impostor", codeSigning(kPublisher), &otherRoot);
    const std::string oursKey = publicKeySha256(ours);
    const std::string nextKey = publicKeySha256(next);
    // A SHA-256 is 32 bytes, so 64 hex digits.
    ASSERT_EQ(oursKey.size(), 64u);
    ASSERT_NE(oursKey, nextKey);
    std::string upperKey = oursKey;
    for (char& c : upperKey)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char* name;
        const Identity* signer;
        std::vector<std::string> keys;
        PackageFault fault;
    };
    // One matching pin is enough, but one unusable pin spoils the list: with oursKey and "abc"
    // even our own package is refused. The stray character case drops a digit and adds "g", so the
    // length is still 64 and only the character is wrong.
    const Case cases[] = {
        {"no pin: the name alone lets the impostor through", &impostor, {}, PackageFault::None},
        {"impostor, our key pinned", &impostor, {oursKey}, PackageFault::OtherKey},
        {"ours, pinned", &ours, {oursKey}, PackageFault::None},
        {"ours, pinned in capitals", &ours, {upperKey}, PackageFault::None},
        {"ours, another key of ours pinned", &ours, {nextKey}, PackageFault::OtherKey},
        {"key change: both pinned, the new key", &next, {oursKey, nextKey}, PackageFault::None},
        {"key change: both pinned, the old key", &ours, {oursKey, nextKey}, PackageFault::None},
        {"a pin that is no SHA-256", &ours, {oursKey, "abc"}, PackageFault::BadKeySetting},
        {"a pin with a stray character",
         &ours,
         {oursKey.substr(1) + "g"},
         PackageFault::BadKeySetting},
    };
    for (const Case& c : cases) {
        const PackageTrust pinned{std::string(kPublisher), dir.file("roots.pem"), c.keys};
        const PackageVerdict verdict =
            checkPackage(signedPackage(kInstaller, c.signer->signing()), pinned);
        EXPECT_EQ(faultName(verdict.fault), std::string(faultName(c.fault)))
            << c.name << ": " << describeVerdict(verdict);
        // The signer's key is reported on refusals as well, even when the pins themselves are
        // unusable.
        EXPECT_EQ(verdict.keySha256, publicKeySha256(*c.signer)) << c.name;
    }
}

TEST_F(PackageCheck, SignatureMustCarryItsSigningTime) {
    const Identity good = signer("good", codeSigning(kPublisher));
    // With nullopt the package carries no signing time, and a valid signature and chain don't make
    // up for that.
    const PackageVerdict untimed =
        checkPackage(packageSignedAt(kInstaller, good, std::nullopt), trust);
    EXPECT_EQ(untimed.fault, PackageFault::NoSigningTime) << describeVerdict(untimed);
    EXPECT_FALSE(untimed.signingTime.has_value());

    // UTCTime up to 2049, GeneralizedTime from 2050 on.
    for (const int64_t when : {int64_t(1700000000), int64_t(2600000000)}) {
        // The second time lies in 2052, well ahead of the clock, and still passes: the signing
        // time has to be there and is reported, but a future one is no reason to refuse.
        const PackageVerdict timed = checkPackage(packageSignedAt(kInstaller, good, when), trust);
        EXPECT_TRUE(timed.runs()) << describeVerdict(timed);
        EXPECT_EQ(timed.signingTime, when);
    }

    // signPackage (and so marvixshop-upgrade sign) puts the time in.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const PackageVerdict signedNow = checkPackage(signedPackage(kInstaller, good.signing()), trust);
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    // Stops the test here if there is no time, because the lines below dereference it.
    ASSERT_TRUE(signedNow.signingTime.has_value());
    EXPECT_GE(*signedNow.signingTime, before);
    EXPECT_LE(*signedNow.signingTime, after);
}

TEST_F(PackageCheck, DownloadCapComesFromServiceIni) {
    struct Case {
        const char* line; // in [Upgrade]
        int64_t bytes;
    };
    // Zero, negative numbers, a unit after the digits and a number too large for 64 bits fall back
    // to the default. 4294967296 is a proper number, merely too large, so it is cut to
    // kMaxPackageBytes instead.
    const Case cases[] = {
        {"", kDefaultMaxDownloadBytes},
        {"maxPackageBytes=1000\n", 1000},
        {"maxPackageBytes=0\n", kDefaultMaxDownloadBytes},
        {"maxPackageBytes=-5\n", kDefaultMaxDownloadBytes},
        {"maxPackageBytes=12MB\n", kDefaultMaxDownloadBytes},
        {"maxPackageBytes=99999999999999999999\n", kDefaultMaxDownloadBytes},
        {"maxPackageBytes=4294967296\n", int64_t(kMaxPackageBytes)}, // no more than is read
    };
    for (const Case& c : cases) {
        writeFile(dir.file("service.ini"), std::string("[Upgrade]\n") + c.line);
        EXPECT_EQ(loadMaxDownloadBytes(dir.file("service.ini")), c.bytes) << c.line;
    }
    // Holds the default at 256 MiB, 268435456 bytes, so that changing the constant has to be done
    // on purpose.
    EXPECT_EQ(kDefaultMaxDownloadBytes, 256 * 1024 * 1024);
}

TEST_F(PackageCheck, UnreadableFileIsRefused) {
    // A file that can't be opened is Unreadable, kept apart from an empty one, whose contents are
    // Malformed.
    EXPECT_EQ(checkPackageFile(dir.file("missing.exe"), trust).fault, PackageFault::Unreadable);
    const std::string path = dir.file("app-setup.exe");
    writeFile(path, signedPackage(kInstaller, signer("good", codeSigning(kPublisher)).signing()));
    std::string content;
    // The file's bytes go through the same check, and the content handed back is the bare
    // installer without the signature around it.
    EXPECT_TRUE(checkPackageFile(path, trust, &content).runs());
    EXPECT_EQ(content, kInstaller);
}

} // namespace
