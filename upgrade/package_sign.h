// Making an upgrade package: the installer embedded in a CMS SignedData,
// signed with SHA-256, in DER; the same structure as
//   openssl cms -sign -nodetach -binary -outform DER -md sha256
// The signer's certificate (and any intermediate certificates given) travel
// in the package, so a client needs only the root in its trust file.
//
// Thread-safe. Never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marvix {

struct SigningFiles {
    std::string certificate;   // PEM: the signer's certificate
    std::string key;           // PEM: its private key (a passphrase is asked for on the terminal)
    std::string intermediates; // PEM, optional: certificates between it and the root
};

// The package bytes; nullopt with `error` set when a file cannot be read, the
// key does not belong to the certificate, or the content is empty.
std::optional<std::string> signPackage(std::string_view content, const SigningFiles& files,
                                       std::string& error);

} // namespace marvix
