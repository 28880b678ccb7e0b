/*
 * Checks the HTML page shown for a refused certificate, and the mapping that turns TLS flags into
 * status bits and one error number. Certificates come from a PEM fixture or are made in memory,
 * are turned into DER, and go to the page builder as a chain, leaf first. The expected text is
 * assembled here with GLib's base64 and OpenSSL's DER and PEM writers, so it doesn't pass through
 * the functions under test. Flag mapping, status names and base64 also have tables of their own.
 */
#include "browser/certificate_page.h"

#include "browser/load_errors.h"
#include "tests/support/temp_dir.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace marvix {
namespace {

using namespace std::string_literals;

// Opens the value cell of the DER and PEM rows; its style attribute is why rowOf can't build those
// rows.
constexpr char kCell[] = "<td style=\"max-width:800px;overflow:scroll;\">";

// Uses GLib because base64Encode is itself under test. The explicit size lets zero bytes inside
// DER through.
std::string gBase64(const std::string& bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string result(text);
    g_free(text);
    return result;
}

std::string gUnbase64(const std::string& text) {
    gsize length = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &length);
    std::string result(reinterpret_cast<char*>(bytes), length);
    g_free(bytes);
    return result;
}

// The DER inside a PEM file: the base64 lines between the markers.
std::string derFromPem(const std::string& pem) {
    // The newline belongs to the marker, so start lands on the first base64 character. The last
    // line's newline stays in the slice and is dropped by the loop.
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const size_t start = pem.find(begin) + begin.size();
    const size_t end = pem.find("-----END CERTIFICATE-----");
    std::string body;
    for (char c : pem.substr(start, end - start)) {
        if (c != '\n')
            body += c;
    }
    return gUnbase64(body);
}

// A real self-signed certificate, made with
//   openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
//     -days 3650 -subj "/O=Marvix Test/CN=localhost"
//     -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
// and shown for https://127.0.0.1 the way WebKit reports it there: unknown
// CA and bad identity (flags 0x3).
TEST(CertificatePage, SelfSignedCertificateByteForByte) {
    // The page gets only the DER, yet the expected PEM cell holds the fixture's text as read. The
    // page must therefore rebuild the PEM exactly, line breaks and final newline included.
    const std::string pem = test::readFile(BROWSER_FIXTURES "self-signed.pem");
    const std::string der = derFromPem(pem);
    ASSERT_FALSE(der.empty());

    // The Status row lists both problems, but only one error can be named: unknown CA outranks bad
    // identity, hence -202.
    const unsigned flags = kTlsUnknownCa | kTlsBadIdentity;
    const int error = certErrorFromTlsFlags(flags);
    const std::string html = certificateErrorHtml("https://127.0.0.1:8443/shop", error,
                                                  certStatusFromTlsFlags(flags), {der});

    // Serial and dates as `openssl x509 -serial -dates` prints them.
    const std::string serial = test::unhex("2117447D7673A1536971F363AE1AF182B18798A4");
    const std::string expected =
        "<html><head><title>Page failed to load</title></head><body bgcolor=\"white\">"
        "<h3>Page failed to load.</h3>URL: <a href=\"https://127.0.0.1:8443/shop\">"
        "https://127.0.0.1:8443/shop</a><br/>Error: ERR_CERT_AUTHORITY_INVALID (-202)<br/>"
        "<h3>X.509 Certificate Information:</h3>"
        "<table border=1><tr><th>Field</th><th>Value</th></tr>"
        "<tr><td>Subject</td><td>localhost</td></tr>"
        "<tr><td>Issuer</td><td>localhost</td></tr>"
        "<tr><td>Serial #*</td><td>" +
        gBase64(serial) +
        "</td></tr>"
        "<tr><td>Status</td><td>CERT_STATUS_COMMON_NAME_INVALID<br/>"
        "CERT_STATUS_AUTHORITY_INVALID<br/></td></tr>"
        "<tr><td>Valid Start</td><td>December 15, 2026 07:37:55</td></tr>"
        "<tr><td>Valid Expiry</td><td>December 12, 2036 07:37:55</td></tr>"
        "<tr><td>DER Encoded*</td>" +
        kCell + gBase64(der) +
        "</td></tr>"
        "<tr><td>PEM Encoded*</td>" +
        kCell + gBase64(pem) +
        "</td></tr>"
        "</table> * Displayed value is base64 encoded.</body></html>";
    EXPECT_EQ(html, expected);

    const std::string url = certificateErrorPageUrl("https://127.0.0.1:8443/shop", error,
                                                    certStatusFromTlsFlags(flags), {der});
    // An ASSERT, because substr below would throw on a URL shorter than the prefix.
    const std::string prefix = "data:text/html;base64,";
    ASSERT_EQ(url.compare(0, prefix.size(), prefix), 0);
    EXPECT_EQ(gUnbase64(url.substr(prefix.size())), expected);
}

// Certificates made in the test: a root and a leaf it signs.
struct Key {
    // The initializer runs for each object, so two Keys hold different key pairs.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
};
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Builds and signs a certificate. With issuer and issuerKey null it is self-signed: its own
// subject becomes the issuer and its own key signs. Failures are reported with EXPECT, since
// ASSERT can't be used in a function that returns a value.
Cert makeCertificate(const std::vector<std::pair<const char*, std::string>>& subject,
                     const std::string& serial, const char* notBefore, const char* notAfter,
                     EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
    Cert cert(X509_new(), X509_free);
    // Versions count from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    // The serial is read as an unsigned big-endian number: the bytes 80 01 become 32769, not a
    // negative value.
    BIGNUM* number = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()),
                               static_cast<int>(serial.size()), nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // Points at the name inside the certificate, so the entries added below change the subject
    // directly and there is nothing to free.
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& [field, value] : subject) {
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0);
    }
    // Must follow the loop: the name is copied, so a self-signed certificate would lack any entry
    // added later in its issuer.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    EXPECT_EQ(ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), notBefore), 1);
    EXPECT_EQ(ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), notAfter), 1);
    X509_set_pubkey(cert.get(), key);
    // Comes last because the signature covers the fields set above; changing one afterwards would
    // make it invalid.
    EXPECT_GT(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()), 0);
    return cert;
}

std::string derOf(X509* cert) {
    // Has to start as null: that makes i2d_X509 allocate the buffer, which is then ours to free.
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(cert, &bytes);
    std::string der(reinterpret_cast<char*>(bytes), static_cast<size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

std::string pemOf(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    // The data pointer refers to the BIO's own memory, so the text is copied out before the BIO is
    // freed on return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// Inserts the value as it stands; callers pass it already escaped.
std::string rowOf(const std::string& field, const std::string& value) {
    return "<tr><td>" + field + "</td><td>" + value + "</td></tr>";
}

TEST(CertificatePage, ChainRowsNamesAndDates) {
    Key rootKey, leafKey;
    // The root has only an organisation; its display name falls back to it.
    Cert root = makeCertificate({{"O", "Marvix Test Root & Co"}}, "\x01", "20200101000000Z",
                                "20400101000000Z", rootKey.key.get(), nullptr, nullptr);
    // A name from outside with markup and non-ASCII letters; a serial whose
    // top bit is set keeps DER's leading zero.
    Cert leaf = makeCertificate(
        {{"O", "Ignored when a CN exists"}, {"CN", "<script>x</script> \"商店\" 'a'"}}, "\x80\x01",
        "20240105070809Z", "20250930235900Z", leafKey.key.get(), root.get(), rootKey.key.get());

    // The named rows describe only chain[0]. The root adds just its DER and PEM rows, besides
    // appearing as the leaf's issuer.
    const std::vector<std::string> chain = {derOf(leaf.get()), derOf(root.get())};
    const std::string html =
        certificateErrorHtml("https://shop.example/a?b=1&c=\"<x>\"", kNetCertDateInvalid,
                             certStatusFromTlsFlags(kTlsExpired), chain);

    EXPECT_NE(html.find("URL: <a href=\"https://shop.example/a?b=1&amp;c=&quot;&lt;x&gt;&quot;\">"
                        "https://shop.example/a?b=1&amp;c=&quot;&lt;x&gt;&quot;</a>"
                        "<br/>Error: ERR_CERT_DATE_INVALID (-201)<br/>"),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("<script>"), std::string::npos);

    // Non-ASCII letters come out as decimal references: 商 is U+5546, which is 21830. The s suffix
    // on the serial keeps its leading zero byte, where a plain literal would end at it. Days lose
    // a leading zero and hours keep it, so 20240105070809Z reads January 5, 2024 07:08:09.
    const std::string rows =
        rowOf("Subject",
              "&lt;script&gt;x&lt;/script&gt; &quot;&#21830;&#24215;&quot; &#39;a&#39;") +
        rowOf("Issuer", "Marvix Test Root &amp; Co") +
        rowOf("Serial #*", gBase64("\x00\x80\x01"s)) +
        rowOf("Status", "CERT_STATUS_DATE_INVALID<br/>") +
        rowOf("Valid Start", "January 5, 2024 07:08:09") +
        rowOf("Valid Expiry", "September 30, 2025 23:59:00") + "<tr><td>DER Encoded*</td>" + kCell +
        gBase64(chain[0]) + "</td></tr><tr><td>PEM Encoded*</td>" + kCell +
        gBase64(pemOf(leaf.get())) + "</td></tr><tr><td>DER Encoded*</td>" + kCell +
        gBase64(chain[1]) + "</td></tr><tr><td>PEM Encoded*</td>" + kCell +
        gBase64(pemOf(root.get())) + "</td></tr></table> * Displayed value is base64 encoded.";
    // Matching from the table header to the closing body tag proves that no other row slips in
    // between.
    EXPECT_NE(html.find("<tr><th>Field</th><th>Value</th></tr>" + rows + "</body></html>"),
              std::string::npos)
        << html;
}

// When the DER can't be parsed, its fields fall back to a blank or Unspecified, while the raw
// bytes and the error still appear. Status is blank for another reason: the value passed in is 0.
TEST(CertificatePage, UnreadableCertificateStillShowsItsBytes) {
    const std::string junk = "not a certificate";
    const std::string html = certificateErrorHtml("https://x.example/", kNetCertInvalid, 0, {junk});
    EXPECT_NE(html.find(rowOf("Subject", "&nbsp;") + rowOf("Issuer", "&nbsp;") +
                        rowOf("Serial #*", "&nbsp;") + rowOf("Status", "&nbsp;") +
                        rowOf("Valid Start", "Unspecified") + rowOf("Valid Expiry", "Unspecified")),
              std::string::npos)
        << html;
    EXPECT_NE(html.find(kCell + gBase64(junk) + "</td>"), std::string::npos);
    EXPECT_NE(html.find("Error: ERR_CERT_INVALID (-207)"), std::string::npos);

    // With an empty chain there is no DER row at all, and an error number without a name is still
    // shown.
    const std::string empty = certificateErrorHtml("https://x.example/", -999, 0, {});
    EXPECT_NE(empty.find("Error: UNKNOWN (-999)"), std::string::npos);
    EXPECT_EQ(empty.find("DER Encoded*"), std::string::npos);
}

// The combined rows fix the ranking of errors: revoked beats unknown CA, unknown CA beats bad
// identity, and bad identity beats expired. The status keeps them all. In the last row seven flags
// give six bits, because not activated and expired share the date bit.
TEST(CertificatePage, TlsFlagsGiveStatusBitsAndTheMostSeriousError) {
    struct FlagCase {
        unsigned flags;
        unsigned status;
        int error;
    };
    const FlagCase cases[] = {
        {0, 0, kNetCertInvalid},
        {kTlsUnknownCa, kCertStatusAuthorityInvalid, kNetCertAuthorityInvalid},
        {kTlsBadIdentity, kCertStatusCommonNameInvalid, kNetCertCommonNameInvalid},
        {kTlsNotActivated, kCertStatusDateInvalid, kNetCertDateInvalid},
        {kTlsExpired, kCertStatusDateInvalid, kNetCertDateInvalid},
        {kTlsRevoked, kCertStatusRevoked, kNetCertRevoked},
        {kTlsInsecure, kCertStatusWeakSignatureAlgorithm, kNetCertInvalid},
        {kTlsGenericError, kCertStatusInvalid, kNetCertInvalid},
        {kTlsUnknownCa | kTlsBadIdentity,
         kCertStatusAuthorityInvalid | kCertStatusCommonNameInvalid, kNetCertAuthorityInvalid},
        {kTlsExpired | kTlsBadIdentity, kCertStatusDateInvalid | kCertStatusCommonNameInvalid,
         kNetCertCommonNameInvalid},
        {kTlsExpired | kTlsRevoked | kTlsUnknownCa,
         kCertStatusDateInvalid | kCertStatusRevoked | kCertStatusAuthorityInvalid,
         kNetCertRevoked},
        {0x7f, 0x1c7, kNetCertInvalid},
    };
    for (const FlagCase& c : cases) {
        EXPECT_EQ(certStatusFromTlsFlags(c.flags), c.status) << c.flags;
        EXPECT_EQ(certErrorFromTlsFlags(c.flags), c.error) << c.flags;
    }
    EXPECT_EQ(kTlsUnknownCa | kTlsBadIdentity | kTlsNotActivated | kTlsExpired | kTlsRevoked |
                  kTlsInsecure | kTlsGenericError,
              0x7fu); // G_TLS_CERTIFICATE_VALIDATE_ALL
}

TEST(CertificatePage, StatusNamesInBitOrder) {
    EXPECT_EQ(certStatusText(0), "&nbsp;");
    EXPECT_EQ(certStatusText(1u << 20 | 1u << 0), "CERT_STATUS_COMMON_NAME_INVALID<br/>"
                                                  "CERT_STATUS_CT_COMPLIANCE_FAILED<br/>");
    // Bits without a name (3, 9, 12, 18 and above 20) show nothing.
    EXPECT_EQ(certStatusText(1u << 3 | 1u << 9 | 1u << 12 | 1u << 18 | 1u << 21), "&nbsp;");
    // Unnamed bits must leave no gap: NO_REVOCATION_MECHANISM, bit 4, directly follows
    // AUTHORITY_INVALID, bit 2.
    const std::string all = certStatusText(0xFFFFFFFFu);
    const char* names[] = {"COMMON_NAME_INVALID",
                           "DATE_INVALID",
                           "AUTHORITY_INVALID",
                           "NO_REVOCATION_MECHANISM",
                           "UNABLE_TO_CHECK_REVOCATION",
                           "REVOKED",
                           "INVALID",
                           "WEAK_SIGNATURE_ALGORITHM",
                           "NON_UNIQUE_NAME",
                           "WEAK_KEY",
                           "PINNED_KEY_MISSING",
                           "NAME_CONSTRAINT_VIOLATION",
                           "VALIDITY_TOO_LONG",
                           "IS_EV",
                           "REV_CHECKING_ENABLED",
                           "SHA1_SIGNATURE_PRESENT",
                           "CT_COMPLIANCE_FAILED"};
    std::string expected;
    for (const char* name : names)
        expected += std::string("CERT_STATUS_") + name + "<br/>";
    EXPECT_EQ(all, expected);
}

// Lengths 1, 2 and 3 cover both paddings and none. The last input states its length because the
// bare literal would end at its zero byte; its result also shows the standard alphabet, with a
// slash.
TEST(CertificatePage, Base64) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(base64Encode(bytes), text) << text;
}

} // namespace
} // namespace marvix
