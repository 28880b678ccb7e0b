// INI settings files as a shop or an installer may have left them: read,
// then one value written, the way the client reads and changes service.ini,
// ordex.ini and config.ini.
//
// Input: the first line is "SECTION|KEY|VALUE", the value to write (its bytes
// are folded into plain letters, digits and a few signs, since the client
// only ever writes such values); the rest is the file as found.
#include "common/settings.h"
#include "fuzz/fuzz_support.h"

#include <utility>

using namespace marvix;

namespace {

const std::string kMissing = "\x01missing";

std::string plain(std::string_view text, bool spaces) {
    static const char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.";
    std::string out;
    for (unsigned char c : text.substr(0, 64))
        out += spaces && c == ' ' ? ' ' : kLetters[c % (sizeof(kLetters) - 1)];
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    while (!out.empty() && out.front() == ' ')
        out.erase(0, 1);
    return out;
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
    std::string section = plain(header.substr(0, bar1), false);
    std::string key = plain(header.substr(bar1 + 1, bar2 - bar1 - 1), false);
    const std::string value = plain(header.substr(bar2 + 1), true);
    if (section.empty() || key.empty())
        return 0;

    const std::string path = fuzz::scratchFolder() + "settings.ini";
    fuzz::writeWholeFile(path, file);

    const auto names = namesIn(file);
    std::vector<std::string> before;
    for (const auto& [s, k] : names)
        before.push_back(readIniString(path, s, k, kMissing));
    (void)readIniInt(path, section, key, -7);

    if (!writeIniString(path, section, key, value))
        fuzz::fail("a value could not be written to a writable file");
    if (readIniString(path, section, key, kMissing) != value)
        fuzz::fail("the value written does not read back");
    // Writing one value changes that value only.
    for (size_t i = 0; i < names.size(); ++i) {
        const auto& [s, k] = names[i];
        if (sameIgnoringCase(s, section) && sameIgnoringCase(k, key))
            continue;
        if (readIniString(path, s, k, kMissing) != before[i])
            fuzz::fail("writing one value changed another");
    }
    fuzz::emptyFolder(fuzz::scratchFolder());
    return 0;
}
