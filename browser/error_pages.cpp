#include "browser/error_pages.h"

#include "browser/page_callbacks.h"
#include "common/service_settings.h"
#include "common/text.h"

namespace marvix {

namespace {

// `text` as a double-quoted script string that can stand inside a
// single-quoted HTML attribute: escaped for the script, and with no
// character left that the attribute's own decoding reads (a quote ends the
// attribute, "&quot;" would become a quote before the script sees it).
std::u16string attributeScriptString(std::u16string_view text) {
    std::u16string out = u"\"";
    for (char16_t c : escapeScriptString(text)) {
        switch (c) {
        case u'\'':
            out += u"\\u0027";
            break;
        case u'&':
            out += u"\\u0026";
            break;
        case u'<':
            out += u"\\u003c";
            break;
        case u'>':
            out += u"\\u003e";
            break;
        default:
            out += c;
        }
    }
    return out + u"\"";
}

// The product name the web-site hint is introduced with.
constexpr char16_t kProductName[] = u"Marvix";

constexpr char16_t kHead[] =
    u"<html><head><title>加载失败. . .</title></head><body style='padding:50px;'>";
constexpr char16_t kHeading[] = u"<h2>加载失败了<(︶︿︶)_... </h2>";
constexpr char16_t kHint1[] = u"<p>1.&nbsp;网络不稳定</p>";
constexpr char16_t kEnd[] = u"</body></html>";

} // namespace

ErrorPageContacts errorPageContacts(const ServiceSettings& settings, std::string_view startUrl) {
    ErrorPageContacts contacts;
    contacts.webSite = settings.webSite;
    contacts.supportAccount = settings.supportAccount;
    contacts.supportPhone = settings.supportPhone;
    contacts.startUrl = std::string(startUrl);
    return contacts;
}

std::u16string fullErrorPage(const ErrorPageContacts& contacts) {
    std::u16string page;
    page += kHead;
    page += kHeading;
    page += kHint1;
    page += u"<p>2.&nbsp;请检查网络，重启客户端</p>";
    page += u"<p>3.&nbsp;";
    page += kProductName;
    page += u"官网:&nbsp;";
    page += toUtf16(contacts.webSite);
    page += u"</p>";
    page += u"<p>4.&nbsp;微信公众号:&nbsp;“";
    page += toUtf16(contacts.supportAccount);
    page += u"”</p>";
    page += u"<p>5.&nbsp;客服&nbsp;Q&nbsp;Q:&nbsp;";
    page += toUtf16(contacts.supportPhone);
    page += u"</p>";
    page += u"<input type='button' style='padding:7px 20px;cursor:pointer;' value='刷新重试' "
            u"onclick='window.location.href=";
    page += attributeScriptString(toUtf16(contacts.startUrl));
    page += u"'/>";
    page += kEnd;
    return page;
}

std::u16string shortErrorPage() {
    std::u16string page;
    page += kHead;
    page += kHeading;
    page += kHint1;
    page += u"<p>2.&nbsp;请检查网络，重启客户端或者按F5刷新</p>";
    page += kEnd;
    return page;
}

} // namespace marvix
