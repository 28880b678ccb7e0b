// What counts as a web address, for opening addresses outside the client.
// The web process checks before it asks the host, and the host checks again
// before it starts a browser; both use this one rule so an address is never
// accepted by one side and refused by the other. Thread-safe, no state.
#pragma once

#include <string_view>

namespace marvix {

// True when the address's scheme (the text before its first ':') is "http"
// or "https" in any letter case, as in "HTTPS://example.cn/" or "http:x".
bool isWebAddress(std::u16string_view address);

} // namespace marvix
