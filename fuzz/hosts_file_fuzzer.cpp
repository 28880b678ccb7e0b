// The hosts rewrite over any hosts file a shop may have: the managed
// domains' lines removed, the new lines added, in a scratch copy.
//
// Input: header lines up to a line "---", each "domain NAME" (a managed
// domain, as a channel list may name it) or "add TEXT" (a line to write,
// given its line feed); everything after "---" is the hosts file as found.
#include "fuzz/fuzz_support.h"
#include "net/hosts_file.h"

using namespace marvix;

namespace {

// The hosts file split into lines, each with its line feed (a last line
// without one gets it), as the rewrite sees them.
std::vector<std::string> linesOf(std::string_view contents) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        if (end == std::string_view::npos)
            end = contents.size();
        lines.emplace_back(contents.substr(start, end - start));
        lines.back() += '\n';
        start = end + 1;
    }
    return lines;
}

bool mentionsAny(const std::string& line, const std::vector<std::string>& domains) {
    for (const std::string& domain : domains) {
        if (line.find(domain) != std::string::npos)
            return true;
    }
    return false;
}

bool blank(const std::string& line) {
    return line.find_first_not_of(" \t\r\n") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useScratchAsClientFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> domains, added;
    for (;;) {
        const size_t end = input.find('\n');
        if (end == std::string_view::npos)
            return 0;
        const std::string_view line = input.substr(0, end);
        input.remove_prefix(end + 1);
        if (line == "---")
            break;
        if (line.substr(0, 7) == "domain ")
            domains.emplace_back(line.substr(7));
        else if (line.substr(0, 4) == "add ")
            added.push_back(std::string(line.substr(4)) + "\n");
    }
    const std::string path = fuzz::scratchFolder() + "hosts";
    fuzz::writeWholeFile(path, input);

    const std::vector<std::string> kept = keptHostsLines(std::string(input), domains);
    if (rewriteHostsFile(path, domains, added) != HostsResult::Written)
        fuzz::fail("a writable hosts file was not rewritten");
    const std::string result = fuzz::readWholeFile(path);

    std::string expected;
    for (const std::string& line : kept)
        expected += line;
    for (const std::string& line : added)
        expected += line;
    if (result != expected)
        fuzz::fail("the file is not the kept lines followed by the new ones");

    // Lines are only ever dropped, never changed or moved, and a line that
    // names no managed domain is the shop's own and stays.
    const std::vector<std::string> original = linesOf(input);
    size_t next = 0;
    for (const std::string& line : kept) {
        while (next < original.size() && original[next] != line)
            ++next;
        if (next == original.size())
            fuzz::fail("a kept line that was not in the file, or out of its place");
        ++next;
    }
    size_t at = 0;
    for (const std::string& line : original) {
        if (blank(line) || mentionsAny(line, domains))
            continue;
        while (at < kept.size() && kept[at] != line)
            ++at;
        if (at == kept.size())
            fuzz::fail("a line of the shop's own was removed");
        ++at;
    }
    fuzz::emptyFolder(fuzz::scratchFolder());
    return 0;
}
