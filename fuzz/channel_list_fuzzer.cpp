// The channel list as the channel-list service answers it. An input that
// starts with "{" is the whole HTTP reply: it is served on the loopback
// interface, fetched and checked, and its "data" is decoded (Base64, then the
// key) and read as the list, as a resolution run does. Any other input is
// taken both as the list's JSON text itself and as the Base64 text of
// "data". Nothing is probed, pinged or written to a hosts file.
#include "fuzz/fuzz_support.h"
#include "net/channel_resolver.h"
#include "net/http_client.h"

using namespace marvix;

namespace {

// Any 32 hexadecimal digits: the seeds in the corpus are enciphered with it.
const std::string kKey = "0123456789abcdef0123456789abcdef";

fuzz::OneAnswerServer& listServer() {
    static fuzz::OneAnswerServer server;
    return server;
}

ResolverSetup setup() {
    ResolverSetup s;
    s.serviceUrl = listServer().url("/");
    s.channelKey = kKey;
    s.hostsPath = fuzz::scratchFolder() + "hosts";
    return s;
}

// What reaches the hosts file must not be able to add or hide lines there.
void checkChannels(const ChannelResolver& resolver) {
    for (const Channel& channel : resolver.channels()) {
        if (channel.domain.empty() ||
            channel.domain.find_first_of(" \t\r\n#\0", 0, 6) != std::string::npos)
            fuzz::fail("a channel domain that does not belong in a hosts line");
    }
}

void readList(const std::string& text) {
    ChannelResolver resolver(setup());
    resolver.parseChannels(text);
    checkChannels(resolver);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useScratchAsClientFolder();
    startHttpLibrary();
    listServer().routeAllTransfersHere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (!input.empty() && input[0] == '{') {
        listServer().setAnswer("application/json", input);
        ChannelResolver resolver(setup());
        std::string listData;
        if (!resolver.fetchChannelList(listData))
            return 0;
        std::string text = decodeBase64(listData);
        decipher(text, kKey);
        resolver.parseChannels(text);
        checkChannels(resolver);
        return 0;
    }
    readList(input);
    std::string text = decodeBase64(input);
    decipher(text, kKey);
    readList(text);
    return 0;
}
