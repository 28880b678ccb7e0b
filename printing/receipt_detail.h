// Small helpers shared by the receipt printer's source files. Internal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace marvix::receipt_detail {

// ASCII letter case folding: tags and attribute words are ASCII.
inline bool equalsIgnoreCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z')
            x = char16_t(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z')
            y = char16_t(y - u'A' + u'a');
        if (x != y)
            return false;
    }
    return true;
}

// Trims U+0020 only; other white space belongs to the text.
inline std::u16string_view trimSpaces(std::u16string_view text) {
    size_t begin = text.find_first_not_of(u' ');
    if (begin == std::u16string_view::npos)
        return {};
    size_t end = text.find_last_not_of(u' ');
    return text.substr(begin, end - begin + 1);
}

inline bool isDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// The leading decimal digits of `text` as a number, saturated at INT32_MAX;
// 0 when it does not start with a digit.
inline int32_t leadingNumber(std::u16string_view text) {
    int64_t value = 0;
    for (char16_t c : text) {
        if (!isDigit(c))
            break;
        value = value * 10 + (c - u'0');
        if (value > INT32_MAX)
            return INT32_MAX;
    }
    return int32_t(value);
}

// The layout arithmetic is signed 32-bit. Absurd column percents (w99999999)
// must not be undefined behaviour, so products wrap as they do in 32 bits.
inline int32_t wrap32(int64_t value) {
    return int32_t(uint32_t(uint64_t(value)));
}
inline int32_t mulDiv(int32_t a, int32_t b, int32_t divisor) {
    return wrap32(int64_t(a) * int64_t(b)) / divisor;
}

// Single-width dots of a text: 12 per character below 128, 24 for the others.
inline int32_t textDots(std::u16string_view text, int32_t asciiDots, int32_t wideDots) {
    int64_t dots = 0;
    for (char16_t c : text)
        dots += c < 128 ? asciiDots : wideDots;
    return wrap32(dots);
}

} // namespace marvix::receipt_detail
