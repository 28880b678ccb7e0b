/*
 * Turns a list of session cookies into tab-separated text and back, and moves that text to and
 * from disk. Saving encodes the whole list, writes it to a temporary file and renames that over
 * the old one; loading checks the file's kind and size, reads it and decodes it line by line.
 * Escaping and unescaping must stay a matching pair: tabs and line feeds separate fields and
 * lines, so neither may appear raw in a field. Nothing is shared between calls, and failures come
 * back as false or an empty list.
 */
#include "browser/session_cookies.h"

#include "common/paths.h"
#include "common/unique_fd.h"

#include <glib.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix {

namespace {

constexpr char kHeader[] = "marvix-session-cookies 1";

// Tab and line feed fall under the control characters, and '%' must be escaped because it starts
// an escape. Bytes from 0x80 up pass, so UTF-8 stays as it is.
bool needsEscape(unsigned char c) {
    return c == '%' || c < 0x20 || c == 0x7f;
}

void appendField(std::string& out, const std::string& field) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : field) {
        const auto byte = static_cast<unsigned char>(c);
        if (needsEscape(byte)) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool decodeField(std::string_view field, std::string& out) {
    out.clear();
    for (size_t i = 0; i < field.size(); ++i) {
        const auto byte = static_cast<unsigned char>(field[i]);
        if (field[i] == '%') {
            // Both digits must lie inside the field: "%4" has size 2, so 0 + 2 >= 2 refuses it,
            // while "%41" passes and gives 'A'.
            if (i + 2 >= field.size())
                return false;
            const int high = hexValue(field[i + 1]);
            const int low = hexValue(field[i + 2]);
            if (high < 0 || low < 0)
                return false;
            out += static_cast<char>(high << 4 | low);
            i += 2;
        } else if (byte < 0x20 || byte == 0x7f) {
            return false;
        } else {
            out += field[i];
        }
    }
    return true;
}

const char* sameSiteText(CookieSameSite sameSite) {
    switch (sameSite) {
    case CookieSameSite::None:
        return "none";
    case CookieSameSite::Lax:
        return "lax";
    case CookieSameSite::Strict:
        return "strict";
    case CookieSameSite::Unset:
        break;
    }
    return "-";
}

bool parseSameSite(std::string_view text, CookieSameSite& sameSite) {
    if (text == "-")
        sameSite = CookieSameSite::Unset;
    else if (text == "none")
        sameSite = CookieSameSite::None;
    else if (text == "lax")
        sameSite = CookieSameSite::Lax;
    else if (text == "strict")
        sameSite = CookieSameSite::Strict;
    else
        return false;
    return true;
}

// Sets flags but clears none, so the cookie must come in with both false; parseLine resets it
// first. An empty field is refused, since "no flags" is written as "-".
bool parseFlags(std::string_view text, StoredCookie& cookie) {
    if (text == "-")
        return true;
    if (text.empty())
        return false;
    for (char c : text) {
        if (c == 's')
            cookie.secure = true;
        else if (c == 'h')
            cookie.httpOnly = true;
        else
            return false;
    }
    return true;
}

bool parseLine(std::string_view line, StoredCookie& cookie) {
    std::string_view fields[6];
    size_t count = 0;
    size_t start = 0;
    while (true) {
        const size_t tab = line.find('\t', start);
        // Tested before the store, so a sixth tab ends the parse instead of writing past the
        // array's end.
        if (count == 6)
            return false;
        fields[count++] = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
        if (tab == std::string_view::npos)
            break;
        start = tab + 1;
    }
    if (count != 6)
        return false;
    cookie = StoredCookie();
    // Stops at the first bad field and may leave the cookie half filled, so callers must drop it
    // on false. Path and value may be empty, domain and name may not.
    return decodeField(fields[0], cookie.domain) && decodeField(fields[1], cookie.path) &&
           parseFlags(fields[2], cookie) && parseSameSite(fields[3], cookie.sameSite) &&
           decodeField(fields[4], cookie.name) && decodeField(fields[5], cookie.value) &&
           !cookie.domain.empty() && !cookie.name.empty();
}

} // namespace

bool StoredCookie::operator==(const StoredCookie& other) const {
    return name == other.name && value == other.value && domain == other.domain &&
           path == other.path && secure == other.secure && httpOnly == other.httpOnly &&
           sameSite == other.sameSite;
}

std::string sessionCookiesPath() {
    const std::string folder = cacheFolder();
    return folder.empty() ? std::string() : folder + "session-cookies";
}

std::string encodeSessionCookies(const std::vector<StoredCookie>& cookies) {
    std::string text = std::string(kHeader) + "\n";
    for (const StoredCookie& cookie : cookies) {
        appendField(text, cookie.domain);
        text += '\t';
        appendField(text, cookie.path);
        text += '\t';
        std::string flags;
        if (cookie.secure)
            flags += 's';
        if (cookie.httpOnly)
            flags += 'h';
        text += flags.empty() ? "-" : flags;
        text += '\t';
        text += sameSiteText(cookie.sameSite);
        text += '\t';
        appendField(text, cookie.name);
        text += '\t';
        appendField(text, cookie.value);
        text += '\n';
    }
    return text;
}

std::vector<StoredCookie> decodeSessionCookies(const std::string& text) {
    std::vector<StoredCookie> cookies;
    std::string_view rest(text);
    bool first = true;
    while (!rest.empty() && cookies.size() < kMaxStoredCookies) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Lets a file with CR LF line ends load. No data is lost, since a carriage return inside a
        // value is stored as "%0D".
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (first) {
            if (line != kHeader)
                return {};
            first = false;
            continue;
        }
        StoredCookie cookie;
        if (parseLine(line, cookie))
            cookies.push_back(std::move(cookie));
    }
    return cookies;
}

bool saveSessionCookies(const std::string& path, const std::vector<StoredCookie>& cookies) {
    if (path.empty())
        return false;
    if (cookies.empty())
        return removeSessionCookies(path);

    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        g_mkdir_with_parents(path.substr(0, slash).c_str(), 0700);

    const std::string text = encodeSessionCookies(cookies);
    // Same folder as the target, because rename replaces a file atomically only within one file
    // system. mkostemp writes the chosen name over the six X's, and rename and unlink below use
    // it.
    std::string temporary = path + ".XXXXXX";
    UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC)); // mode 0600
    if (!fd)
        return false;
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a power cut could leave the new
    // name on an empty or partial file.
    const bool complete = written == text.size() && ::fsync(fd.get()) == 0;
    fd.reset();
    if (!complete || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::vector<StoredCookie> loadSessionCookies(const std::string& path) {
    if (path.empty())
        return {};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<unsigned long long>(info.st_size) > kMaxSessionCookiesFileBytes)
        return {};
    std::string text;
    char buffer[16384];
    // The limit is checked again while reading, since the file can grow after fstat. The last
    // chunk may carry the text past it, and the test after the loop then refuses the whole file.
    while (text.size() <= kMaxSessionCookiesFileBytes) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    if (text.size() > kMaxSessionCookiesFileBytes)
        return {};
    return decodeSessionCookies(text);
}

bool removeSessionCookies(const std::string& path) {
    if (path.empty())
        return true;
    // A file that was not there counts as removed, so saving an empty list succeeds on a first run
    // too.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

} // namespace marvix
