/*
 * Checks the small decisions a page view takes about input from outside: which addresses leave for
 * a desktop program, which clicks open a new tab, which drags are refused, and how a full-screen
 * request changes the window. The functions get plain values such as strings, button numbers and
 * flags, so no window or running browser is needed. A drag is judged in two steps, by its offered
 * types and by the content of its address list.
 */
#include "browser/page_rules.h"

#include "browser/key_rule.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

// The scheme is matched without regard to case and needs its colon, so "Spotify:album:1" passes
// while a bare "spotify" does not. A web address that merely contains the word stays in the
// browser.
TEST(PageRules, OnlySpotifyGoesToTheDesktop) {
    const std::pair<const char*, bool> cases[] = {
        {"spotify:track:6rqhFgbbKwnb9MLmUQDhG6", true},
        {"Spotify:album:1", true},
        {"spotify", false},
        {"tencent://message/?uin=1", false},
        {"mailto:a@b.example", false},
        {"file:///etc/passwd", false},
        {"https://open.spotify.com/", false},
        {"", false},
    };
    for (const auto& [url, desktop] : cases)
        EXPECT_EQ(opensInDesktopHandler(url), desktop) << url;
}

// The first argument is the button, the second a set of modifier bits. Button 2 is enough by
// itself, while button 1 needs Control. Further bits such as Shift or NumLock do not spoil the
// match, so the Control bit must be tested by mask, not by equality.
TEST(PageRules, NewTabClicks) {
    EXPECT_TRUE(isNewTabClick(2, 0));
    EXPECT_TRUE(isNewTabClick(2, ShiftModifier));
    EXPECT_TRUE(isNewTabClick(1, ControlModifier));
    EXPECT_TRUE(isNewTabClick(1, ControlModifier | ShiftModifier | NumLockModifier));
    EXPECT_FALSE(isNewTabClick(1, 0));
    EXPECT_FALSE(isNewTabClick(1, ShiftModifier));
    EXPECT_FALSE(isNewTabClick(1, AltModifier));
    EXPECT_FALSE(isNewTabClick(3, ControlModifier));
    EXPECT_FALSE(isNewTabClick(0, ControlModifier)); // not a click (a script, a form)
}

TEST(PageRules, DragsCarryingALinkAreRefused) {
    using Types = std::vector<std::string>;
    // A link dragged out of WebKit or another browser.
    EXPECT_TRUE(
        dragCarriesLink(Types{"text/uri-list", "_NETSCAPE_URL", "text/html", "text/plain"}));
    EXPECT_TRUE(dragCarriesLink(Types{"text/x-moz-url", "text/plain"}));
    // Files from a file manager, and plain text, may reach the page.
    EXPECT_FALSE(dragCarriesLink(
        Types{"x-special/gnome-icon-list", "text/uri-list", "UTF8_STRING", "text/plain"}));
    // An empty type list counts as no link, so a drag that offers nothing is not refused by this
    // check.
    EXPECT_FALSE(dragCarriesLink(Types{"text/plain", "UTF8_STRING"}));
    EXPECT_FALSE(dragCarriesLink(Types{}));

    // The type text/uri-list is offered for files and links alike, so the entries decide. Comment
    // lines and blank lines are skipped, "FILE:" counts as "file:", and one entry with another
    // scheme is enough to make the list a link, even after a file and without a final line end.
    EXPECT_FALSE(uriListCarriesLink("file:///home/u/a.xlsx\r\nfile:///home/u/b.png\r\n"));
    EXPECT_FALSE(uriListCarriesLink("# a comment\r\nFILE:///x\r\n\r\n"));
    EXPECT_FALSE(uriListCarriesLink(""));
    EXPECT_TRUE(uriListCarriesLink("file:///home/u/a\r\nhttps://evil.example/\r\n"));
    EXPECT_TRUE(uriListCarriesLink("https://shop.example/x"));
}

// Maximise results from a single combination, first flag true and second false. A request to enter
// while the second flag is already true restores, and a request to leave restores whatever the
// second flag says.
TEST(PageRules, PageFullScreenMaximisesOrRestores) {
    EXPECT_EQ(pageFullScreenRequest(true, false), WindowStateChange::Maximise);
    EXPECT_EQ(pageFullScreenRequest(true, true), WindowStateChange::Restore);
    EXPECT_EQ(pageFullScreenRequest(false, true), WindowStateChange::Restore);
    EXPECT_EQ(pageFullScreenRequest(false, false), WindowStateChange::Restore);
}

} // namespace
} // namespace marvix
