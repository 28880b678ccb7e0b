// INI settings files as a shop or an installer may have left them: read,
// then one value written, the way the client reads and changes service.ini,
// ordex.ini and config.ini.
//
// Input: the first line is "SECTION|KEY|VALUE", the value to write (each at
// most 64 bytes, taken as they are; "\\n" stands for a line feed); the rest is
// the file as found. Blanks and quotes around the value are dropped, since
// the client never writes such values and the dialect drops them on reading.
//
// The writer must refuse exactly what it documents it cannot write (a line
// break or NUL in a name or the value, "=" in the key, "]" in the section,
// names that are empty, have blanks around them or start a comment or a
// section, a UTF-16 file), leaving the file as it was; anything else is
// written, reads back, and changes one place of the file only: the value on
// its line, or the lines added for a missing key.
#include "common/settings.h"
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <utility>

using namespace marvix;

namespace {

const std::string kMissing = "\x01missing";

// The bytes as they are, "\\n" as a line feed, at most 64 of them.
std::string field(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size() && out.size() < 64; ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isQuote(char c) {
    return c == '"' || c == '\'';
}

// A value as the client may write it: no blanks around it, not quoted.
std::string plainValue(std::string value) {
    for (;;) {
        while (!value.empty() && isBlank(value.back()))
            value.pop_back();
        while (!value.empty() && isBlank(value.front()))
            value.erase(0, 1);
        if (value.size() >= 2 && isQuote(value.front()) && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        else
            return value;
    }
}

bool hasAny(const std::string& text, std::string_view chars) {
    return text.find_first_of(chars) != std::string::npos;
}

constexpr std::string_view kBreaks("\r\n\0", 3);

// What the writer documents it cannot write as one line that reads back.
bool refused(const std::string& file, const std::string& section, const std::string& key,
             const std::string& value) {
    auto badName = [](const std::string& name) {
        return name.empty() || isBlank(name.front()) || isBlank(name.back()) ||
               hasAny(name, kBreaks);
    };
    return badName(section) || hasAny(section, "]") || badName(key) || hasAny(key, "=") ||
           key.front() == ';' || key.front() == '#' || key.front() == '[' ||
           hasAny(value, kBreaks) || file.compare(0, 2, "\xFF\xFE") == 0 ||
           file.compare(0, 2, "\xFE\xFF") == 0;
}

std::string_view trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The longest common beginning and end of two texts.
size_t commonPrefix(const std::string& a, const std::string& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    return n;
}

size_t commonSuffix(const std::string& a, const std::string& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n])
        ++n;
    return n;
}

std::string_view unquoted(std::string_view value) {
    if (value.size() >= 2 && isQuote(value.front()) && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// Whether `result` is `original` with one run of bytes for which `fits`
// holds replaced by `value`. Where the run lies may be ambiguous when the
// bytes repeat: one of the places is enough.
template <typename Fits>
bool replacedOnce(const std::string& original, const std::string& result, const std::string& value,
                  Fits fits) {
    if (original.size() + value.size() < result.size())
        return false;
    const size_t length = original.size() + value.size() - result.size();
    const size_t prefix = commonPrefix(original, result);
    const size_t suffix = commonSuffix(original, result);
    for (size_t at = 0; at <= prefix && at + length <= original.size(); ++at) {
        if (original.size() - at - length <= suffix &&
            result.compare(at, value.size(), value) == 0 &&
            fits(std::string_view(original).substr(at, length)))
            return true;
    }
    return false;
}

// Whether `result` is `original` with bytes for which `fits` holds inserted
// at one place.
template <typename Fits>
bool addedOnce(const std::string& original, const std::string& result, Fits fits) {
    if (result.size() < original.size())
        return false;
    const size_t length = result.size() - original.size();
    const size_t prefix = commonPrefix(original, result);
    const size_t suffix = commonSuffix(original, result);
    for (size_t at = original.size() - std::min(suffix, original.size()); at <= prefix; ++at) {
        if (fits(std::string_view(result).substr(at, length)))
            return true;
    }
    return false;
}

// The lines the writer adds for a missing key: line ends to close the file's
// last line and to leave a blank line, the section's header when it was
// missing too, then the key's line.
bool additionForm(std::string_view added, const std::string& section, const std::string& key,
                  const std::string& value) {
    auto take = [&](std::string_view what) {
        if (added.substr(0, what.size()) != what)
            return false;
        added.remove_prefix(what.size());
        return true;
    };
    auto lineEnd = [&] { return take("\r\n") || take("\n"); };
    lineEnd();
    lineEnd();
    if (take("[" + section + "]") && !lineEnd())
        return false;
    return take(key + "=" + value) && lineEnd() && added.empty();
}

// The section and key names the file seems to hold, found the naive way; the
// reader decides what they really are.
std::vector<std::pair<std::string, std::string>> namesIn(std::string_view file) {
    std::vector<std::pair<std::string, std::string>> names;
    std::string section;
    for (std::string_view line : fuzz::splitLines(file)) {
        line = trim(line);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            section = std::string(trim(line.substr(1, line.size() - 2)));
            continue;
        }
        const size_t equals = line.find('=');
        if (equals != std::string_view::npos && equals > 0 && names.size() < 16)
            names.emplace_back(section, std::string(trim(line.substr(0, equals))));
    }
    return names;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useScratchAsClientFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t end = input.find('\n');
    if (end == std::string_view::npos)
        return 0;
    const std::string_view header = input.substr(0, end);
    const std::string_view file = input.substr(end + 1);
    const size_t bar1 = header.find('|');
    const size_t bar2 = bar1 == std::string_view::npos ? bar1 : header.find('|', bar1 + 1);
    if (bar2 == std::string_view::npos)
        return 0;
    const std::string section = field(header.substr(0, bar1));
    const std::string key = field(header.substr(bar1 + 1, bar2 - bar1 - 1));
    const std::string value = plainValue(field(header.substr(bar2 + 1)));

    const std::string path = fuzz::scratchFolder() + "settings.ini";
    const std::string original(file);
    fuzz::writeWholeFile(path, original);

    const auto names = namesIn(file);
    std::vector<std::string> before;
    for (const auto& [s, k] : names)
        before.push_back(readIniString(path, s, k, kMissing));
    const std::string oldValue = readIniString(path, section, key, kMissing);
    const bool existed = oldValue != kMissing;
    (void)readIniInt(path, section, key, -7);

    const bool written = writeIniString(path, section, key, value);
    const std::string result = fuzz::readWholeFile(path);
    if (refused(original, section, key, value)) {
        if (written)
            fuzz::fail("a value the writer cannot write was written");
        if (result != original)
            fuzz::fail("a refused write changed the file");
        fuzz::emptyFolder(fuzz::scratchFolder());
        return 0;
    }
    if (!written)
        fuzz::fail("a value could not be written to a writable file");
    if (readIniString(path, section, key, kMissing) != value)
        fuzz::fail("the value written does not read back");

    // One place changed: the old value where it stood, or a missing key's
    // line (and its section's) where the writer put it; every other byte
    // stays.
    const bool oneChange =
        existed ? replacedOnce(original, result, value,
                               [&](std::string_view raw) {
                                   return (raw.empty() ||
                                           (!isBlank(raw.front()) && !isBlank(raw.back()))) &&
                                          unquoted(raw) == oldValue;
                               })
                : addedOnce(original, result, [&](std::string_view added) {
                      return additionForm(added, section, key, value);
                  });
    if (!oneChange)
        fuzz::fail("writing a value changed more of the file than its value or its new line");

    // Writing one value changes that value only.
    for (size_t i = 0; i < names.size(); ++i) {
        const auto& [s, k] = names[i];
        if (sameIgnoringCase(s, section) && sameIgnoringCase(k, key))
            continue;
        if (readIniString(path, s, k, kMissing) != before[i])
            fuzz::fail("writing one value changed another");
    }
    // The same value again leaves the file as it is.
    if (!writeIniString(path, section, key, value) || fuzz::readWholeFile(path) != result)
        fuzz::fail("writing the same value again changed the file");
    fuzz::emptyFolder(fuzz::scratchFolder());
    return 0;
}
