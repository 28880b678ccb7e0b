/*
 * Compares the two load-failure pages with texts written out here: a full one with contact details
 * and a retry button, and a short one without them. The contacts are read from service settings,
 * except the start address, which the caller supplies. That address ends up in a script string
 * inside an HTML attribute, so the last test takes the string back out of the page, decodes it and
 * expects the address unchanged.
 */
#include "browser/error_pages.h"

#include "common/service_settings.h"
#include "common/text.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>

namespace marvix {
namespace {

// The punctuation is written as code points: look-alike characters (an ASCII
// comma for U+FF0C, straight quotes for U+201C / U+201D) are the mistakes a
// golden text typed in an editor would share with the code.
const std::u16string kHead = u"<html><head><title>\u52A0\u8F7D\u5931\u8D25. . .</title></head>"
                             u"<body style='padding:50px;'>"
                             u"<h2>\u52A0\u8F7D\u5931\u8D25\u4E86<(\uFE36\uFE3F\uFE36)_... </h2>"
                             u"<p>1.&nbsp;\u7F51\u7EDC\u4E0D\u7A33\u5B9A</p>";
// Leaves its paragraph open on purpose: the full page closes it at once, while the short page
// first adds the hint to press F5.
const std::u16string kCheckNetwork =
    u"<p>2.&nbsp;\u8BF7\u68C0\u67E5\u7F51\u7EDC\uFF0C\u91CD\u542F\u5BA2\u6237\u7AEF";

TEST(ErrorPages, FullPageByteForByte) {
    ErrorPageContacts contacts;
    contacts.webSite = "https://www.marvix.example";
    contacts.supportAccount = "Marvix商户";
    contacts.supportPhone = "400-000-0000";
    contacts.startUrl = "https://shop.marvix.example/shop?from=client&v=2";

    const std::u16string expected =
        kHead + kCheckNetwork + u"</p>" +
        u"<p>3.&nbsp;Marvix\u5B98\u7F51:&nbsp;https://www.marvix.example</p>"
        u"<p>4.&nbsp;\u5FAE\u4FE1\u516C\u4F17\u53F7:&nbsp;\u201CMarvix\u5546\u6237\u201D</p>"
        u"<p>5.&nbsp;\u5BA2\u670D&nbsp;Q&nbsp;Q:&nbsp;400-000-0000</p>"
        u"<input type='button' style='padding:7px 20px;cursor:pointer;' "
        u"value='\u5237\u65B0\u91CD\u8BD5' onclick='window.location.href="
        u"\"https://shop.marvix.example/shop?from=client\\u0026v=2\"'/>"
        u"</body></html>";
    EXPECT_EQ(fullErrorPage(contacts), expected);
}

TEST(ErrorPages, ShortPageByteForByte) {
    const std::u16string expected =
        kHead + kCheckNetwork + u"\u6216\u8005\u6309F5\u5237\u65B0</p></body></html>";
    EXPECT_EQ(shortErrorPage(), expected);
}

TEST(ErrorPages, ContactsComeFromServiceIniAndTheRunningStartUrl) {
    test::TempDir dir;
    test::writeFile(dir.file("service.ini"), "[Service]\n"
                                             "webSite=https://help.shop.example\n"
                                             "supportAccount=店铺助手\n"
                                             "supportPhone=021-5555\n"
                                             "startUrl=https://configured.example/shop\n");
    // The file's startUrl differs from the argument on purpose: the page must lead back to the
    // address actually running, not the configured one.
    const ErrorPageContacts contacts = errorPageContacts(
        loadServiceSettings(dir.file("service.ini")), "http://127.0.0.1:8080/test");
    EXPECT_EQ(contacts.webSite, "https://help.shop.example");
    EXPECT_EQ(contacts.supportAccount, "店铺助手");
    EXPECT_EQ(contacts.supportPhone, "021-5555");
    EXPECT_EQ(contacts.startUrl, "http://127.0.0.1:8080/test");

    const std::string page = toUtf8(fullErrorPage(contacts));
    EXPECT_NE(page.find("官网:&nbsp;https://help.shop.example</p>"), std::string::npos);
    EXPECT_NE(page.find("“店铺助手”"), std::string::npos);
    EXPECT_NE(page.find("href=\"http://127.0.0.1:8080/test\"'/>"), std::string::npos);
}

// The start page may come from the command line: whatever it holds, it stays
// one script string inside the button's attribute, and the button goes to
// exactly that address.
TEST(ErrorPages, TheStartUrlStaysInsideTheButtonsScript) {
    // These try in turn to end the attribute, to use an entity that decodes to a quote, to close
    // the script string, to open a tag, and to break the string with a backslash, a newline or
    // U+2028. The last one holds &amp; as plain text, which must not turn into a bare ampersand.
    const std::string urls[] = {
        "https://shop.example/x'onmouseover='alert(1)",
        "https://shop.example/x&quot;);alert(1);//",
        "https://shop.example/\"+alert(1)+\"",
        "https://shop.example/</script><script>alert(1)</script>",
        "https://shop.example/a\\b\nc\u2028d",
        "https://shop.example/店铺?&amp;x=1",
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        ErrorPageContacts contacts;
        contacts.startUrl = url;
        const std::string page = toUtf8(fullErrorPage(contacts));
        const std::string open = "onclick='window.location.href=";
        const size_t from = page.find(open);
        ASSERT_NE(from, std::string::npos);
        // Searches for the first end of the attribute after the opening. A raw quote let through
        // from the address could end the slice early, and the checks below would then fail.
        const size_t to = page.find("'/>", from + open.size());
        ASSERT_NE(to, std::string::npos);
        const std::string literal = page.substr(from + open.size(), to - from - open.size());
        // Nothing the attribute's decoding reads, and no quote that ends it.
        EXPECT_EQ(literal.find_first_of("'&<>"), std::string::npos) << literal;
        // The literal is also valid JSON, so a JSON parser can decode its escapes without a script
        // engine.
        Json::Value decoded;
        Json::CharReaderBuilder builder;
        std::string errors;
        // The builder hands over ownership of the reader, hence the unique_ptr.
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        ASSERT_TRUE(
            reader->parse(literal.data(), literal.data() + literal.size(), &decoded, &errors))
            << literal << " " << errors;
        ASSERT_TRUE(decoded.isString());
        EXPECT_EQ(decoded.asString(), url);
    }
}

} // namespace
} // namespace marvix
