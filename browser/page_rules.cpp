/*
 * Answers questions about URLs, clicks, drags and full-screen requests from the arguments alone,
 * keeping no state; the URL tests compare prefixes by folding ASCII letters by hand, so the locale
 * has no say.
 */
#include "browser/page_rules.h"

#include "browser/key_rule.h"

#include <algorithm>

namespace marvix {

namespace {

// The prefix must be in lower case, because letters are folded in the text alone: "SPOTIFY:x"
// matches "spotify:", while a prefix of "Spotify:" would match nothing.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

} // namespace

bool opensInDesktopHandler(std::string_view url) {
    return startsWithIgnoringCase(url, "spotify:");
}

bool isNewTabClick(unsigned mouseButton, unsigned modifiers) {
    return mouseButton == 2 || (mouseButton == 1 && (modifiers & ControlModifier));
}

bool dragCarriesLink(const std::vector<std::string>& targetTypes) {
    return std::any_of(targetTypes.begin(), targetTypes.end(), [](const std::string& type) {
        return type == "_NETSCAPE_URL" || type == "text/x-moz-url";
    });
}

bool uriListCarriesLink(std::string_view uriList) {
    while (!uriList.empty()) {
        const size_t end = uriList.find('\n');
        std::string_view line = uriList.substr(0, end);
        uriList = end == std::string_view::npos ? std::string_view() : uriList.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        if (line.empty() || line.front() == '#')
            continue;
        if (!startsWithIgnoringCase(line, "file:"))
            return true;
    }
    return false;
}

WindowStateChange pageFullScreenRequest(bool enter, bool windowMaximised) {
    return enter && !windowMaximised ? WindowStateChange::Maximise : WindowStateChange::Restore;
}

} // namespace marvix
