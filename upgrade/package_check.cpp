/*
 * Judges whether a signed package comes from the configured publisher, and gives out its content
 * only after every test has passed. The public entry points lead to one function, check, which
 * tests the size, the CMS structure, the settings, the signature, the certificate chain and then
 * the signer's purpose, name, key and signing time, in that order. The first failing test ends it
 * with a fault and a detail for the log. Signer details are read before the signature is verified,
 * so in a refusal they may be no more than what the package claims. loadPackageTrust collects the
 * settings that check compares against.
 */
#include "upgrade/package_check.h"

#include "common/paths.h"
#include "common/service_settings.h"
#include "common/settings.h"
#include "upgrade/openssl_handles.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>

namespace marvix {

using namespace ossl;

namespace {

// The verdict is taken by value and returned, so the signer, publisher and key that check has
// filled in so far go out with the refusal.
PackageVerdict refuse(PackageVerdict verdict, PackageFault fault, std::string detail = {}) {
    verdict.fault = fault;
    verdict.detail = std::move(detail);
    return verdict;
}

// The subject in RFC 2253 form. Taking out ASN1_STRFLGS_ESC_MSB leaves letters beyond ASCII as
// UTF-8 instead of backslash escapes, while control characters stay escaped, so the text remains
// one line. It is for display; the comparison uses what namedPublisher gives.
std::string oneLine(X509_NAME* name) {
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    // The data belongs to the BIO and goes with it on return, hence the copy.
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// The single entry `nid` of `name` as UTF-8. False when there is none, when
// there are several (which one would count?), or when it does not convert.
bool singleEntry(X509_NAME* name, int nid, std::string& value, int& count) {
    // The count is meaningful on failure too: namedPublisher uses it to tell an absent entry (0)
    // from an unreadable one (1) and from several (2 or more).
    count = 0;
    int found = -1;
    // Each search begins after the index given to it, so -1 starts at the first entry and the last
    // hit finds the next one.
    for (int at = X509_NAME_get_index_by_NID(name, nid, -1); at >= 0;
         at = X509_NAME_get_index_by_NID(name, nid, at)) {
        ++count;
        found = at;
    }
    if (count != 1)
        return false;
    unsigned char* utf8 = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, found)));
    if (length < 0)
        return false;
    // Assigned by length, so that a NUL inside is kept and found by the test below; as a C string,
    // the value would silently end there.
    value.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    // A name with a NUL inside could be read differently elsewhere.
    return value.find('\0') == std::string::npos;
}

// The publisher a certificate names: its organisation, or its common name
// when it has no organisation. False (with the reason) when that is unclear.
bool namedPublisher(X509* cert, std::string& publisher, std::string& problem) {
    X509_NAME* subject = X509_get_subject_name(cert);
    int count = 0;
    if (singleEntry(subject, NID_organizationName, publisher, count))
        return true;
    // An unclear organisation is refused rather than passed over: falling back here would let the
    // common name stand in for an organisation the certificate does state. Only a count of 0
    // reaches the common name.
    if (count > 1) {
        problem = "several organisations in the subject";
        return false;
    }
    if (count == 1) {
        problem = "the organisation does not read as text";
        return false;
    }
    if (singleEntry(subject, NID_commonName, publisher, count))
        return true;
    problem = count > 1 ? "several common names and no organisation in the subject"
                        : "no organisation or common name in the subject";
    return false;
}

// Only the signer's own certificate is put to this test. An extension that is present must list
// code signing or any usage; one listing just server authentication, for example, gives false.
bool allowsCodeSigning(X509* cert) {
    if (!(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE))
        return true; // no extended key usage: no limit
    // anyExtendedKeyUsage means no limit as well (RFC 5280, 4.2.1.12).
    return (X509_get_extended_key_usage(cert) & (XKU_CODE_SIGN | XKU_ANYEKU)) != 0;
}

// The certificates (and revocation lists) of the PEM text `pem` added to
// `store`, as X509_STORE_load_file adds those of a file. False when the text
// holds something that does not read as PEM.
bool addPemText(X509_STORE* store, const std::string& pem) {
    // BIO_new_mem_buf takes the length as an int and treats a negative one as a request to measure
    // the text by its terminating NUL, so the size must fit first.
    if (pem.size() > INT_MAX)
        return false;
    // The BIO reads `pem` in place without copying it; the text has to stay unchanged until the
    // parsing is done.
    Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    InfoStack infos(in ? PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!infos)
        return false;
    bool ok = true;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        // The store takes a reference of its own, so the entry may be freed with `infos`. After
        // one failure the rest are no longer added, and the caller discards the store.
        if (info->x509)
            ok = ok && X509_STORE_add_cert(store, info->x509) == 1;
        if (info->crl)
            ok = ok && X509_STORE_add_crl(store, info->crl) == 1;
    }
    return ok;
}

// The trusted roots: the text `trustPem` when given, else the file.
Store loadTrustStore(const std::string& trustFile, const std::string* trustPem,
                     std::string& problem) {
    Store store(X509_STORE_new());
    // The file's name is required even when its text is given: an empty name means that no trust
    // is configured, and the problem texts quote it.
    const bool loaded = store && !trustFile.empty() &&
                        (trustPem ? addPemText(store.get(), *trustPem)
                                  : X509_STORE_load_file(store.get(), trustFile.c_str()) == 1);
    if (!loaded) {
        problem = trustFile.empty() ? "no trust file configured" : "cannot load " + trustFile;
        // Empties the error queue, so that a later takeErrors does not report this failure as its
        // own.
        takeErrors();
        return nullptr;
    }
    // Revocation lists alone load without an error but give no root to build a chain to, so the
    // objects are searched for at least one certificate.
    bool anyCertificate = false;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        anyCertificate |= X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509;
    if (!anyCertificate) {
        problem = "no certificate in " + trustFile;
        return nullptr;
    }
    return store;
}

// The signer's public key as publisherKeySha256 names it: the SHA-256 of
// its SubjectPublicKeyInfo in DER.
std::string publicKeyDigest(X509* cert) {
    // A null pointer makes OpenSSL allocate the buffer, which is freed below. Serial number, dates
    // and issuer are not part of these bytes, so a renewed certificate with the same key keeps its
    // digest.
    unsigned char* der = nullptr;
    const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (size <= 0) {
        // The empty digest returned here equals no configured key, since check accepts only keys
        // of 64 digits.
        takeErrors();
        return {};
    }
    std::string digest = sha256Hex(std::string_view(reinterpret_cast<char*>(der), size));
    OPENSSL_free(der);
    return digest;
}

// Both letter cases pass; check lowers the configured key before comparing it, because sha256Hex
// writes lower case.
bool isSha256Hex(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string lowerCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The signed attribute signingTime: exactly one attribute with one value,
// UTCTime or GeneralizedTime. Nullopt when it is missing or unclear.
std::optional<int64_t> signingTimeOf(CMS_SignerInfo* signerInfo) {
    // The second search starts after the first hit; anything it finds is a second signingTime, and
    // then neither counts.
    const int at = CMS_signed_get_attr_by_NID(signerInfo, NID_pkcs9_signingTime, -1);
    if (at < 0 || CMS_signed_get_attr_by_NID(signerInfo, NID_pkcs9_signingTime, at) >= 0)
        return std::nullopt;
    X509_ATTRIBUTE* attribute = CMS_signed_get_attr(signerInfo, at);
    if (!attribute || X509_ATTRIBUTE_count(attribute) != 1)
        return std::nullopt;
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    // The type says which member of the ASN1_TYPE union is in use, so it must be tested before
    // asn1_string is read as a time.
    if (!value || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME))
        return std::nullopt;
    std::tm parts{};
    if (ASN1_TIME_to_tm(reinterpret_cast<const ASN1_TIME*>(value->value.asn1_string), &parts) !=
        1) {
        takeErrors();
        return std::nullopt;
    }
    // The parts are in UTC, and timegm reads them so: midnight one day after the epoch gives 86400
    // in every time zone, while mktime would shift it by the local one.
    return static_cast<int64_t>(timegm(&parts));
}

} // namespace

// Hashes whatever bytes it is given, here a public key in DER. Gives 64 lower-case digits, or an
// empty text when the digest cannot be made.
std::string sha256Hex(std::string_view der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        takeErrors();
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    // The high half of each byte comes first: 0xa7 gives kHex[10] and kHex[7], "a7".
    for (unsigned int i = 0; i < size; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

// Only reads the settings. Missing or unclear ones are not reported here but lead to a refusal in
// check, so a caller need not test the result.
PackageTrust loadPackageTrust(const std::string& serviceIni) {
    PackageTrust trust;
    trust.publisher = loadServiceSettings(serviceIni).upgradePublisher;
    trust.trustFile = readIniString(serviceIni, "Upgrade", "trustedCertificates", "");
    // A relative path is taken from the settings' own folder: for an
    // installed client that is /etc/marvixshop/, never the user's folder.
    if (!trust.trustFile.empty() && trust.trustFile[0] != '/') {
        // The slash is kept by the + 1: "/etc/x/service.ini" with "roots.pem" gives
        // "/etc/x/roots.pem". Settings named without a folder leave the path as it is, relative to
        // the working directory.
        const size_t slash = serviceIni.rfind('/');
        trust.trustFile =
            (slash == std::string::npos ? std::string() : serviceIni.substr(0, slash + 1)) +
            trust.trustFile;
    }
    // Keys are separated by white space, so an old and a new one can be listed side by side. An
    // empty setting gives an empty list, which switches the key test in check off.
    std::istringstream keys(readIniString(serviceIni, "Upgrade", "publisherKeySha256", ""));
    for (std::string key; keys >> key;)
        trust.publisherKeys.push_back(key);
    return trust;
}

// A setting that is not a positive whole number counts as not set, and the default applies.
int64_t loadMaxDownloadBytes(const std::string& serviceIni) {
    const std::string text = readIniString(serviceIni, "Upgrade", "maxPackageBytes", "");
    int64_t value = 0;
    size_t used = 0;
    // stoll throws on an empty text, on one that is no number and on one too large for the type;
    // all of these end in the default.
    try {
        value = std::stoll(text, &used);
    } catch (...) {
        return kDefaultMaxDownloadBytes;
    }
    // stoll stops at the first character it cannot use: "12abc" gives 12 with used = 2 of 5, and
    // is turned down instead of being taken for 12 bytes.
    if (used != text.size() || value <= 0)
        return kDefaultMaxDownloadBytes;
    // Anything larger would only admit a download that check refuses for its size.
    return std::min<int64_t>(value, static_cast<int64_t>(kMaxPackageBytes));
}

// The switch has no default, so that compilers can warn when a new fault has no text; the line
// after it serves values outside the enumeration.
const char* faultName(PackageFault fault) {
    switch (fault) {
    case PackageFault::None:
        return "valid";
    case PackageFault::NoPublisher:
        return "no publisher configured";
    case PackageFault::NoTrustSetting:
        return "no trusted certificates configured";
    case PackageFault::NoTrustFile:
        return "no trust file";
    case PackageFault::BadKeySetting:
        return "publisher key setting unclear";
    case PackageFault::Unreadable:
        return "unreadable file";
    case PackageFault::TooLarge:
        return "file too large";
    case PackageFault::Malformed:
        return "broken or truncated file";
    case PackageFault::NotSignedData:
        return "not signed data";
    case PackageFault::NotData:
        return "signed content not of type data";
    case PackageFault::Detached:
        return "detached signature";
    case PackageFault::EmptyContent:
        return "empty content";
    case PackageFault::SignerCount:
        return "not exactly one signer";
    case PackageFault::NoSignerCertificate:
        return "signer certificate missing";
    case PackageFault::BadSignature:
        return "bad signature";
    case PackageFault::Expired:
        return "expired certificate";
    case PackageFault::NotYetValid:
        return "certificate not yet valid";
    case PackageFault::Untrusted:
        return "untrusted certificate";
    case PackageFault::NotForCodeSigning:
        return "certificate not for code signing";
    case PackageFault::OtherPublisher:
        return "other publisher";
    case PackageFault::OtherKey:
        return "other publisher key";
    case PackageFault::NoSigningTime:
        return "no signing time";
    case PackageFault::AlreadyRun:
        return "package already run";
    case PackageFault::OlderThanLastRun:
        return "signed before the last package run";
    case PackageFault::NoUpgradeRecord:
        return "record of the last package run unusable";
    case PackageFault::UnreadableDebian:
        return "Debian package fields unreadable";
    case PackageFault::OtherPackage:
        return "Debian package of another name";
    case PackageFault::NotNewerVersion:
        return "version not newer than the installed one";
    case PackageFault::Cancelled:
        return "cancelled";
    case PackageFault::CheckNotFinished:
        return "signature check not finished";
    }
    return "unknown fault";
}

// A refusal with a detail reads, for two signers, "refused: not exactly one signer (2)"; without
// one, the brackets are left out.
std::string describeVerdict(const PackageVerdict& verdict) {
    if (verdict.runs())
        return "valid";
    std::string text = std::string("refused: ") + faultName(verdict.fault);
    if (!verdict.detail.empty())
        text += " (" + verdict.detail + ")";
    return text;
}

namespace {

PackageVerdict check(std::string_view der, const PackageTrust& trust, const std::string* trustPem,
                     std::string* content) {
    // An error left in this thread's queue by earlier work would otherwise be given as the reason
    // of this refusal.
    ERR_clear_error();
    PackageVerdict verdict;
    if (der.size() > kMaxPackageBytes)
        return refuse(verdict, PackageFault::TooLarge, std::to_string(der.size()) + " bytes");

    // Exactly one DER structure: a truncated file fails to parse, and bytes
    // after the structure would be a second, unsigned part.
    const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
    // d2i moves `next` past what it parsed while `begin` stays: a structure of 990 bytes in a
    // package of 1000 leaves `next` at begin + 990, which is refused below.
    const unsigned char* next = begin;
    Cms cms(d2i_CMS_ContentInfo(nullptr, &next, static_cast<long>(der.size())));
    if (!cms)
        return refuse(verdict, PackageFault::Malformed, takeErrors());
    if (next != begin + der.size())
        return refuse(verdict, PackageFault::Malformed, "bytes after the signed data");
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return refuse(verdict, PackageFault::NotSignedData);
    // The signature covers the content-type attribute, not the type field
    // beside the content, and OpenSSL's verification does not compare the
    // two: a package whose type field was changed still verifies, but it is
    // no longer the structure that was signed.
    const ASN1_OBJECT* contentType = CMS_get0_eContentType(cms.get());
    if (!contentType || OBJ_obj2nid(contentType) != NID_pkcs7_data) {
        // Written as dotted numbers, so a type unknown to OpenSSL can be named too; stays empty
        // when there is no type at all.
        char oid[128] = "";
        if (contentType)
            OBJ_obj2txt(oid, sizeof oid, contentType, 1);
        return refuse(verdict, PackageFault::NotData, oid);
    }
    // Null at the inner level means the signature came without its content.
    ASN1_OCTET_STRING** embedded = CMS_get0_content(cms.get());
    if (!embedded || !*embedded)
        return refuse(verdict, PackageFault::Detached);
    if (ASN1_STRING_length(*embedded) <= 0)
        return refuse(verdict, PackageFault::EmptyContent);

    STACK_OF(CMS_SignerInfo)* signerInfos = CMS_get0_SignerInfos(cms.get());
    // The count is -1 when there is no list, which the refusal reports as 0.
    const int signers = sk_CMS_SignerInfo_num(signerInfos);
    if (signers != 1)
        return refuse(verdict, PackageFault::SignerCount, std::to_string(std::max(signers, 0)));
    // `certs` owns the references and `signer` only points into it, so `certs` must live until the
    // last use of `signer`.
    CertStack certs(CMS_get1_certs(cms.get()));
    X509* signer = nullptr;
    CMS_SignerInfo* signerInfo = sk_CMS_SignerInfo_value(signerInfos, 0);
    for (int i = 0; certs && i < sk_X509_num(certs.get()) && !signer; ++i) {
        // Compares the identifier the signer info carries with the certificate; this selects a
        // certificate and proves nothing about the signature yet.
        if (CMS_SignerInfo_cert_cmp(signerInfo, sk_X509_value(certs.get(), i)) == 0)
            signer = sk_X509_value(certs.get(), i);
    }
    if (!signer)
        return refuse(verdict, PackageFault::NoSignerCertificate);
    verdict.signer = oneLine(X509_get_subject_name(signer));
    verdict.keySha256 = publicKeyDigest(signer);
    std::string nameProblem;
    // The result is kept and judged only after the chain, so that an untrusted certificate is
    // reported as untrusted and not as another publisher.
    const bool named = namedPublisher(signer, verdict.publisher, nameProblem);

    // The settings: without them nothing is trusted, whatever the package.
    if (!trust.publisher || trust.publisher->empty())
        return refuse(verdict, PackageFault::NoPublisher);
    if (trust.trustFile.empty())
        return refuse(verdict, PackageFault::NoTrustSetting,
                      "[Upgrade] trustedCertificates is not set");
    // One mistyped key refuses every package, even if another key would match, so the mistake
    // shows at once.
    for (const std::string& key : trust.publisherKeys)
        if (!isSha256Hex(key))
            return refuse(verdict, PackageFault::BadKeySetting,
                          "[Upgrade] publisherKeySha256: \"" + key + "\"");
    std::string trustProblem;
    Store store = loadTrustStore(trust.trustFile, trustPem, trustProblem);
    if (!store)
        return refuse(verdict, PackageFault::NoTrustFile, trustProblem);

    // The signature over the content. The chain is checked below, by us,
    // since OpenSSL's own check would ask for e-mail protection.
    if (CMS_verify(cms.get(), nullptr, store.get(), nullptr, nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
        return refuse(verdict, PackageFault::BadSignature, takeErrors());

    // The package's own certificates serve only as links of the chain; the roots must come from
    // the store. The context borrows all three and is declared last, so it is destroyed first.
    StoreContext context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), signer, certs.get()) != 1)
        return refuse(verdict, PackageFault::Untrusted, takeErrors());
    // No time is set, so the chain is judged at the present moment and not at the signing time: a
    // package signed while its certificate was valid is refused once that has expired.
    if (X509_verify_cert(context.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(context.get());
        takeErrors();
        const PackageFault fault = error == X509_V_ERR_CERT_HAS_EXPIRED ? PackageFault::Expired
                                   : error == X509_V_ERR_CERT_NOT_YET_VALID
                                       ? PackageFault::NotYetValid
                                       : PackageFault::Untrusted;
        return refuse(verdict, fault, X509_verify_cert_error_string(error));
    }
    if (!allowsCodeSigning(signer))
        return refuse(verdict, PackageFault::NotForCodeSigning);
    if (!named)
        return refuse(verdict, PackageFault::OtherPublisher, nameProblem);
    // An exact comparison of bytes: a difference in case or spacing makes another publisher.
    if (verdict.publisher != *trust.publisher)
        return refuse(verdict, PackageFault::OtherPublisher,
                      "\"" + verdict.publisher + "\", expected \"" + *trust.publisher + "\"");
    // One match is enough. With no keys configured, chain and name decide alone.
    if (!trust.publisherKeys.empty() &&
        std::none_of(trust.publisherKeys.begin(), trust.publisherKeys.end(),
                     [&](const std::string& key) { return lowerCase(key) == verdict.keySha256; }))
        return refuse(verdict, PackageFault::OtherKey, "key " + verdict.keySha256);
    // Signed attributes are covered by the signature verified above.
    verdict.signingTime = signingTimeOf(signerInfo);
    if (!verdict.signingTime)
        return refuse(verdict, PackageFault::NoSigningTime);

    verdict.fault = PackageFault::None;
    verdict.detail.clear();
    // Reached only by an accepted package: on a refusal the caller's string stays untouched. The
    // bytes are copied because they belong to `cms`, which is freed on return.
    if (content)
        content->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*embedded)),
                        static_cast<size_t>(ASN1_STRING_length(*embedded)));
    return verdict;
}

} // namespace

PackageVerdict checkPackage(std::string_view der, const PackageTrust& trust, std::string* content) {
    return check(der, trust, nullptr, content);
}

// The text replaces reading the trust file, yet trust.trustFile must still be set, or check
// refuses.
PackageVerdict checkPackageWithTrustText(std::string_view der, const PackageTrust& trust,
                                         const std::string& trustPem, std::string* content) {
    return check(der, trust, &trustPem, content);
}

// Reads the whole file into memory before checking it. `cancel` may be null; it is looked at after
// each piece read, and no longer once the check itself has begun.
PackageVerdict checkPackageFile(const std::string& path, const PackageTrust& trust,
                                std::string* content, const std::atomic<bool>* cancel) {
    PackageVerdict verdict;
    // The "e" closes the descriptor in any program the process starts meanwhile.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"),
                                                         &std::fclose);
    if (!file)
        return refuse(verdict, PackageFault::Unreadable, path);
    std::string bytes;
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        if (cancel && cancel->load())
            return refuse(verdict, PackageFault::Cancelled);
        // Tested before appending, so a file that is too large, or still growing, never fills
        // memory beyond the bound.
        if (bytes.size() + n > kMaxPackageBytes)
            return refuse(verdict, PackageFault::TooLarge, path);
        bytes.append(buffer, n);
    }
    // fread gives 0 at the end and on an error alike. Without this test a file read only in part
    // would go on to the check and be called truncated.
    if (std::ferror(file.get()))
        return refuse(verdict, PackageFault::Unreadable, path);
    return checkPackage(bytes, trust, content);
}

} // namespace marvix
