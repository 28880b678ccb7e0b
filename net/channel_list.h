// The channel list: what the channel-list service answers and how it turns
// into domains and addresses. The reply comes from outside; nothing here
// trusts it: a malformed reply, a member of the wrong type or a nesting past
// the JSON reader's limit is a failure with its log line, never an abort.
// Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marvix {

// One domain of the service and the addresses offered for it.
struct Channel {
    std::string domain;
    std::vector<std::string> addresses; // dotted IPv4, in the order offered
};

enum class ChannelKeyStatus { Usable, Missing, Invalid };
// A usable key is 32 hexadecimal digits. Nothing is logged here.
ChannelKeyStatus checkChannelKey(const std::optional<std::string>& key);

// The channel-list request: base address (a trailing "/" dropped) +
// "/home/index/getAllChannelByAppId?app=6".
std::string channelListUrl(const std::string& serviceUrl);

// Standard Base64 with the counter's trimming of the end: walking back from
// the last character (never below index 2) white space is dropped until the
// first "=", every "=" is dropped, and the walk stops at anything else or at
// white space after a "=". White space elsewhere is skipped. Any other
// character logs "server encode fail" and gives empty bytes.
std::string decodeBase64(std::string_view text);

// Exclusive-or of byte i with byte i mod 32 of `key` (32 characters); the
// same call enciphers and deciphers.
void decipher(std::string& bytes, const std::string& key);

// The outer reply: a JSON object whose "code" is 100 and whose "data" is a
// text. True with `data` set; otherwise logs why ("json data parse exception
// 1", "code is null 1", "request exception 1", "data is null 1").
bool readChannelListReply(const std::string& body, std::string& data);

struct ChannelList {
    bool parsed = false;           // the text was a JSON array
    std::vector<Channel> channels; // domains with a usable first address
    // Every accepted domain, in the order met (a domain without a usable
    // address included, a repeated one once per time it is new to `channels`).
    std::vector<std::string> domains;
};

// The deciphered "data": an array of {"domain", "ip"} objects. A domain that
// is not a real host name is skipped and logged ("channel domain rejected");
// a text that does not parse logs "json data parse exception 11".
ChannelList decodeChannelList(const std::string& text);

} // namespace marvix
