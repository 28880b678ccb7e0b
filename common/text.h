// Text conversions. Inside the program every text is a UTF-16 wide string
// (std::u16string); narrow strings appear only at the edges: UTF-8 towards
// the browser, files and the terminal, the printer code page towards
// receipt printers, and the locale's character set for device data.
//
// All functions are thread-safe. None throws on bad input.
#pragma once

#include <string>
#include <string_view>

namespace marvix {

// UTF-8 <-> UTF-16. Malformed input (bad UTF-8 bytes, unpaired surrogates)
// becomes U+FFFD so that no text is silently truncated.
std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view text);

// Wide to narrow in the printer code page, the whole string. A character the
// code page cannot represent becomes one "?" byte (one for a surrogate pair,
// one for a lone surrogate). GBK and other code pages of one or two bytes a
// character convert through a table made from iconv once, with iconv's bytes.
std::string ToNarrow(std::u16string_view text);
// The same, appended to `out`.
void appendNarrow(std::string& out, std::u16string_view text);
// The same into `to`, which has room for two bytes a unit of `text`, when
// that can be done without iconv (plain ASCII, or a code page converted by
// table): returns the number of bytes written. Otherwise returns SIZE_MAX
// and `to` holds nothing useful.
size_t narrowInto(char* to, std::u16string_view text);

// Narrow to wide from the system code page (the locale's character set), the
// whole string. Input that does not convert gives an empty text.
std::u16string ToWide(std::string_view narrow);

// Chooses the printer code page once: GBK (code page 936) when iconv offers
// it, else the locale's character set. Start-up calls it before the print
// thread starts; it returns the iconv name chosen.
std::string choosePrinterCodePage();

// Sets the printer code page explicitly (an iconv name such as "GBK" or
// "UTF-8"). Returns false, leaving the code page as it was, when iconv does
// not know the name. Meant for tests and tools; call before any conversion
// runs on another thread.
bool setPrinterCodePage(const std::string& iconvName);

// The printer code page in use; chosen on first use when nobody chose it.
std::string printerCodePage();

// The system code page: the character set of the user's locale
// (LC_CTYPE from the environment), "UTF-8" when the locale says nothing.
std::string systemCodePage();
// Replaces the system code page (tests). Returns false for an unknown name.
bool setSystemCodePage(const std::string& iconvName);

} // namespace marvix
