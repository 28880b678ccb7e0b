// Small decisions the window code takes for the page: which external
// schemes go to the desktop, which clicks open a new window with controls,
// which drags are refused, what the page's full-screen request does, and
// the address entry's limit. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marvix {

// The address entry of a window with controls takes at most this many
// characters; Enter loads its text in the main frame.
inline constexpr int kAddressMaxLength = 255;

// True for a URL the desktop's handler opens (xdg-open / g_app_info): only
// "spotify:" (scheme compared ignoring ASCII case). No other external scheme
// is handed out.
bool opensInDesktopHandler(std::string_view url);

// True when a link click asks for a new tab: the middle button (2), or the
// left button (1) with Control held (key_rule.h modifier bits). The
// navigation is then cancelled in place and the URL opens in a new window
// with controls. Other clicks load in the current window.
bool isNewTabClick(unsigned mouseButton, unsigned modifiers);

// True when a drag carries a link, judged by its target (MIME / atom) names:
// "_NETSCAPE_URL" or "text/x-moz-url" (offered by browsers and WebKit for a
// dragged link). A bare "text/uri-list" is not enough, since file managers
// offer it for files, which the page may take; see uriListCarriesLink.
bool dragCarriesLink(const std::vector<std::string>& targetTypes);

// True when a "text/uri-list" body names anything but local files
// ("file:" URIs; comment lines starting with '#' are skipped).
bool uriListCarriesLink(std::string_view uriList);

// The page's own full-screen request (Fullscreen API): entering maximises
// the window, or restores it when it is already maximised; leaving restores.
enum class WindowStateChange { Maximise, Restore };
WindowStateChange pageFullScreenRequest(bool enter, bool windowMaximised);

} // namespace marvix
