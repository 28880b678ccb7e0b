// The text of an INI settings file, read and changed in memory. The dialect is
// the one the counter's settings files have always been written in, by hand,
// by installers and by the Windows profile functions:
// - a UTF-8 byte-order mark at the start is skipped; LF and CRLF line ends;
// - lines beginning with ";" or "#" are comments; lines without "=" and keys
//   before the first section are ignored;
// - section and key names compare without regard to ASCII case; blanks around
//   names and values are dropped, and so is one pair of quotes around a value;
// - when a key appears more than once, its first line counts.
// Pure functions on strings; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marvix {

// The value of `key` in `section`; nullopt when the section or key is missing.
std::optional<std::string> findIniValue(std::string_view text, std::string_view section,
                                        std::string_view key);

// Sets `key` in `section` to `value` by changing the value on the key's line
// only; every other byte of `text` stays. A missing key is added after the
// last key of its section, a missing section at the end of the text, with the
// text's own line ends. False, with `text` unchanged, when the names or the
// value cannot be written without changing other lines (a line break or a
// NUL byte, a "=" in the key, a "]" in the section, names that are empty or
// would read back differently: blanks around them, a key that begins with
// ";", "#" or "["), or when `text` is in UTF-16 (it begins with a UTF-16
// byte-order mark), which this dialect does not cover.
bool setIniValue(std::string& text, std::string_view section, std::string_view key,
                 std::string_view value);

} // namespace marvix
