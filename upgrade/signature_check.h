// The signature check of a package handed to the installation service, in a
// process of its own.
//
// The service runs as root, and what it is handed comes from any local user:
// reading the package's CMS structure and certificates is where a fault of
// the parser would be met. So the service never reads the package itself. It
// gives the descriptor it was handed to a child that runs as an unprivileged
// user without capabilities (when the service is root), which reads the
// package, checks it (package_check.h) and answers either "verified, these
// bytes" (the content inside the signature) or "refused, why". Only verified
// content reaches the service, written to a file of its own.
//
// The child is this program again (`marvixshop-upgrade signature-check`):
//   descriptor 0  the package, read from its start, at most --max-bytes
//   descriptor 1  the answer
//   descriptor 3  the trust file, opened by the service (absent: none)
//   arguments     [--publisher NAME] [--key SHA256]... [--trust-name PATH]
//                 --max-bytes N
// The answer: the lines "fault N" (PackageFault as a number), "signer TEXT",
// "publisher TEXT", "key HEX", "detail TEXT" and, when known, "signed
// SECONDS"; then either "refused" or "content LENGTH" followed by exactly
// LENGTH bytes and the end of the stream. Anything else, a child that ends
// otherwise than with status 0, or one that takes longer than its limit, is
// a refusal (CheckNotFinished).
//
// Both calls block; any thread. Neither throws.
#pragma once

#include "upgrade/package_check.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace marvix {

// The user the check runs as: "nobody" on a Debian system.
struct UnprivilegedUser {
    uid_t uid = 65534;
    gid_t gid = 65534;
};

// The user named `name` in the user database; nullopt when there is none.
std::optional<UnprivilegedUser> lookUpUser(const std::string& name);

struct SignatureCheckCommand {
    // The child's program and its first arguments, e.g.
    // {"/proc/self/exe", "signature-check"}.
    std::vector<std::string> argv;
    // Set: the child becomes this user (supplementary groups dropped, no
    // capabilities left, no way to regain them). Needs root; when the change
    // fails, the child never runs the check. Unset: the caller's user.
    std::optional<UnprivilegedUser> user;
    // The child is killed and the package refused after this long.
    std::chrono::milliseconds limit{300000};
};

// What the separate check said of the package on `packageFd`.
struct SeparateCheck {
    PackageVerdict verdict; // runs(): verified, and the content is in the file
    int64_t contentBytes = 0;
    pid_t process = -1; // the child's process id, for the log
};

// Runs the check of the package on `packageFd` against `trust` (its trust
// file is opened here and handed to the child) in a child started from
// `command`, at most `maxBytes` read. When the child verified the package,
// its content is written to `contentPath` (created with mode 0600, replacing
// nothing: the path must not exist); otherwise nothing is left there.
SeparateCheck checkInSeparateProcess(int packageFd, const PackageTrust& trust, int64_t maxBytes,
                                     const SignatureCheckCommand& command,
                                     const std::string& contentPath);

// The child's side: reads the trust file's text from `trustFd` (-1: none)
// and at most `maxBytes` of the package from `packageFd`, checks it against
// `trust` and writes the answer to `answerFd`. 0 when the answer was written
// whole, 1 otherwise.
int answerSignatureCheck(int packageFd, int trustFd, int answerFd, PackageTrust trust,
                         int64_t maxBytes);

} // namespace marvix
