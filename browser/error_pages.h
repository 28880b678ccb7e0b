// The pages a frame shows instead of a page that failed to load. Both are
// UTF-16 HTML (convert with toUtf8 before handing them to WebKit, e.g.
// webkit_web_view_load_alternate_html with the failed URL as the address).
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace marvix {

struct ServiceSettings;

// The support contacts shown on the full page and the start page its
// "刷新重试" button goes to. All UTF-8, from service.ini (and the start URL
// the client runs with). They are the deployment's own settings and are
// inserted as they stand.
struct ErrorPageContacts {
    std::string webSite;
    std::string supportAccount;
    std::string supportPhone;
    std::string startUrl;
};

// The contacts from the settings, with the client's actual start URL.
ErrorPageContacts errorPageContacts(const ServiceSettings& settings, std::string_view startUrl);

// The main frame's error page: five hints (the last three with the web site,
// the public account and the support number) and the "刷新重试" button that
// takes the frame to the start page.
std::u16string fullErrorPage(const ErrorPageContacts& contacts);

// A sub-frame's error page: two hints, no contacts, no button.
std::u16string shortErrorPage();

} // namespace marvix
