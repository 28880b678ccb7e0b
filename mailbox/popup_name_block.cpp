/*
 * Converts between a PopupName and its block of bytes; both directions rely on the same offsets,
 * so a change to one must be matched in the other.
 */
#include "mailbox/popup_name_block.h"

#include <algorithm>

namespace marvix {

std::vector<uint8_t> encodePopupName(const PopupName& popup) {
    const size_t units = std::min(popup.name.size(), kMaxPopupNameUnits);
    // Zero-filled, so the closing zero unit needs no write: 3 units give 8 + 6 + 2 = 16 bytes.
    std::vector<uint8_t> block(8 + 2 * units + 2, 0);
    for (int i = 0; i < 8; ++i)
        block[i] = static_cast<uint8_t>(popup.pageId >> (8 * i));
    for (size_t i = 0; i < units; ++i) {
        block[8 + 2 * i] = static_cast<uint8_t>(popup.name[i] & 0xFF);
        block[9 + 2 * i] = static_cast<uint8_t>(popup.name[i] >> 8);
    }
    return block;
}

std::optional<PopupName> decodePopupName(const uint8_t* data, size_t size) {
    if (!data || size < 10)
        return std::nullopt;
    PopupName popup;
    for (int i = 0; i < 8; ++i)
        popup.pageId |= uint64_t{data[i]} << (8 * i);
    for (size_t at = 8; at + 1 < size; at += 2) {
        const auto unit = static_cast<char16_t>(data[at] | (data[at + 1] << 8));
        if (unit == 0)
            return popup;
        // Units past the limit are dropped but still walked, because the block counts only if its
        // zero unit is found.
        if (popup.name.size() < kMaxPopupNameUnits)
            popup.name.push_back(unit);
    }
    return std::nullopt;
}

} // namespace marvix
