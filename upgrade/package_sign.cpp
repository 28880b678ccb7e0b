/*
 * Reads the signer's PEM files, checks that key and certificate match, and builds the signed
 * package wholly in memory. The CMS structure is started without a signer, then given one with its
 * signing time, and only then finished over the content, since the signature covers that time.
 * Each failure returns nullopt with the reason in the caller's error text.
 */
#include "upgrade/package_sign.h"

#include "upgrade/openssl_handles.h"

#include <openssl/pem.h>

#include <cstdint>

namespace marvix {

using namespace ossl;

namespace {

Bio openFile(const std::string& path, std::string& error) {
    Bio bio(BIO_new_file(path.c_str(), "rb"));
    if (!bio)
        error = "cannot read " + path;
    return bio;
}

} // namespace

std::optional<std::string> signPackage(std::string_view content, const SigningFiles& files,
                                       std::string& error) {
    // Errors left in this thread's OpenSSL queue by earlier calls would otherwise turn up in the
    // messages below.
    ERR_clear_error();
    // An empty installer would be refused by every client.
    if (content.empty()) {
        error = "the installer is empty";
        return std::nullopt;
    }
    Bio certFile = openFile(files.certificate, error);
    if (!certFile)
        return std::nullopt;
    Cert cert(PEM_read_bio_X509(certFile.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        error = "no certificate in " + files.certificate + ": " + takeErrors();
        return std::nullopt;
    }
    Bio keyFile = openFile(files.key, error);
    if (!keyFile)
        return std::nullopt;
    Key key(PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
    if (!key) {
        error = "no private key in " + files.key + ": " + takeErrors();
        return std::nullopt;
    }
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        takeErrors();
        error = "the key does not belong to the certificate";
        return std::nullopt;
    }
    CertStack chain(sk_X509_new_null());
    if (!files.intermediates.empty()) {
        Bio chainFile = openFile(files.intermediates, error);
        if (!chainFile)
            return std::nullopt;
        while (X509* extra = PEM_read_bio_X509(chainFile.get(), nullptr, nullptr, nullptr))
            sk_X509_push(chain.get(), extra);
        ERR_clear_error(); // the end of the file
        if (sk_X509_num(chain.get()) == 0) {
            error = "no certificate in " + files.intermediates;
            return std::nullopt;
        }
    }

    // The memory BIO takes its length as an int, and a negative one means "measure with strlen",
    // so 2147483647 bytes is the most that passes.
    if (content.size() > static_cast<size_t>(INT32_MAX)) {
        error = "the installer is too large";
        return std::nullopt;
    }
    // Reads the caller's bytes in place without copying them, so they must stay valid until
    // CMS_final.
    Bio in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // CMS_PARTIAL leaves the structure open for the signer and its attribute; CMS_BINARY keeps
    // line endings from being translated, which would corrupt an installer. Without CMS_DETACHED
    // the content is embedded.
    const unsigned flags = CMS_BINARY | CMS_PARTIAL;
    Cms cms(CMS_sign(nullptr, nullptr, chain.get(), nullptr, flags));
    CMS_SignerInfo* signer =
        cms ? CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(), flags) : nullptr;
    // The time of signing, a signed attribute: clients refuse a package not
    // signed later than the last one they ran.
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    const bool timed =
        signer && now &&
        CMS_signed_add1_attr_by_NID(signer, NID_pkcs9_signingTime, now->type, now, -1) == 1;
    ASN1_TIME_free(now);
    if (!timed || CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY) != 1) {
        error = "signing failed: " + takeErrors();
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer itself, hence OPENSSL_free once
    // the bytes are copied.
    const int size = i2d_CMS_ContentInfo(cms.get(), &der);
    if (size <= 0) {
        error = "encoding failed: " + takeErrors();
        return std::nullopt;
    }
    std::string package(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
    OPENSSL_free(der);
    return package;
}

} // namespace marvix
