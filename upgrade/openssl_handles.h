// Owners for the OpenSSL objects the package check and the signing use, and
// OpenSSL's error queue as text. Internal to upgrade/.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace marvix::ossl {

template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};

inline void freeCertStack(STACK_OF(X509) * s) {
    sk_X509_pop_free(s, X509_free);
}
inline void freeInfoStack(STACK_OF(X509_INFO) * s) {
    sk_X509_INFO_pop_free(s, X509_INFO_free);
}

using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CertStack = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertStack>>;
using InfoStack = std::unique_ptr<STACK_OF(X509_INFO), Deleter<STACK_OF(X509_INFO), freeInfoStack>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// The reason of the oldest error in the thread's OpenSSL queue, which is
// emptied; empty when there is none.
inline std::string takeErrors() {
    std::string text;
    if (const unsigned long code = ERR_peek_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

} // namespace marvix::ossl
