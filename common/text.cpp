#include "common/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace marvix {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

std::mutex g_codePageLock;
std::string g_printerCodePage; // empty until chosen
std::string g_systemCodePage;  // empty until read from the locale
unsigned g_generation = 1;     // bumped on every change, so cached converters renew

bool iconvKnows(const std::string& to, const std::string& from) {
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(cd);
    return true;
}

std::string localeCharset() {
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0))
        return "UTF-8";
    std::string name = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    // The "C" locale claims plain ASCII; treat it as UTF-8, which reads
    // ASCII the same and does not turn every other byte into an error.
    if (name.empty() || name == "ANSI_X3.4-1968" || name == "ASCII")
        return "UTF-8";
    return name;
}

// An iconv descriptor kept per thread, since iconv state is not shareable.
// It is reopened when the code pages change.
class Converter {
public:
    Converter(std::string to, std::string from) : m_to(std::move(to)), m_from(std::move(from)) {}
    ~Converter() { close(); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    iconv_t get(const std::string& to, const std::string& from, unsigned generation) {
        if (m_cd == invalid() || generation != m_generation || to != m_to || from != m_from) {
            close();
            m_to = to;
            m_from = from;
            m_generation = generation;
            m_cd = iconv_open(m_to.c_str(), m_from.c_str());
        }
        if (m_cd != invalid())
            iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        return m_cd;
    }

    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }

private:
    void close() {
        if (m_cd != invalid())
            iconv_close(m_cd);
        m_cd = invalid();
    }
    std::string m_to;
    std::string m_from;
    unsigned m_generation = 0;
    iconv_t m_cd = invalid();
};

struct CodePages {
    std::string printer;
    std::string system;
    unsigned generation;
};

CodePages currentCodePages() {
    std::lock_guard<std::mutex> lock(g_codePageLock);
    if (g_systemCodePage.empty())
        g_systemCodePage = localeCharset();
    if (g_printerCodePage.empty()) {
        if (iconvKnows("CP936", "UTF-16LE"))
            g_printerCodePage = "CP936";
        else if (iconvKnows("GBK", "UTF-16LE"))
            g_printerCodePage = "GBK";
        else
            g_printerCodePage = g_systemCodePage;
    }
    return {g_printerCodePage, g_systemCodePage, g_generation};
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

std::u16string toUtf16(std::string_view in) {
    std::u16string out;
    out.reserve(in.size());
    size_t i = 0;
    const size_t n = in.size();
    while (i < n) {
        const unsigned char b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out += static_cast<char16_t>(b);
            ++i;
            continue;
        }
        int extra;
        char32_t c;
        char32_t min;
        if ((b & 0xE0) == 0xC0) {
            extra = 1, c = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, c = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, c = b & 0x07, min = 0x10000;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < extra; ++k, ++j) {
            if (j >= n || (static_cast<unsigned char>(in[j]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (static_cast<unsigned char>(in[j]) & 0x3F);
        }
        if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            // A broken sequence costs one byte; a complete but invalid one
            // (overlong, surrogate, out of range) is skipped whole.
            out += kReplacement;
            i = ok ? j : i + 1;
            continue;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i = j;
    }
    return out;
}

std::string toUtf8(std::u16string_view in) {
    std::string out;
    out.reserve(in.size() * 3 / 2 + 1);
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
            in[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        appendUtf8(out, c);
    }
    return out;
}

namespace {

// Converts with iconv, one "?" for each character the code page lacks (a
// surrogate pair counts as one character, a lone surrogate as one too).
void appendWithIconv(std::string& out, std::u16string_view text, iconv_t cd) {
    const size_t start = out.size();
    out.resize(start + text.size() * 4 + 8);
    char* inPtr = const_cast<char*>(reinterpret_cast<const char*>(text.data()));
    size_t inLeft = text.size() * 2;
    char* outPtr = out.data() + start;
    size_t outLeft = out.size() - start;
    auto grow = [&] {
        const size_t used = static_cast<size_t>(outPtr - out.data());
        out.resize(out.size() * 2);
        outPtr = out.data() + used;
        outLeft = out.size() - used;
    };
    while (inLeft > 0) {
        const size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        if (r != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG) {
            grow();
            continue;
        }
        // EILSEQ or EINVAL: one character the code page cannot hold (or a
        // broken surrogate). It becomes one "?" and conversion goes on.
        if (outLeft == 0)
            grow();
        *outPtr++ = '?';
        --outLeft;
        char16_t unit;
        std::memcpy(&unit, inPtr, 2);
        size_t skip = 2;
        if (unit >= 0xD800 && unit <= 0xDBFF && inLeft >= 4) {
            char16_t next;
            std::memcpy(&next, inPtr + 2, 2);
            if (next >= 0xDC00 && next <= 0xDFFF)
                skip = 4;
        }
        skip = std::min(skip, inLeft);
        inPtr += skip;
        inLeft -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush any shift state the code page may keep.
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    out.resize(static_cast<size_t>(outPtr - out.data()));
}

// The bytes of every BMP character in a code page of one or two bytes a
// character without shift states (GBK above all), made once with iconv so
// that a receipt's text costs one lookup a character instead of an iconv
// call a piece. Entry values: below 0x100 one byte, kNoByte for a character
// the code page lacks, else lead byte * 256 + trail byte.
struct NarrowTable {
    static constexpr uint16_t kNoByte = 0xFFFF;
    std::vector<uint16_t> bytes = std::vector<uint16_t>(0x10000, kNoByte);
};

// Null when the code page does not fit such a table (UTF-8, stateful
// encodings, ASCII not mapped to itself); iconv converts then.
std::unique_ptr<NarrowTable> makeNarrowTable(const std::string& codePage) {
    iconv_t cd = iconv_open(codePage.c_str(), "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return nullptr;
    auto table = std::make_unique<NarrowTable>();
    bool fits = true;
    for (uint32_t c = 0; c < 0x10000 && fits; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue; // surrogates are handled by the converter itself
        const char16_t unit = char16_t(c);
        char* inPtr = const_cast<char*>(reinterpret_cast<const char*>(&unit));
        size_t inLeft = 2;
        char buffer[16];
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
            if (errno != EILSEQ && errno != EINVAL)
                fits = false;
            continue; // stays kNoByte
        }
        if (iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1))
            fits = false;
        const size_t n = sizeof buffer - outLeft;
        const auto* b = reinterpret_cast<const unsigned char*>(buffer);
        if (n == 1 && (c >= 0x80 || b[0] == c))
            table->bytes[c] = b[0];
        else if (n == 2 && b[0] != 0 && (b[0] << 8 | b[1]) != NarrowTable::kNoByte && c >= 0x80)
            table->bytes[c] = uint16_t(b[0] << 8 | b[1]);
        else
            fits = false;
    }
    iconv_close(cd);
    return fits ? std::move(table) : nullptr;
}

std::atomic<unsigned> g_publishedGeneration{1};

// The table of the printer code page in use, or null; cached per thread and
// renewed when the code page changes.
const NarrowTable* printerTable() {
    // Tables are made once per code page and kept for the life of the
    // process (there are one or two), so a thread may keep a plain pointer.
    static std::mutex tablesLock;
    static std::map<std::string, std::unique_ptr<const NarrowTable>>* tables =
        new std::map<std::string, std::unique_ptr<const NarrowTable>>;
    thread_local unsigned generation = 0;
    thread_local const NarrowTable* table = nullptr;
    if (generation != g_publishedGeneration.load(std::memory_order_acquire)) {
        const CodePages pages = currentCodePages();
        std::lock_guard<std::mutex> lock(tablesLock);
        auto found = tables->find(pages.printer);
        if (found == tables->end())
            found = tables->emplace(pages.printer, makeNarrowTable(pages.printer)).first;
        table = found->second.get();
        generation = pages.generation;
    }
    return table;
}

// Converts `text` through the table into `to` (room for two bytes a unit)
// and returns the end: a "?" for each character the code page lacks, one
// for a surrogate pair, one for a lone surrogate, as iconv gives.
char* convertWithTable(char* to, std::u16string_view text, const NarrowTable& table) {
    char* p = to;
    const char16_t* in = text.data();
    const char16_t* const end = in + text.size();
    const uint16_t* bytes = table.bytes.data();
    while (in < end) {
        const char16_t c = *in++;
        if (c < 0x80) {
            *p++ = char(c);
            continue;
        }
        const uint16_t v = bytes[c];
        if (v < 0x100) {
            *p++ = char(v);
        } else if (v != NarrowTable::kNoByte) {
            p[0] = char(v >> 8);
            p[1] = char(v & 0xFF);
            p += 2;
        } else {
            *p++ = '?';
            if (c >= 0xD800 && c <= 0xDBFF && in < end && *in >= 0xDC00 && *in <= 0xDFFF)
                ++in;
        }
    }
    return p;
}

} // namespace

size_t narrowInto(char* to, std::u16string_view text) {
    // Plain ASCII is the same bytes in every code page a printer speaks.
    size_t n = 0;
    while (n < text.size() && text[n] < 0x80) {
        to[n] = char(text[n]);
        ++n;
    }
    if (n == text.size())
        return n;
    const NarrowTable* table = printerTable();
    if (!table)
        return SIZE_MAX;
    return size_t(convertWithTable(to + n, text.substr(n), *table) - to);
}

void appendNarrow(std::string& out, std::u16string_view text) {
    // Receipts are made of short pieces: those are converted on the stack
    // and appended in one copy.
    constexpr size_t kShort = 64;
    char bytes[kShort * 2];
    if (text.size() <= kShort) {
        const size_t n = narrowInto(bytes, text);
        if (n != SIZE_MAX) {
            out.append(bytes, n);
            return;
        }
    } else {
        const size_t start = out.size();
        out.resize(start + text.size() * 2);
        const size_t n = narrowInto(out.data() + start, text);
        out.resize(start + (n == SIZE_MAX ? 0 : n));
        if (n != SIZE_MAX)
            return;
    }
    const CodePages pages = currentCodePages();
    thread_local Converter converter("", "");
    iconv_t cd = converter.get(pages.printer, "UTF-16LE", pages.generation);
    if (cd == Converter::invalid()) {
        out.append(text.size(), '?');
        return;
    }
    appendWithIconv(out, text, cd);
}

std::string ToNarrow(std::u16string_view text) {
    std::string out;
    appendNarrow(out, text);
    return out;
}

std::u16string ToWide(std::string_view narrow) {
    if (narrow.empty())
        return {};
    const CodePages pages = currentCodePages();
    thread_local Converter converter("", "");
    iconv_t cd = converter.get("UTF-16LE", pages.system, pages.generation);
    if (cd == Converter::invalid())
        return {};
    std::u16string out(narrow.size() + 1, u'\0');
    char* inPtr = const_cast<char*>(narrow.data());
    size_t inLeft = narrow.size();
    char* outPtr = reinterpret_cast<char*>(out.data());
    size_t outLeft = out.size() * 2;
    if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1))
        return {};
    if (iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1))
        return {};
    out.resize((out.size() * 2 - outLeft) / 2);
    return out;
}

std::string choosePrinterCodePage() {
    return currentCodePages().printer;
}

bool setPrinterCodePage(const std::string& iconvName) {
    if (!iconvKnows(iconvName, "UTF-16LE"))
        return false;
    std::lock_guard<std::mutex> lock(g_codePageLock);
    g_printerCodePage = iconvName;
    ++g_generation;
    g_publishedGeneration.store(g_generation, std::memory_order_release);
    return true;
}

std::string printerCodePage() {
    return currentCodePages().printer;
}

std::string systemCodePage() {
    return currentCodePages().system;
}

bool setSystemCodePage(const std::string& iconvName) {
    if (!iconvKnows("UTF-16LE", iconvName))
        return false;
    std::lock_guard<std::mutex> lock(g_codePageLock);
    g_systemCodePage = iconvName;
    ++g_generation;
    g_publishedGeneration.store(g_generation, std::memory_order_release);
    return true;
}

} // namespace marvix
