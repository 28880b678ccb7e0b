/*
 * Builds the page shown in place of a site whose certificate was refused, and turns the TLS flags
 * into the values it displays. The flags take two routes: one collects every problem into a status
 * bit set, the other picks a single error code. Both values, with the URL and the DER chain, go
 * into certificateErrorPageUrl, which wraps the finished HTML in a data URL. Table cells take
 * ready HTML, so outside text must pass through escapeHtml before it reaches them. A missing or
 * unreadable certificate leaves its cells blank or "Unspecified" and the page is still built.
 */
#include "browser/certificate_page.h"

#include "browser/load_errors.h"
#include "common/text.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>

namespace marvix {

namespace {

// Lets X509Ptr release the certificate on every way out. Names, serial and times read from it are
// borrowed pointers, valid only while the X509Ptr lives.
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The index is the bit number, so entries without a name must keep their place: removing one would
// shift every later name onto the wrong bit.
constexpr const char* kStatusNames[] = {
    "CERT_STATUS_COMMON_NAME_INVALID",        // bit 0
    "CERT_STATUS_DATE_INVALID",               // bit 1
    "CERT_STATUS_AUTHORITY_INVALID",          // bit 2
    nullptr,                                  // bit 3: no status of its own
    "CERT_STATUS_NO_REVOCATION_MECHANISM",    // bit 4
    "CERT_STATUS_UNABLE_TO_CHECK_REVOCATION", // bit 5
    "CERT_STATUS_REVOKED",                    // bit 6
    "CERT_STATUS_INVALID",                    // bit 7
    "CERT_STATUS_WEAK_SIGNATURE_ALGORITHM",   // bit 8
    nullptr,                                  // bit 9: retired
    "CERT_STATUS_NON_UNIQUE_NAME",            // bit 10
    "CERT_STATUS_WEAK_KEY",                   // bit 11
    nullptr,                                  // bit 12: retired
    "CERT_STATUS_PINNED_KEY_MISSING",         // bit 13
    "CERT_STATUS_NAME_CONSTRAINT_VIOLATION",  // bit 14
    "CERT_STATUS_VALIDITY_TOO_LONG",          // bit 15
    "CERT_STATUS_IS_EV",                      // bit 16
    "CERT_STATUS_REV_CHECKING_ENABLED",       // bit 17
    nullptr,                                  // bit 18: retired
    "CERT_STATUS_SHA1_SIGNATURE_PRESENT",     // bit 19
    "CERT_STATUS_CT_COMPLIANCE_FAILED",       // bit 20
};

// Indexed from 0, as tm_mon is. Spelled out here, so the page does not change with the process's
// locale.
constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

// Text from outside (the URL, names from the certificate) as HTML text or
// attribute value: markup characters as entities and everything outside
// printable ASCII as a numeric reference, so the page is pure ASCII.
std::string escapeHtml(std::string_view text) {
    const std::u16string wide = toUtf16(text); // malformed bytes become U+FFFD
    std::string out;
    // Only a starting size; entities make the result longer.
    out.reserve(text.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        char32_t c = wide[i];
        // Joins a surrogate pair into one code point, since a reference to each half would not
        // show the character. D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written
        // as "&#128512;". The ++i consumes the second half, so the loop does not see it again.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
        }
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                out += static_cast<char>(c);
            } else {
                // Control characters (NUL included) have no place in a name.
                const char32_t shown = c < 0x20 || c == 0x7F ? 0xFFFD : c;
                out += "&#" + std::to_string(static_cast<unsigned long>(shown)) + ";";
            }
        }
    }
    return out;
}

// The first entry of `nid` in `name` as UTF-8; empty when there is none.
std::string nameEntry(const X509_NAME* name, int nid) {
    // The -1 starts the search before the first entry; a negative result means there is none.
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return {};
    // Points into the name itself and must not be freed, unlike the UTF-8 buffer made from it
    // below.
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0)
        return {};
    // Built with the explicit length, so a NUL inside a name does not cut it short; escapeHtml
    // later shows it as U+FFFD.
    std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

// The name a person knows the principal by: its common name, else its
// organisation, else its organisational unit.
std::string displayName(const X509_NAME* name) {
    // Null when no certificate could be read; the empty result becomes a blank cell.
    if (!name)
        return {};
    // An entry that is present but empty counts as missing, and the next kind is tried.
    for (int nid : {NID_commonName, NID_organizationName, NID_organizationalUnitName}) {
        std::string text = nameEntry(name, nid);
        if (!text.empty())
            return text;
    }
    return {};
}

// The serial number's DER content octets (with a leading 00 where DER has one).
std::string serialBytes(const X509* cert) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer and returns the size of the
    // whole encoding: tag, length, then content.
    const int length = i2d_ASN1_INTEGER(serial, &der);
    if (length < 2)
        return {};
    std::string encoded(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    const auto lengthByte = static_cast<unsigned char>(encoded[1]);
    // Below 0x80 the second byte is the length itself, so 02 03 00 9A 4F has a header of 2 and
    // yields 00 9A 4F. Otherwise its low seven bits count the length bytes that follow: 81 means
    // one more, a header of 3.
    const size_t header = lengthByte < 0x80 ? 2 : 2 + (lengthByte & 0x7F);
    // The comparison keeps substr from throwing if the header claims more than there is.
    return header <= encoded.size() ? encoded.substr(header) : std::string();
}

// Formats the time as the certificate gives it, in GMT, without naming the zone.
std::string timeText(const ASN1_TIME* time) {
    std::tm parts{};
    // The null test must come first: ASN1_TIME_to_tm takes null to mean the current time, which
    // would put a plausible but false date on the page.
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return "Unspecified";
    // tm_mon counts from 0, so 2 becomes month 3 and kMonths[2], March.
    const int month = parts.tm_mon + 1;
    const char* monthName = month >= 1 && month <= 12 ? kMonths[month - 1] : "Invalid";
    char text[96];
    std::snprintf(text, sizeof text, "%s %d, %d %02d:%02d:%02d", monthName, parts.tm_mday,
                  parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// Breaks the base64 text into lines of 64 characters, each ended by a newline.
std::string pemFromDer(std::string_view der) {
    const std::string encoded = base64Encode(der);
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (size_t offset = 0; offset < encoded.size(); offset += 64) {
        // append stops at the end of the text, so the last line may be shorter: 100 characters
        // give lines of 64 and 36.
        pem.append(encoded, offset, 64);
        pem += '\n';
    }
    pem += "-----END CERTIFICATE-----\n";
    return pem;
}

// Null when the bytes are not a certificate. d2i_X509 advances the pointer it is given, hence the
// local one.
X509Ptr parseDer(const std::string& der) {
    const auto* data = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
    return cert;
}

// The value is inserted as it stands, so the caller must have escaped it or know that it holds no
// markup, as with base64.
std::string row(const char* field, const std::string& value) {
    return std::string("<tr><td>") + field + "</td><td>" + value + "</td></tr>";
}

// Apply this after escapeHtml, never before, or the entity's own ampersand would be escaped and
// shown as text.
std::string orSpace(const std::string& html) {
    return html.empty() ? "&nbsp;" : html;
}

// The named fields describe the first certificate of the chain only; the encoded rows follow for
// each one, in chain order.
std::string certificateTable(unsigned certStatus, const std::vector<std::string>& derChain) {
    // Stays null for an empty chain and for bytes that do not parse, and each field below handles
    // that case.
    X509Ptr cert = derChain.empty() ? nullptr : parseDer(derChain.front());

    std::string html = "<h3>X.509 Certificate Information:</h3>"
                       "<table border=1><tr><th>Field</th><th>Value</th></tr>";
    html +=
        row("Subject",
            orSpace(escapeHtml(displayName(cert ? X509_get_subject_name(cert.get()) : nullptr))));
    html +=
        row("Issuer",
            orSpace(escapeHtml(displayName(cert ? X509_get_issuer_name(cert.get()) : nullptr))));
    html += row("Serial #*", orSpace(cert ? base64Encode(serialBytes(cert.get())) : std::string()));
    html += row("Status", certStatusText(certStatus));
    html += row("Valid Start", timeText(cert ? X509_get0_notBefore(cert.get()) : nullptr));
    html += row("Valid Expiry", timeText(cert ? X509_get0_notAfter(cert.get()) : nullptr));
    // Works on the raw bytes, so a certificate that could not be parsed still appears here in
    // full.
    for (const std::string& der : derChain) {
        html += "<tr><td>DER Encoded*</td><td style=\"max-width:800px;overflow:scroll;\">" +
                base64Encode(der) + "</td></tr>";
        // The PEM text is encoded a second time, because the footnote promises base64 for every
        // starred field.
        html += "<tr><td>PEM Encoded*</td><td style=\"max-width:800px;overflow:scroll;\">" +
                base64Encode(pemFromDer(der)) + "</td></tr>";
    }
    html += "</table> * Displayed value is base64 encoded.";
    return html;
}

} // namespace

// Flags add up here, so no problem hides another: an unknown issuer on an expired certificate sets
// both the authority and the date bit. No flags give 0, which certStatusText shows as a blank.
unsigned certStatusFromTlsFlags(unsigned tlsFlags) {
    unsigned status = 0;
    if (tlsFlags & kTlsUnknownCa)
        status |= kCertStatusAuthorityInvalid;
    if (tlsFlags & kTlsBadIdentity)
        status |= kCertStatusCommonNameInvalid;
    // Not yet valid and expired share one status bit; the validity rows of the table tell them
    // apart.
    if (tlsFlags & (kTlsNotActivated | kTlsExpired))
        status |= kCertStatusDateInvalid;
    if (tlsFlags & kTlsRevoked)
        status |= kCertStatusRevoked;
    if (tlsFlags & kTlsInsecure)
        status |= kCertStatusWeakSignatureAlgorithm;
    if (tlsFlags & kTlsGenericError)
        status |= kCertStatusInvalid;
    return status;
}

// Returns at the first match, so the order of the tests is the ranking. An unknown issuer together
// with an expired date gives kNetCertAuthorityInvalid, though the status still lists both.
int certErrorFromTlsFlags(unsigned tlsFlags) {
    // The most serious problem names the error, in the order a browser
    // reports them.
    if (tlsFlags & kTlsGenericError)
        return kNetCertInvalid;
    if (tlsFlags & kTlsRevoked)
        return kNetCertRevoked;
    if (tlsFlags & kTlsUnknownCa)
        return kNetCertAuthorityInvalid;
    if (tlsFlags & kTlsBadIdentity)
        return kNetCertCommonNameInvalid;
    if (tlsFlags & kTlsInsecure)
        return kNetCertInvalid;
    if (tlsFlags & (kTlsNotActivated | kTlsExpired))
        return kNetCertDateInvalid;
    // Reached with no flag set or only unknown ones; the page then still has a certificate error
    // to name.
    return kNetCertInvalid;
}

// Yields HTML, lowest bit first, with a break after each name: status 5 gives the names of bits 0
// and 2. Set bits that have no name are left out.
std::string certStatusText(unsigned certStatus) {
    std::string text;
    for (size_t bit = 0; bit < std::size(kStatusNames); ++bit) {
        if (kStatusNames[bit] && (certStatus & (1u << bit)))
            text += std::string(kStatusNames[bit]) + "<br/>";
    }
    return text.empty() ? "&nbsp;" : text;
}

std::string certificateErrorHtml(std::string_view url, int errorCode, unsigned certStatus,
                                 const std::vector<std::string>& derChain) {
    // Escaped once for two places, the quoted href and the visible text; escaping the quotes keeps
    // a URL from ending the attribute early.
    const std::string shownUrl = escapeHtml(url);
    std::string html = "<html><head><title>Page failed to load</title></head>"
                       "<body bgcolor=\"white\"><h3>Page failed to load.</h3>URL: <a href=\"" +
                       shownUrl + "\">" + shownUrl + "</a><br/>Error: " + netErrorName(errorCode) +
                       " (" + std::to_string(errorCode) + ")";
    html += "<br/>" + certificateTable(certStatus, derChain);
    html += "</body></html>";
    return html;
}

// Base64 spares the HTML any percent-encoding, so a "#" or "%" in it cannot disturb the URL. No
// charset is given, which is why escapeHtml reduces outside text to ASCII.
std::string certificateErrorPageUrl(std::string_view url, int errorCode, unsigned certStatus,
                                    const std::vector<std::string>& derChain) {
    return "data:text/html;base64," +
           base64Encode(certificateErrorHtml(url, errorCode, certStatus, derChain));
}

std::string base64Encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact final size, as each started group of three bytes takes four characters: 4 bytes
    // give 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte of 0x80 or more would otherwise be
        // negative and spill into the other bytes' bits. "Man" gives 0x4D616E and comes out as
        // "TWFu".
        const unsigned long group = static_cast<unsigned char>(bytes[i]) << 16 |
                                    static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                    static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 63];
        out += kAlphabet[(group >> 6) & 63];
        out += kAlphabet[group & 63];
    }
    // One or two bytes remain. Missing bits count as zero and "=" fills the group up to four
    // characters: "M" gives "TQ==" and "Ma" gives "TWE=". Empty input skips both parts and returns
    // an empty string.
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const unsigned long group = static_cast<unsigned char>(bytes[i]) << 16 |
                                    (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0);
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 63];
        out += two ? kAlphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

} // namespace marvix
