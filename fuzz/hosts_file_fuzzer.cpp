// The hosts rewrite over any hosts file a shop may have: our pinned lines of
// the managed domains removed, new pinned lines added, in a scratch copy;
// then the clean-up at exit and the hosts service's sweep of every pinned
// line.
//
// Input: header lines up to a line "---", each "domain NAME" (a managed
// domain, as a channel list may name it) or "add ADDRESS NAME" (a line to pin,
// as the resolution makes it; its name is managed too, an address that is not
// a dotted IPv4 address is left out, as the resolution never chooses one);
// everything after "---" is the hosts file as found.
//
// What must hold, worked out here independently of the code under test: a
// line is ours when it is exactly "ADDRESS NAME # marvixshop" (a dotted IPv4
// address, one space, a managed name, one space, the mark; a carriage return
// before the line feed allowed); only those are removed, every other line
// stays byte for byte, the new lines follow them, and a file with nothing to
// remove or add is not touched.
#include "fuzz/fuzz_support.h"
#include "net/hosts_file.h"

using namespace marvix;

namespace {

constexpr std::string_view kMark = " # marvixshop";

// The lines of a file, each with its line feed; a last line without one as it is.
std::vector<std::string> linesOf(std::string_view contents) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        end = end == std::string_view::npos ? contents.size() : end + 1;
        lines.emplace_back(contents.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines)
        all += line;
    return all;
}

// Four decimal numbers of 0 to 255 without leading zeros, with dots between.
bool dottedAddress(std::string_view text) {
    int parts = 0;
    size_t at = 0;
    for (;;) {
        size_t digits = 0;
        unsigned value = 0;
        while (at + digits < text.size() && text[at + digits] >= '0' && text[at + digits] <= '9' &&
               digits < 4) {
            value = value * 10 + unsigned(text[at + digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[at] == '0'))
            return false;
        at += digits;
        if (++parts == 4)
            return at == text.size();
        if (at == text.size() || text[at] != '.')
            return false;
        ++at;
    }
}

// Whether `line` is one of ours: for one of `domains`, or, when `domains` is
// null, for any name without a blank (what the sweep takes).
bool ours(std::string_view line, const std::vector<std::string>* domains) {
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.size() < kMark.size() || line.substr(line.size() - kMark.size()) != kMark)
        return false;
    line.remove_suffix(kMark.size());
    if (!domains) {
        const size_t space = line.find(' ');
        return space != std::string_view::npos && dottedAddress(line.substr(0, space)) &&
               space + 1 < line.size() && line.find(' ', space + 1) == std::string_view::npos;
    }
    for (const std::string& domain : *domains) {
        if (domain.empty() || line.size() < domain.size() + 1)
            continue;
        const size_t space = line.size() - domain.size() - 1;
        if (line[space] == ' ' && line.substr(space + 1) == domain &&
            dottedAddress(line.substr(0, space)))
            return true;
    }
    return false;
}

// The file without our lines. The line feeds stay with their lines, except
// that a last line of ours without one takes the line feed of the line
// before: we wrote that feed ourselves when we added our lines.
std::vector<std::string> withoutOurs(std::string_view contents,
                                     const std::vector<std::string>* domains) {
    std::vector<std::string> kept;
    for (const std::string& line : linesOf(contents)) {
        if (!ours(line, domains)) {
            kept.push_back(line);
        } else if (line.back() != '\n' && !kept.empty()) {
            kept.back().pop_back();
            if (kept.back().empty())
                kept.pop_back();
        }
    }
    return kept;
}

// The kept lines, then the new ones; a file whose last kept line has no line
// feed keeps that ending.
std::string pinned(std::vector<std::string> kept, const std::vector<std::string>& added) {
    if (added.empty())
        return joined(kept);
    const bool openEnd = !kept.empty() && kept.back().back() != '\n';
    std::string all = joined(kept);
    if (openEnd)
        all += '\n';
    all += joined(added);
    if (openEnd)
        all.pop_back();
    return all;
}

// Checks what one rewrite of a file holding `before` did: with nothing to
// change the file is not touched, else it holds `expected`.
void expectRewrite(const std::string& path, HostsResult result, const std::string& before,
                   const std::string& expected, bool nothingToChange) {
    const std::string after = fuzz::readWholeFile(path);
    if (nothingToChange) {
        if (result != HostsResult::Unchanged)
            fuzz::fail("a hosts file with nothing to change was not left alone");
        if (after != before)
            fuzz::fail("a hosts file with nothing to change was changed");
        return;
    }
    if (result != HostsResult::Written)
        fuzz::fail("a writable hosts file with lines to change was not rewritten");
    if (after != expected)
        fuzz::fail("the file is not the shop's lines followed by the new ones");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useScratchAsClientFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> domains, added;
    auto manage = [&](std::string_view domain) {
        for (const std::string& known : domains)
            if (known == domain)
                return;
        domains.emplace_back(domain);
    };
    for (;;) {
        const size_t end = input.find('\n');
        if (end == std::string_view::npos)
            return 0;
        const std::string_view line = input.substr(0, end);
        input.remove_prefix(end + 1);
        if (line == "---")
            break;
        if (line.substr(0, 7) == "domain ") {
            manage(line.substr(7));
        } else if (line.substr(0, 4) == "add ") {
            const std::string_view pin = line.substr(4);
            const size_t space = pin.find(' ');
            if (space == std::string_view::npos || !dottedAddress(pin.substr(0, space)) ||
                space + 1 == pin.size())
                continue;
            manage(pin.substr(space + 1));
            added.push_back(pinnedHostsLine(std::string(pin.substr(0, space)),
                                            std::string(pin.substr(space + 1))));
        }
    }
    const std::string path = fuzz::scratchFolder() + "hosts";
    const std::string original(input);
    fuzz::writeWholeFile(path, original);

    for (const std::string& line : added) {
        if (!ours(line, &domains))
            fuzz::fail("a pinned line that is not in the form of ours");
    }
    const std::vector<std::string> shops = withoutOurs(original, &domains);
    if (keptHostsLines(original, domains) != shops)
        fuzz::fail("the kept lines are not the file without our lines");

    // The resolution pins its lines, replacing ours of an earlier run.
    const std::string shopsOnly = joined(shops);
    const bool noneOfOurs = shopsOnly == original;
    expectRewrite(path, rewriteHostsFile(path, domains, added), original, pinned(shops, added),
                  noneOfOurs && added.empty());
    const std::string pinnedFile = fuzz::readWholeFile(path);

    // The exit clean-up takes them out again, whatever the shop had around them;
    // a second one finds nothing to do.
    expectRewrite(path, rewriteHostsFile(path, domains, {}), pinnedFile, shopsOnly,
                  pinnedFile == shopsOnly);
    expectRewrite(path, rewriteHostsFile(path, domains, {}), shopsOnly, shopsOnly, true);

    // The hosts service's sweep takes every pinned line, whatever its name.
    fuzz::writeWholeFile(path, pinnedFile);
    const std::string swept = joined(withoutOurs(pinnedFile, nullptr));
    expectRewrite(path, removeAllPinnedLines(path), pinnedFile, swept, swept == pinnedFile);

    fuzz::emptyFolder(fuzz::scratchFolder());
    return 0;
}
