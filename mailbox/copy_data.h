// The copy-data blocks a web process sends to the host window, built and
// read byte for byte as the host has always read them, and the replies that
// carry more than one number. Integers are
// little-endian, texts UTF-16LE. Thread-safe, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marvix {

// What a print request carries.
struct PrintRequest {
    int32_t paperWidth = 58; // millimetres
    int32_t copies = 1;      // as the page gave it
    std::u16string orderNumber;
    std::u16string templateText;
};

// PrintRequestBlock, 2n + 270 bytes for a template of n units:
//   0    int32 paper width
//   4    int32 copies
//   8    order number, 64 units: its first 64 units, zero units after a
//        shorter one, no zero unit when it has 64 units or more
//   136  the template, n units, then one zero unit
//   138 + 2n  132 bytes of padding, zero, never read
struct PrintRequestBlock {
    static constexpr size_t kPaperWidthOffset = 0;
    static constexpr size_t kCopiesOffset = 4;
    static constexpr size_t kOrderOffset = 8;
    static constexpr size_t kOrderUnits = 64;
    static constexpr size_t kTemplateOffset = 136;
    static constexpr size_t kPaddingSize = 132;
    static constexpr size_t sizeFor(size_t templateUnits) { return 2 * templateUnits + 270; }
};

std::vector<uint8_t> encodePrintRequest(const PrintRequest& request);

// Reads a PrintRequestBlock. nullopt when the block is too short for its
// fixed fields or the template has no zero unit within `size`: such a block
// is ignored rather than read past its end. The padding is not required.
std::optional<PrintRequest> decodePrintRequest(const uint8_t* data, size_t size);

// The COPYDATA_OPEN_URL block: the address's n units and one zero unit.
std::vector<uint8_t> encodeOpenUrl(std::u16string_view address);
// The address up to its zero unit; nullopt when there is none within `size`.
std::optional<std::u16string> decodeOpenUrl(const uint8_t* data, size_t size);

// The COPYDATA_CLIPBOARD_TEXT block: the text's n units and one zero unit.
// A text with a zero unit inside it ends there, as it always has for
// clipboard readers.
std::vector<uint8_t> encodeClipboardText(std::u16string_view text);
// The text up to its zero unit; nullopt when there is none within `size`.
std::optional<std::u16string> decodeClipboardText(const uint8_t* data, size_t size);

// The second screen's rectangle in desktop coordinates; all zero when there
// is none.
struct ScreenRegion {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// The reply of COPYDATA_VICE_SCREEN: one 64-bit reply holds the region as
// four 16-bit fields (x and y signed, width and height unsigned, x in the low
// bits). X11 itself keeps monitor positions and sizes in 16 bits, so no
// X layout loses anything; a value beyond those ranges is clamped.
int64_t packScreenRegion(const ScreenRegion& region);
ScreenRegion unpackScreenRegion(int64_t reply);

} // namespace marvix
