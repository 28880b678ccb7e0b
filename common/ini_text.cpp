#include "common/ini_text.h"

#include <utility>

namespace marvix {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    }
    return true;
}

std::string_view unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

struct Line {
    enum Kind { Blank, Comment, Section, Key, Stray };
    Kind kind = Blank;
    std::string_view name; // of a section or a key, without blanks
    size_t valueStart = 0; // a key's value in the text, without blanks around it
    size_t valueEnd = 0;
    size_t next = 0; // where the following line begins
};

Line classify(std::string_view text, size_t start, size_t end) {
    Line line;
    size_t b = start;
    while (b < end && isBlank(text[b]))
        ++b;
    size_t e = end;
    while (e > b && isBlank(text[e - 1]))
        --e;
    if (b == e)
        return line;
    if (text[b] == ';' || text[b] == '#') {
        line.kind = Line::Comment;
        return line;
    }
    if (text[b] == '[') {
        // A header without its "]" still opens a section, so that the keys
        // under it do not count for the section before.
        size_t close = text.find(']', b + 1);
        if (close == std::string_view::npos || close > e)
            close = e;
        line.kind = Line::Section;
        line.name = trim(text.substr(b + 1, close - b - 1));
        return line;
    }
    size_t equals = text.find('=', b);
    if (equals == std::string_view::npos || equals >= e) {
        line.kind = Line::Stray;
        return line;
    }
    line.name = trim(text.substr(b, equals - b));
    if (line.name.empty()) {
        line.kind = Line::Stray;
        return line;
    }
    line.kind = Line::Key;
    size_t v = equals + 1;
    while (v < e && isBlank(text[v]))
        ++v;
    line.valueStart = v;
    line.valueEnd = e;
    return line;
}

// Calls `visit` with each line of `text` until it returns false.
template <typename Visit> void forEachLine(std::string_view text, Visit visit) {
    size_t pos =
        text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
    while (pos < text.size()) {
        size_t newline = text.find('\n', pos);
        size_t end = newline == std::string_view::npos ? text.size() : newline;
        size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
        if (end > pos && text[end - 1] == '\r')
            --end;
        Line line = classify(text, pos, end);
        line.next = next;
        if (!visit(line))
            return;
        pos = next;
    }
}

bool hasAny(std::string_view s, std::string_view chars) {
    return s.find_first_of(chars) != std::string_view::npos;
}

constexpr std::string_view kLineBreaks("\r\n\0", 3);

bool writableSection(std::string_view section) {
    return !section.empty() && trim(section) == section && !hasAny(section, kLineBreaks) &&
           !hasAny(section, "]");
}

bool writableKey(std::string_view key) {
    return !key.empty() && trim(key) == key && !hasAny(key, kLineBreaks) && !hasAny(key, "=") &&
           key.front() != ';' && key.front() != '#' && key.front() != '[';
}

} // namespace

std::optional<std::string> findIniValue(std::string_view text, std::string_view section,
                                        std::string_view key) {
    std::optional<std::string> value;
    bool inSection = false;
    forEachLine(text, [&](const Line& line) {
        if (line.kind == Line::Section) {
            inSection = sameName(line.name, section);
        } else if (line.kind == Line::Key && inSection && sameName(line.name, key)) {
            value =
                std::string(unquote(text.substr(line.valueStart, line.valueEnd - line.valueStart)));
            return false;
        }
        return true;
    });
    return value;
}

bool setIniValue(std::string& text, std::string_view section, std::string_view key,
                 std::string_view value) {
    if (!writableSection(section) || !writableKey(key) || hasAny(value, kLineBreaks))
        return false;
    // A file in UTF-16 is not understood here; adding UTF-8 lines to it would
    // spoil it.
    if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0)
        return false;

    // New lines end the way the file's first line does.
    size_t firstNewline = text.find('\n');
    const std::string_view eol =
        firstNewline != std::string::npos && firstNewline > 0 && text[firstNewline - 1] == '\r'
            ? "\r\n"
            : "\n";

    bool inSection = false;
    bool inFirstSection = false;
    bool sectionFound = false;
    std::optional<std::pair<size_t, size_t>> oldValue;
    size_t insertAt = 0; // after the last key of the first section of that name
    bool anyContent = false;
    bool lastLineBlank = false;
    forEachLine(text, [&](const Line& line) {
        anyContent = anyContent || line.kind != Line::Blank;
        lastLineBlank = line.kind == Line::Blank;
        if (line.kind == Line::Section) {
            inSection = sameName(line.name, section);
            inFirstSection = inSection && !sectionFound;
            if (inFirstSection) {
                sectionFound = true;
                insertAt = line.next;
            }
        } else if (line.kind == Line::Key && inSection) {
            if (sameName(line.name, key)) {
                oldValue.emplace(line.valueStart, line.valueEnd - line.valueStart);
                return false;
            }
            if (inFirstSection)
                insertAt = line.next;
        }
        return true;
    });
    if (oldValue) {
        text.replace(oldValue->first, oldValue->second, value);
        return true;
    }

    // The file's last line may lack its line end, or have only the carriage
    // return of one: the line feed alone completes that, where a whole line
    // end would leave the CR in the line's value.
    const std::string_view closeLast = !text.empty() && text.back() == '\r' ? "\n" : eol;
    std::string keyLine = std::string(key) + "=" + std::string(value);
    keyLine += eol;
    if (sectionFound) {
        if (insertAt == text.size() && !text.empty() && text.back() != '\n')
            keyLine.insert(0, closeLast);
        text.insert(insertAt, keyLine);
        return true;
    }
    std::string added;
    if (!text.empty() && text.back() != '\n' && text != kByteOrderMark)
        added += closeLast;
    // A blank line between the sections, unless the file ends with one.
    if (anyContent && !lastLineBlank)
        added += eol;
    added += "[" + std::string(section) + "]";
    added += eol;
    added += keyLine;
    text += added;
    return true;
}

} // namespace marvix
