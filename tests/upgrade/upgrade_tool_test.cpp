// marvixshop-upgrade as a deployment uses it, and its packages beside the
// ones the openssl command makes: either side reads the other's.
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tests/upgrade/test_pki.h"

#include <gtest/gtest.h>

using namespace marvix::test;

namespace {

// Runs `args` (argv[0] looked up in PATH), its standard error with its output.
ToolRun run(std::vector<std::string> args) {
    // Every test sees one combined text, so an expectation can match a line whichever stream the
    // tool wrote it to.
    return runTool(std::move(args), ErrorOutput::WithOutput);
}

// Gives each test its own folder, certificate authority and signer. Members are initialised in the
// order they are declared, and each one leans on those above it: pki writes into dir, and good is
// issued through pki and signed by root. Moving root below good would hand issue() an identity
// that is not built yet.
class UpgradeTool : public ::testing::Test {
protected:
    TempDir dir;
    TestPki pki{dir.path()};
    Identity root = pki.root("root", "Marvix Root CA");
    Identity good = issue("good", "Marvix Ltd");
    std::string installer = dir.file("setup.sh");

    // The script is 10 bytes for the first line and 16 for the second. SignedPackageVerifies
    // expects that sum, 26 bytes, so a change to this text has to be made there too.
    void SetUp() override { writeFile(installer, "#!/bin/sh\necho installing\n"); }

    Identity issue(const std::string& name, const std::string& organisation) {
        return pki.issue(name, codeSigning(organisation), &root);
    }
    // Certificate and key travel as separate files, which lets a test pair one signer's
    // certificate with another's key.
    ToolRun sign(const Identity& signer, const std::string& in, const std::string& out) {
        return run({MARVIX_UPGRADE_TOOL, "sign", "--cert", signer.certificateFile, "--key",
                    signer.keyFile, in, out});
    }
    // Publisher and trusted root are fixed here, so the outcome depends on the package alone.
    ToolRun verify(const std::string& package) {
        return run({MARVIX_UPGRADE_TOOL, "verify", "--publisher", "Marvix Ltd", "--trust",
                    root.certificateFile, package});
    }
};

TEST_F(UpgradeTool, SignedPackageVerifies) {
    const std::string package = dir.file("app-setup.exe");
    const ToolRun signing = sign(good, installer, package);
    // An assertion rather than an expectation, because everything below reads the package this
    // step writes.
    ASSERT_EQ(signing.status, 0) << signing.out;

    const ToolRun checked = verify(package);
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_NE(checked.out.find("signer: CN=Code Signing,O=Marvix Ltd\n"), std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("publisher: Marvix Ltd\n"), std::string::npos);
    EXPECT_NE(checked.out.find("installer: script, 26 bytes\n"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("verdict: valid\n"), std::string::npos);
    // What a shop pins, and the time the signature carries.
    EXPECT_NE(checked.out.find("publisher key: " + publicKeySha256(good) + "\n"), std::string::npos)
        << checked.out;
    // Only the first two digits are compared, since the rest changes with every run.
    EXPECT_NE(checked.out.find("signing time: 20"), std::string::npos) << checked.out;
    // The root's key hash is well formed but is not the signer's. Publisher and trust stay as in
    // the accepted run, so the pinned key is the one thing left to refuse.
    const ToolRun pinnedElsewhere =
        run({MARVIX_UPGRADE_TOOL, "verify", "--publisher", "Marvix Ltd", "--trust",
             root.certificateFile, "--key", publicKeySha256(root), package});
    EXPECT_EQ(pinnedElsewhere.status, 1) << pinnedElsewhere.out;
    EXPECT_NE(pinnedElsewhere.out.find("verdict: refused: other publisher key"), std::string::npos)
        << pinnedElsewhere.out;

    // The same settings from the client's service.ini.
    writeFile(dir.file("service.ini"),
              "[Service]\nupgradePublisher=Marvix Ltd\n[Upgrade]\ntrustedCertificates=root.crt\n");
    // Neither --publisher nor --trust is given, so both have to come from the service.ini just
    // written.
    const ToolRun fromSettings =
        run({MARVIX_UPGRADE_TOOL, "verify", "--app-dir", dir.path(), package});
    EXPECT_EQ(fromSettings.status, 0) << fromSettings.out;
}

TEST_F(UpgradeTool, RefusalsExitWithOne) {
    const std::string other = dir.file("other.exe");
    // This signer is issued by the same root, so the chain holds and only the organisation
    // differs.
    ASSERT_EQ(sign(issue("other", "Other Ltd"), installer, other).status, 0);
    const ToolRun checked = verify(other);
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.out.find("publisher: Other Ltd\n"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("verdict: refused: other publisher"), std::string::npos)
        << checked.out;

    // This local path hides the fixture's signer of the same name, hence this->good in the next
    // call.
    const std::string good = dir.file("good.exe");
    ASSERT_EQ(sign(this->good, installer, good).status, 0);
    // Trust is configured but the publisher is left out. A missing publisher must lead to a
    // refusal, not to accepting whoever signed.
    writeFile(dir.file("service.ini"), "[Upgrade]\ntrustedCertificates=root.crt\n");
    const ToolRun unset = run({MARVIX_UPGRADE_TOOL, "verify", "--app-dir", dir.path(), good});
    EXPECT_EQ(unset.status, 1);
    EXPECT_NE(unset.out.find("verdict: refused: no publisher configured"), std::string::npos)
        << unset.out;

    EXPECT_EQ(verify(installer).status, 1) << "an unsigned script";
}

TEST_F(UpgradeTool, SigningRefusesWhatNoClientWouldRun) {
    const std::string out = dir.file("out.exe");
    writeFile(dir.file("notes.txt"), "not an installer");
    EXPECT_EQ(sign(good, dir.file("notes.txt"), out).status, 1);
    // The copy keeps the certificate of good and takes only the key file from another identity, so
    // both files are valid and just the pairing is wrong.
    Identity mismatched = good;
    mismatched.keyFile = issue("other", "Other Ltd").keyFile;
    const ToolRun wrongKey = sign(mismatched, installer, out);
    EXPECT_EQ(wrongKey.status, 1);
    EXPECT_NE(wrongKey.out.find("the key does not belong to the certificate"), std::string::npos)
        << wrongKey.out;
    // Both refused signings were given this output path, so the one check covers them both.
    EXPECT_EQ(readFile(out), "") << "nothing written";

    // Bad usage ends with 64 and a refusal with 1, so a calling script can tell them apart.
    EXPECT_EQ(run({MARVIX_UPGRADE_TOOL, "sign", installer}).status, 64);
    EXPECT_EQ(run({MARVIX_UPGRADE_TOOL, "sign", "--help"}).status, 0);
    EXPECT_EQ(run({MARVIX_UPGRADE_TOOL, "verify", "--help"}).status, 0);
    EXPECT_EQ(run({MARVIX_UPGRADE_TOOL, "--help"}).status, 0);
}

TEST_F(UpgradeTool, SameFormatAsTheOpensslCommand) {
    // A package made by openssl is accepted by the client's check ...
    const std::string byOpenssl = dir.file("openssl.exe");
    // The -nodetach option puts the script inside the package, and -binary keeps openssl from
    // rewriting its line ends, which would change the signed bytes.
    const ToolRun made = run({"openssl", "cms", "-sign", "-nodetach", "-binary", "-outform", "DER",
                              "-md", "sha256", "-in", installer, "-signer", good.certificateFile,
                              "-inkey", good.keyFile, "-out", byOpenssl});
    ASSERT_EQ(made.status, 0) << made.out;
    const ToolRun checked = verify(byOpenssl);
    EXPECT_EQ(checked.status, 0) << checked.out;

    // ... and openssl reads ours, content and signature.
    const std::string ours = dir.file("ours.exe");
    ASSERT_EQ(sign(good, installer, ours).status, 0);
    // Without -purpose any, openssl would want a certificate meant for mail signing, and this one
    // is for code signing.
    const ToolRun read =
        run({"openssl", "cms", "-verify", "-inform", "DER", "-binary", "-purpose", "any", "-CAfile",
             root.certificateFile, "-in", ours, "-out", dir.file("content")});
    EXPECT_EQ(read.status, 0) << read.out;
    // A good signature alone does not show that the content came through, so the extracted bytes
    // are compared with the script.
    EXPECT_EQ(readFile(dir.file("content")), readFile(installer));
}

} // namespace
