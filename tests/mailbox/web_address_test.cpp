// The one rule both ends of the mailbox use for web addresses.
#include "mailbox/web_address.h"

#include <gtest/gtest.h>

using namespace marvix;

namespace {

TEST(WebAddress, OnlyTheSchemeDecidesInAnyLetterCase) {
    struct Case {
        const char16_t* address;
        bool web;
    } cases[] = {
        {u"http://example.cn/", true},
        {u"HTTPS://example.cn/a b", true},
        {u"hTtP:x", true}, // no "//": still the http scheme
        {u"https:", true},
        {u"", false},
        {u"example.cn", false},
        {u"file:///etc/passwd", false},
        {u"javascript:alert(1)", false},
        {u"ftp://example.cn", false},
        {u"httpx://a", false},
        {u"http s://a", false},
        {u" http://a", false},
        {u"://http", false},
        {u"xhttp://a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isWebAddress(c.address), c.web)
            << std::string(c.address, c.address + std::char_traits<char16_t>::length(c.address));
}

} // namespace
