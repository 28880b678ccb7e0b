/*
 * Takes the channel service's reply apart in steps, each fed by the one before: the outer JSON
 * yields a text, Base64 turns that into bytes, the key deciphers them, and the resulting JSON is
 * grouped by domain. ChannelResolver::run makes the calls in this order and checks the key first,
 * since deciphering itself does not test the key's length. A failed step hands back false, empty
 * bytes or a list not marked as parsed, and the caller stops there.
 */
#include "net/channel_list.h"

#include "common/logging.h"

#include <algorithm>
#include <cstring>
#include <json/json.h>
#include <memory>

namespace marvix {

namespace {

constexpr char kChannelListPath[] = "/home/index/getAllChannelByAppId?app=6";
constexpr size_t kKeyLength = 32;

bool isBase64Space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The alphabet runs A-Z, a-z, 0-9, "+", "/", so "b" is 1 + 26 = 27. Anything else, "=" included,
// gives -1, which the caller must test before shifting the value in.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The reader reports most faults by its result but throws for some, such as
// nesting deeper than its limit (1000): both texts come from outside.
bool parseJson(const std::string& text, Json::Value& root) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    std::string errors;
    try {
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        // The reader may have filled part of the tree before it threw; the caller gets a plain
        // null instead.
        root = Json::Value();
        return false;
    }
}

// A member of `object`, or null when `object` is not an object or lacks it.
const Json::Value& member(const Json::Value& object, const char* name) {
    // Static, because the function returns a reference: a local null would be gone by the time the
    // caller reads it. A found member is a reference into `object` and lives no longer than that.
    static const Json::Value null;
    if (!object.isObject())
        return null;
    const Json::Value* found = object.find(name, name + strlen(name));
    return found ? *found : null;
}

// Only spaces go. A tab or line end stays, and isHostName then refuses a domain that carries one.
std::string trimSpaces(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// At least 7 characters, digits at both ends, digits and dots between.
bool looksLikeAddress(const std::string& address) {
    // The size test comes first because front() and back() need a non-empty string. Seven is the
    // shortest dotted form: four single digits and three dots.
    if (address.size() < 7 || !isDigit(address.front()) || !isDigit(address.back()))
        return false;
    for (char c : address)
        if (!isDigit(c) && c != '.')
            return false;
    return true;
}

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The domain ends up in a line of the hosts file and decides which of our
// lines the clean-up removes: only a real host name is taken. Letters,
// digits, hyphens and dots; labels of 1 to 63 characters that neither start
// nor end with a hyphen; at least two labels and a letter somewhere, so that
// neither "localhost" nor "1" nor an address passes.
bool isHostName(const std::string& domain) {
    if (domain.empty() || domain.size() > 253)
        return false;
    bool letter = false, dot = false;
    size_t labelStart = 0;
    for (size_t i = 0; i <= domain.size(); ++i) {
        // One dot is imagined past the end, so the last label takes the same check as the others.
        // In "shop.example" it falls at i = 12, with labelStart 5, giving a length of 7.
        const char c = i < domain.size() ? domain[i] : '.';
        if (c == '.') {
            const size_t length = i - labelStart;
            // The zero-length test must stay first: it keeps domain[i - 1] from being read at i =
            // 0. It also refuses a leading, doubled or trailing dot.
            if (length == 0 || length > 63 || domain[labelStart] == '-' || domain[i - 1] == '-')
                return false;
            // The imagined dot does not count, otherwise a single label such as "localhost" would
            // pass.
            dot = dot || i < domain.size();
            labelStart = i + 1;
        } else if (isLetter(c)) {
            letter = true;
        } else if (!isDigit(c) && c != '-') {
            return false;
        }
    }
    return letter && dot;
}

} // namespace

ChannelKeyStatus checkChannelKey(const std::optional<std::string>& key) {
    if (!key || key->empty())
        return ChannelKeyStatus::Missing;
    // The length is checked before the digits, so a key with a stray space or line end at its end
    // is Invalid, not trimmed.
    if (key->size() != kKeyLength)
        return ChannelKeyStatus::Invalid;
    for (char c : *key)
        if (!isDigit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return ChannelKeyStatus::Invalid;
    return ChannelKeyStatus::Usable;
}

std::string channelListUrl(const std::string& serviceUrl) {
    std::string base = serviceUrl;
    // The path brings its own leading slash, so every trailing one of the base goes, not just the
    // last.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + kChannelListPath;
}

std::string decodeBase64(std::string_view text) {
    size_t end = text.size();
    bool metPad = false;
    // "TQ==" and a line end shrink from 5 to 2 characters here. The walk never goes below 2, so an
    // "=" among the first two characters stays and fails the alphabet check below.
    while (end > 2) {
        const char c = text[end - 1];
        if (c == '=')
            metPad = true;
        else if (!isBase64Space(c) || metPad)
            break;
        --end;
    }

    std::string bytes;
    bytes.reserve(end / 4 * 3 + 2);
    uint32_t group = 0;
    int filled = 0;
    for (size_t i = 0; i < end; ++i) {
        const char c = text[i];
        if (isBase64Space(c))
            continue;
        const int value = base64Value(c);
        if (value < 0) {
            writeSoftwareLog(u"server encode fail");
            return {};
        }
        // Four values of 6 bits make 24, that is three bytes; the group is emptied at each fourth,
        // so it never overflows.
        group = (group << 6) | static_cast<uint32_t>(value);
        if (++filled == 4) {
            bytes += static_cast<char>((group >> 16) & 0xFF);
            bytes += static_cast<char>((group >> 8) & 0xFF);
            bytes += static_cast<char>(group & 0xFF);
            group = 0;
            filled = 0;
        }
    }
    // A short last group holds spare low bits that are shifted out: "TQ" is 19 and 16, 19 * 64 +
    // 16 = 1232, and 1232 >> 4 = 77, the letter "M". A single left-over character has only 6 bits
    // and adds no byte.
    if (filled == 2) {
        bytes += static_cast<char>((group >> 4) & 0xFF);
    } else if (filled == 3) {
        bytes += static_cast<char>((group >> 10) & 0xFF);
        bytes += static_cast<char>((group >> 2) & 0xFF);
    }
    return bytes;
}

void decipher(std::string& bytes, const std::string& key) {
    if (key.empty())
        return;
    // The key's characters are used as they are, not the values their hexadecimal digits spell.
    // The key repeats: with 32 characters, byte 33 meets key[1].
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
}

bool readChannelListReply(const std::string& body, std::string& data) {
    data.clear();
    Json::Value root;
    if (!parseJson(body, root)) {
        writeSoftwareLog(u"json data parse exception 1");
        return false;
    }
    // A member of an unexpected type counts as missing: the reply comes from
    // outside and must never end the program.
    const Json::Value& code = member(root, "code");
    // Null is tested separately because JsonCpp counts it as convertible, to 0. The conversion
    // test must precede asInt(), which throws for a text or a number out of range; the text "100"
    // is therefore refused.
    if (code.isNull() || !code.isConvertibleTo(Json::intValue)) {
        writeSoftwareLog(u"code is null 1");
        return false;
    }
    if (code.asInt() != 100) {
        writeSoftwareLog(u"request exception 1");
        return false;
    }
    const Json::Value& text = member(root, "data");
    if (text.isNull() || !text.isString()) {
        writeSoftwareLog(u"data is null 1");
        return false;
    }
    // An empty text still succeeds here; run() tests for it separately.
    data = text.asString();
    return true;
}

ChannelList decodeChannelList(const std::string& text) {
    ChannelList list;
    Json::Value root;
    if (!parseJson(text, root)) {
        writeSoftwareLog(u"json data parse exception 11");
        return list;
    }
    if (!root.isArray())
        return list;
    // Set before the elements are looked at, so an empty array, or one whose elements are all
    // skipped, still counts as parsed.
    list.parsed = true;
    for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
        const Json::Value& element = root[i];
        const Json::Value& domainValue = member(element, "domain");
        if (!domainValue.isString())
            continue;
        const std::string domain = trimSpaces(domainValue.asString());
        if (domain.empty())
            continue;
        if (!isHostName(domain)) {
            writeSoftwareLog(u"channel domain rejected");
            continue;
        }
        const Json::Value& ipValue = member(element, "ip");
        // A missing address or one of another type becomes empty: the domain is still listed
        // below, but gets no channel.
        const std::string address = ipValue.isString() ? trimSpaces(ipValue.asString()) : "";

        auto known = std::find_if(list.channels.begin(), list.channels.end(),
                                  [&](const Channel& c) { return c.domain == domain; });
        // Elements naming the same domain are merged: two with different addresses give one
        // Channel holding both, in the order met, and the domain is not listed again.
        if (known != list.channels.end()) {
            if (!address.empty())
                known->addresses.push_back(address);
            continue;
        }
        list.domains.push_back(domain);
        if (looksLikeAddress(address))
            list.channels.push_back(Channel{domain, {address}});
    }
    return list;
}

} // namespace marvix
