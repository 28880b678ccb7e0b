// The block a web process sends with COPYDATA_POPUP_NAME and
// COPYDATA_POPUP_DONE (mailbox/messages.h): which page calls window.open and
// with what target name. Integers little-endian, text UTF-16LE. Thread-safe,
// no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marvix {

// PopupNameBlock, 2n + 10 bytes for a name of n units:
//   0  uint64 the page's identifier (WebKit's page id, the same number in the
//      web process and in the host's view)
//   8  the name, n units, then one zero unit
struct PopupName {
    uint64_t pageId = 0;
    std::u16string name;
};

// A name longer than this is cut: no placement rule reads further, and the
// host keeps one per page.
inline constexpr size_t kMaxPopupNameUnits = 256;

std::vector<uint8_t> encodePopupName(const PopupName& popup);
// nullopt when the block is shorter than its page id or has no zero unit
// within `size`; a longer name is cut to kMaxPopupNameUnits.
std::optional<PopupName> decodePopupName(const uint8_t* data, size_t size);

} // namespace marvix
