// Product identity: names and numbers that peers, the page and the mailbox
// depend on. Changing the window class or the title breaks the single-instance
// check and the renderer-to-host mailbox.
#pragma once

#include <string>

namespace marvix {

inline constexpr char16_t kProductTitle[] = u"Marvix发单商户端";
inline constexpr char16_t kProductVersion[] = u"2.6.0";
inline constexpr char16_t kWindowClass[] = u"CEFCLIENT";
inline constexpr char16_t kHostTitleFormat[] = u"%s (版本%s)";
inline constexpr char16_t kSoftSign[] = u"pcmarvix_shop";
inline constexpr char16_t kFirewallRuleName[] = u"marvixshop";
inline constexpr char16_t kApplicationNumber[] = u"6";

// The host window's title, "Marvix发单商户端 (版本2.6.0)".
std::u16string hostWindowTitle();
// A popup's title: the product title alone.
std::u16string popupWindowTitle();

// What "--version" prints for `program`: "marvixshop-net 2.6.0 (Marvix发单商户端)"
// and a line feed.
std::string versionLine(const std::string& program);

} // namespace marvix
