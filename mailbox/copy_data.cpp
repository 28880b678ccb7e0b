/*
 * Builds and reads copy-data blocks through small helpers that move one integer or UTF-16 unit at
 * a time, and packs a screen rectangle into a single integer. Encoders start from a zero-filled
 * vector and write only the content, so terminators and padding are already in place. Decoders
 * check the size first and return nullopt when a text has no terminator.
 */
#include "mailbox/copy_data.h"

namespace marvix {

namespace {

// Shifting out single bytes gives the same block on any machine and needs no alignment at the
// offset.
void putInt32(std::vector<uint8_t>& out, size_t offset, int32_t value) {
    auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        out[offset + i] = static_cast<uint8_t>(bits >> (8 * i));
}

int32_t getInt32(const uint8_t* data) {
    uint32_t bits = 0;
    // Widening to uint32_t before the shift keeps a high top byte from being shifted into the sign
    // bit of an int.
    for (int i = 0; i < 4; ++i)
        bits |= uint32_t{data[i]} << (8 * i);
    return static_cast<int32_t>(bits);
}

void putUnit(std::vector<uint8_t>& out, size_t offset, char16_t unit) {
    out[offset] = static_cast<uint8_t>(unit & 0xFF);
    out[offset + 1] = static_cast<uint8_t>(unit >> 8);
}

char16_t getUnit(const uint8_t* data) {
    return static_cast<char16_t>(data[0] | (data[1] << 8));
}

// Units from `data` up to the first zero unit among `units`; nullopt when
// none of them is zero.
std::optional<std::u16string> readTerminated(const uint8_t* data, size_t units) {
    std::u16string text;
    for (size_t i = 0; i < units; ++i) {
        char16_t unit = getUnit(data + 2 * i);
        if (unit == 0)
            return text;
        text.push_back(unit);
    }
    return std::nullopt;
}

} // namespace

std::vector<uint8_t> encodePrintRequest(const PrintRequest& request) {
    using B = PrintRequestBlock;
    // With a template of 3 units the block has 276 bytes: units at 136 to 141, the zero unit at
    // 142, padding from 144 to 275.
    std::vector<uint8_t> block(B::sizeFor(request.templateText.size()), 0);
    putInt32(block, B::kPaperWidthOffset, request.paperWidth);
    putInt32(block, B::kCopiesOffset, request.copies);
    for (size_t i = 0; i < B::kOrderUnits && i < request.orderNumber.size(); ++i)
        putUnit(block, B::kOrderOffset + 2 * i, request.orderNumber[i]);
    for (size_t i = 0; i < request.templateText.size(); ++i)
        putUnit(block, B::kTemplateOffset + 2 * i, request.templateText[i]);
    return block;
}

std::optional<PrintRequest> decodePrintRequest(const uint8_t* data, size_t size) {
    using B = PrintRequestBlock;
    // The minimum of 138 bytes covers the fixed fields and the zero unit of an empty template, so
    // the reads before readTerminated need no checks of their own.
    if (!data || size < B::kTemplateOffset + 2)
        return std::nullopt;
    PrintRequest request;
    request.paperWidth = getInt32(data + B::kPaperWidthOffset);
    request.copies = getInt32(data + B::kCopiesOffset);
    for (size_t i = 0; i < B::kOrderUnits; ++i) {
        char16_t unit = getUnit(data + B::kOrderOffset + 2 * i);
        if (unit == 0)
            break;
        request.orderNumber.push_back(unit);
    }
    // The division drops an odd last byte, so no unit is read half outside the block.
    auto text = readTerminated(data + B::kTemplateOffset, (size - B::kTemplateOffset) / 2);
    if (!text)
        return std::nullopt;
    request.templateText = std::move(*text);
    return request;
}

std::vector<uint8_t> encodeOpenUrl(std::u16string_view address) {
    std::vector<uint8_t> block(2 * address.size() + 2, 0);
    for (size_t i = 0; i < address.size(); ++i)
        putUnit(block, 2 * i, address[i]);
    return block;
}

std::optional<std::u16string> decodeOpenUrl(const uint8_t* data, size_t size) {
    if (!data)
        return std::nullopt;
    return readTerminated(data, size / 2);
}

std::vector<uint8_t> encodeClipboardText(std::u16string_view text) {
    return encodeOpenUrl(text);
}

std::optional<std::u16string> decodeClipboardText(const uint8_t* data, size_t size) {
    return decodeOpenUrl(data, size);
}

namespace {

// Clamps first, then narrows to 16 bits before widening: -1 becomes 0xFFFF and not a run of ones
// that would overwrite the neighbouring fields. A width of 70000 becomes 65535.
uint64_t field16(int32_t value, int32_t low, int32_t high) {
    const int32_t clamped = value < low ? low : value > high ? high : value;
    return static_cast<uint64_t>(static_cast<uint16_t>(clamped));
}

} // namespace

// Replies travel as intptr_t through both ends of the mailbox.
static_assert(sizeof(intptr_t) == sizeof(int64_t), "a packed region needs a 64-bit reply");

// For x -1, y 2, width 1920 and height 1080 the result is 0x043807800002FFFF. A height of 32768 or
// more sets the top bit and makes the reply negative, which is still a valid region.
int64_t packScreenRegion(const ScreenRegion& r) {
    const uint64_t bits =
        field16(r.x, INT16_MIN, INT16_MAX) | field16(r.y, INT16_MIN, INT16_MAX) << 16 |
        field16(r.width, 0, UINT16_MAX) << 32 | field16(r.height, 0, UINT16_MAX) << 48;
    return static_cast<int64_t>(bits);
}

ScreenRegion unpackScreenRegion(int64_t reply) {
    const auto bits = static_cast<uint64_t>(reply);
    ScreenRegion r;
    // The signed cast turns 0xFFFF back into -1. Width and height use the unsigned one, so 40000
    // does not come back as -25536.
    r.x = static_cast<int16_t>(bits & 0xFFFF);
    r.y = static_cast<int16_t>((bits >> 16) & 0xFFFF);
    r.width = static_cast<uint16_t>((bits >> 32) & 0xFFFF);
    r.height = static_cast<uint16_t>((bits >> 48) & 0xFFFF);
    return r;
}

} // namespace marvix
