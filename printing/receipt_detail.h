// Small helpers shared by the receipt printer's source files. Internal.
#pragma once

#include "common/text.h"
#include "printing/receipt_printer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace marvix::receipt_detail {

// The receipt being written, over the std::string that receives it: the
// string's size is the room, size() the bytes written so far. Receipts are
// made of a great many appends of a few bytes, which cost a std::string
// more than the bytes themselves. finish() gives the string its real size;
// until then the string must not be used.
class Bytes {
public:
    explicit Bytes(std::string& target) : m_target(target), m_size(target.size()) {}
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;

    void finish() { m_target.resize(m_size); }
    size_t size() const { return m_size; }
    // Room for `more` bytes at end(); commit(n) takes n of them.
    char* room(size_t more) {
        if (m_target.size() - m_size < more)
            m_target.resize(std::max(m_size + more, m_target.size() * 2 + 256));
        return m_target.data() + m_size;
    }
    void commit(size_t n) { m_size += n; }
    void append(const char* bytes, size_t n) {
        std::memcpy(room(n), bytes, n);
        m_size += n;
    }
    void append(size_t n, char c) {
        std::memset(room(n), c, n);
        m_size += n;
    }
    Bytes& operator+=(char c) {
        *room(1) = c;
        ++m_size;
        return *this;
    }
    // Literals only: the length is taken from the array, NULs included.
    template <size_t N> Bytes& operator+=(const char (&literal)[N]) {
        append(literal, N - 1);
        return *this;
    }
    Bytes& operator+=(const std::string& bytes) {
        append(bytes.data(), bytes.size());
        return *this;
    }
    void truncate(size_t size) {
        if (size < m_size)
            m_size = size;
    }

private:
    std::string& m_target;
    size_t m_size;
};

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

// The first `unit` at or after `from`; npos when there is none. Templates
// are long runs of text between a few markers, so eight units are compared
// at a time where the processor can.
inline size_t findUnit(std::u16string_view text, size_t from, char16_t unit) {
    const char16_t* data = text.data();
    const size_t size = text.size();
    size_t i = from;
#if defined(__SSE2__)
    const __m128i needle = _mm_set1_epi16(short(unit));
    for (; i + 8 <= size; i += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(units, needle));
        if (mask != 0)
            return i + size_t(__builtin_ctz(unsigned(mask)) / 2);
    }
#endif
    for (; i < size; ++i) {
        if (data[i] == unit)
            return i;
    }
    return std::u16string_view::npos;
}

// The first `unit` in [from, end) of `text`; npos when there is none. The
// piece is short (the words of one tag), so it is compared eight units at a
// time even where that reads a few units past `end` (never past the text).
inline size_t findUnitBefore(std::u16string_view text, size_t from, size_t end, char16_t unit) {
    const char16_t* data = text.data();
    size_t i = from;
#if defined(__SSE2__)
    const __m128i needle = _mm_set1_epi16(short(unit));
    for (; i < end && i + 8 <= text.size(); i += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(units, needle));
        if (mask != 0) {
            const size_t at = i + size_t(__builtin_ctz(unsigned(mask)) / 2);
            return at < end ? at : std::u16string_view::npos;
        }
    }
#endif
    for (; i < end; ++i) {
        if (data[i] == unit)
            return i;
    }
    return std::u16string_view::npos;
}

// The first occurrence of `marker` at or after `from`, exact; npos when none.
inline size_t findMarker(std::u16string_view text, size_t from, std::u16string_view marker) {
    for (;;) {
        const size_t at = findUnit(text, from, marker[0]);
        if (at == std::u16string_view::npos || text.size() - at < marker.size())
            return std::u16string_view::npos;
        if (std::memcmp(text.data() + at, marker.data(), marker.size() * sizeof(char16_t)) == 0)
            return at;
        from = at + 1;
    }
}

// `word` equals `lower` (lower-case ASCII letters, '/' allowed) with ASCII
// letters compared in either case. For a lower-case letter `want`,
// (c | 0x20) == want holds for `want` and its capital only.
inline bool isWord(std::u16string_view word, std::string_view lower) {
    if (word.size() != lower.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        const char16_t want = char16_t(lower[i]);
        const char16_t c = want == u'/' ? word[i] : char16_t(word[i] | 0x20);
        if (c != want)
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

namespace marvix {

// The hot members of the encoders, here so that every encoder's source
// file inlines them.

inline void ReceiptPrinter::style(receipt_detail::Bytes& out) const {
    const char bytes[6] = {
        '\x1C', '\x21', char(m_style.fsSize | m_style.underline),
        '\x1B', '\x21', char(m_style.escSize | m_style.bold | m_style.underline)};
    out.append(bytes, sizeof bytes);
}

inline void ReceiptPrinter::appendText(receipt_detail::Bytes& out, std::u16string_view text) const {
    // A character takes at most two bytes in the printer's code page (GBK);
    // only a text that might cross the limit is converted apart first.
    if (out.size() <= m_maxReceiptBytes && text.size() <= (m_maxReceiptBytes - out.size()) / 2) {
        // Plain ASCII is the same bytes in every code page a printer speaks;
        // most cells (amounts, counts) are nothing else and need no call.
        char* const to = out.room(text.size() * 2);
        size_t ascii = 0;
        while (ascii < text.size() && text[ascii] < 0x80) {
            to[ascii] = char(text[ascii]);
            ++ascii;
        }
        if (ascii == text.size()) {
            out.commit(ascii);
            return;
        }
        const size_t n = narrowInto(to + ascii, text.substr(ascii));
        if (n != SIZE_MAX) {
            out.commit(ascii + n);
            return;
        }
    }
    appendTextApart(out, text);
}

inline void ReceiptPrinter::pad(receipt_detail::Bytes& out, int32_t dots) const {
    // A negative fill (a character wider than a narrow column) means "no
    // room": taken as unsigned it would ask for hundreds of millions of
    // spaces and feed paper until the roll ran out.
    if (dots < 12)
        return;
    // A column millions of percent wide asks for megabytes of spaces: the
    // limit is checked before any of them is allocated.
    const size_t spaces = size_t(dots / 12);
    reserveRoom(out, spaces + 6);
    // The spaces go eight at a time; the few written past them are
    // overwritten by the command after them or stay outside the receipt.
    char* p = out.room(spaces + 6 + 8);
    p[0] = '\x1B';
    p[1] = '\x21';
    p[2] = '\0';
    constexpr uint64_t kEightSpaces = 0x2020202020202020;
    for (size_t k = 0; k < spaces; k += 8)
        std::memcpy(p + 3 + k, &kEightSpaces, 8);
    p += 3 + spaces;
    p[0] = '\x1B';
    p[1] = '\x21';
    p[2] = char(m_style.escSize | m_style.underline | m_style.bold);
    out.commit(spaces + 6);
}

inline void ReceiptPrinter::reserveRoom(const receipt_detail::Bytes& out, size_t more) const {
    if (__builtin_expect(out.size() > m_maxReceiptBytes || more > m_maxReceiptBytes - out.size(),
                         0))
        throwTooLarge();
}

} // namespace marvix
