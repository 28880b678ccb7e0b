// marvixshop-upgrade: upgrade packages by hand.
//   verify [--app-dir DIR] [--publisher NAME] [--trust FILE] [--key SHA256] FILE
//   sign --cert CERT --key KEY [--chain FILE] IN OUT
//   install-service, install, signature-check: the installation service
//   (install_commands.cpp)
#include "common/paths.h"
#include "common/service_settings.h"
#include "tools/subcommands.h"
#include "tools/upgrade/commands.h"
#include "upgrade/package_check.h"
#include "upgrade/package_launch.h"
#include "upgrade/package_sign.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace marvix;
using marvix::tools::kUsageError;

// Printed under a usage line by both usage() and runVerify(), so it begins with the indented
// command line and has no "usage:" of its own. The options named here have to match the table that
// runVerify() hands to parseArguments().
const char kVerifyHelp[] =
    "  verify [--app-dir DIR] [--publisher NAME] [--trust FILE] [--key SHA256] FILE\n"
    "      Checks FILE's signature as the client checks a downloaded upgrade package\n"
    "      before it runs it, and prints the signer, the publisher the signer's\n"
    "      certificate names, the SHA-256 of its public key (what publisherKeySha256\n"
    "      pins), the signing time, the kind of installer inside and the verdict. The\n"
    "      settings come from DIR/service.ini (default DIR: the tool's folder):\n"
    "      [Service] upgradePublisher, [Upgrade] trustedCertificates (a PEM file of the\n"
    "      publisher's roots; no default: unset, every package is refused) and\n"
    "      publisherKeySha256. --publisher, --trust and --key replace them. What the\n"
    "      client checks besides (the last package it ran, a Debian package's name and\n"
    "      version) is not checked here.\n"
    "      Exit status: 0 only when the client would run the package, 1 when it would\n"
    "      refuse it.\n";

// The kinds of IN listed here are the ones installerKind() tells apart; runSign() refuses the rest
// before it signs. A kind added to InstallerKind needs a place here, in kindName() and in the two
// refusal messages.
const char kSignHelp[] =
    "  sign --cert CERT --key KEY [--chain FILE] IN OUT\n"
    "      Makes an upgrade package: the installer IN (an ELF executable, a \"#!\" script\n"
    "      or a Debian package) embedded in a CMS SignedData signed with SHA-256 by the\n"
    "      certificate CERT and its key KEY (PEM files), written to OUT in DER, the same\n"
    "      as `openssl cms -sign -nodetach -binary -outform DER -md sha256`. --chain adds\n"
    "      the intermediate certificates of a PEM file. Clients run it when CERT chains\n"
    "      to their trusted roots, may sign code and names their publisher (its O, or\n"
    "      its CN when it has no O). Exit status: 0, or 1 when nothing was written.\n";

// The caller picks the stream: runVerify() and runSign() print their help to stdout when it was
// asked for and to stderr after a mistake.
void usage(FILE* to) {
    fputs("usage: marvixshop-upgrade COMMAND [OPTIONS]\n", to);
    fputs(kVerifyHelp, to);
    fputs(kSignHelp, to);
    fputs(marvix::tools::kInstallServiceHelp, to);
    fputs(marvix::tools::kInstallHelp, to);
    fputs(marvix::tools::kSignatureCheckHelp, to);
}

// The commands ask this of their first argument only. In `verify FILE --help` the option reaches
// parseArguments(), which reports it as unknown, and the command ends with kUsageError.
bool isHelp(const char* arg) {
    return !std::strcmp(arg, "--help") || !std::strcmp(arg, "-h");
}

// Nullopt stands for a file that could not be read. An empty file gives an empty string, which
// runSign() leaves to installerKind() to judge.
std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // The parentheses around the first iterator keep this from being parsed as the declaration of
    // a function.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

const char* kindName(InstallerKind kind) {
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when InstallerKind grows. Unknown leaves the switch for the return at the end.
    switch (kind) {
    case InstallerKind::DebianPackage:
        return "Debian package";
    case InstallerKind::Executable:
        return "ELF executable";
    case InstallerKind::Script:
        return "script";
    case InstallerKind::Unknown:
        break;
    }
    return "unknown (the client does not start it)";
}

// Reads "--name VALUE" pairs named in `options` and the plain arguments.
bool parseArguments(int argc, char** argv,
                    std::vector<std::pair<const char*, std::string*>> options,
                    std::vector<std::string>& plain) {
    // Starts at 0 because `argv` holds what follows the command name. Options and plain arguments
    // may come in any order, and an option given twice keeps the later value. When this fails the
    // message is already printed, but values read up to then stay stored, so the caller must not
    // go on with them.
    for (int i = 0; i < argc; ++i) {
        bool matched = false;
        for (auto& [name, value] : options) {
            if (!std::strcmp(argv[i], name)) {
                if (i + 1 >= argc) {
                    fprintf(stderr, "marvixshop-upgrade: %s needs a value\n", name);
                    return false;
                }
                *value = argv[++i];
                matched = true;
            }
        }
        if (matched)
            continue;
        // A lone "-" counts as a plain argument, while "--" has no special meaning and is refused
        // as unknown.
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            fprintf(stderr, "marvixshop-upgrade: unknown option '%s'\n", argv[i]);
            return false;
        }
        plain.push_back(argv[i]);
    }
    return true;
}

int runVerify(int argc, char** argv) {
    if (argc > 0 && isHelp(argv[0])) {
        fputs("usage: marvixshop-upgrade\n", stdout);
        fputs(kVerifyHelp, stdout);
        return 0;
    }
    std::string appDir, publisher, trustFile, key;
    std::vector<std::string> files;
    if (!parseArguments(argc, argv,
                        {{"--app-dir", &appDir},
                         {"--publisher", &publisher},
                         {"--trust", &trustFile},
                         {"--key", &key}},
                        files) ||
        files.size() != 1) {
        fputs("usage: marvixshop-upgrade\n", stderr);
        fputs(kVerifyHelp, stderr);
        return kUsageError;
    }
    // Has to come before serviceIniPath(), or DIR would have no say in which service.ini is read.
    if (!appDir.empty())
        setExecutableFolder(appDir);
    PackageTrust trust = loadPackageTrust(serviceIniPath());
    // An option replaces its setting only when its value is not empty: `--publisher ""` leaves the
    // configured publisher in force instead of clearing it.
    if (!publisher.empty())
        trust.publisher = publisher;
    if (!trustFile.empty())
        trust.trustFile = trustFile;
    // Replaces the whole list, so the keys pinned in service.ini no longer count once --key is
    // given.
    if (!key.empty())
        trust.publisherKeys = {key};

    std::string content;
    // `content` receives the installer inside the package, which installerKind() needs further
    // down. The verdict's details are printed before its outcome is tested, so a refused package
    // still shows what is known about its signer.
    const PackageVerdict verdict = checkPackageFile(files[0], trust, &content);
    printf("signer: %s\n", verdict.signer.empty() ? "(unknown)" : verdict.signer.c_str());
    // The signer decides between name and "(unknown)": when a signer is known but its publisher is
    // empty, nothing follows the colon.
    printf("publisher: %s\n", verdict.signer.empty() ? "(unknown)" : verdict.publisher.c_str());
    printf("expected publisher: %s\n",
           trust.publisher ? trust.publisher->c_str() : "(none configured)");
    printf("trusted roots: %s\n",
           trust.trustFile.empty() ? "(none configured)" : trust.trustFile.c_str());
    printf("publisher key: %s\n",
           verdict.keySha256.empty() ? "(unknown)" : verdict.keySha256.c_str());
    if (verdict.signingTime) {
        const time_t when = static_cast<time_t>(*verdict.signingTime);
        char text[32] = "";
        std::tm parts{};
        // gmtime_r() gives null for a time whose year it cannot represent; `text` then stays the
        // empty string it was set to.
        if (gmtime_r(&when, &parts))
            strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
        printf("signing time: %s\n", text);
    }
    if (!verdict.runs()) {
        printf("verdict: %s\n", describeVerdict(verdict).c_str());
        return 1;
    }
    const InstallerKind kind = installerKind(content);
    printf("installer: %s, %zu bytes\n", kindName(kind), content.size());
    // A good signature alone does not give exit status 0: the client would not start content of an
    // unknown kind, so the result here is a refusal as well.
    if (kind == InstallerKind::Unknown) {
        printf("verdict: refused: the content is no Debian package, ELF executable or script\n");
        return 1;
    }
    printf("verdict: valid\n");
    return 0;
}

int runSign(int argc, char** argv) {
    if (argc > 0 && isHelp(argv[0])) {
        fputs("usage: marvixshop-upgrade\n", stdout);
        fputs(kSignHelp, stdout);
        return 0;
    }
    SigningFiles signing;
    std::vector<std::string> files;
    // The table holds pointers into `signing`, so the parsed values land directly in its fields.
    // Only --chain may be left out; the test after the call insists on the other two.
    if (!parseArguments(argc, argv,
                        {{"--cert", &signing.certificate},
                         {"--key", &signing.key},
                         {"--chain", &signing.intermediates}},
                        files) ||
        files.size() != 2 || signing.certificate.empty() || signing.key.empty()) {
        fputs("usage: marvixshop-upgrade\n", stderr);
        fputs(kSignHelp, stderr);
        return kUsageError;
    }
    const std::optional<std::string> installer = readWhole(files[0]);
    if (!installer) {
        fprintf(stderr, "marvixshop-upgrade: cannot read %s\n", files[0].c_str());
        return 1;
    }
    // Tested before signing, because the signature over such a file could be valid and `verify`
    // would still refuse the package.
    if (installerKind(*installer) == InstallerKind::Unknown) {
        fprintf(stderr,
                "marvixshop-upgrade: %s is no ELF executable, \"#!\" script or Debian package; "
                "clients would not start it\n",
                files[0].c_str());
        return 1;
    }
    std::string error;
    const std::optional<std::string> package = signPackage(*installer, signing, error);
    if (!package) {
        fprintf(stderr, "marvixshop-upgrade: %s\n", error.c_str());
        return 1;
    }
    // Opened only when the signed package is complete in memory, so a failure to sign leaves an
    // existing OUT as it was.
    std::ofstream out(files[1], std::ios::binary | std::ios::trunc);
    out.write(package->data(), static_cast<std::streamsize>(package->size()));
    // Closing writes out what is still buffered, so a full disk may show only now; the test has to
    // come after it. The same test catches a file that could not be opened, since the stream stays
    // failed.
    out.close();
    if (!out) {
        fprintf(stderr, "marvixshop-upgrade: cannot write %s\n", files[1].c_str());
        return 1;
    }
    printf("%s: %zu bytes, installer %zu bytes\n", files[1].c_str(), package->size(),
           installer->size());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    using namespace marvix::tools;
    // verify and sign are listed without a help text because they answer --help themselves through
    // isHelp().
    return runSubcommand("marvixshop-upgrade", argc, argv,
                         {{"verify", runVerify},
                          {"sign", runSign},
                          {"install-service", runInstallService, kInstallServiceHelp},
                          {"install", runInstall, kInstallHelp},
                          {"signature-check", runSignatureCheck, kSignatureCheckHelp}},
                         usage);
}
