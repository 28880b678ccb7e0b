// Lookups answered from a hosts-format file: no DNS traffic at all.
#include "tools/net/commands.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace marvix::tools {

namespace {

class FileNameLookup : public NameLookup {
public:
    explicit FileNameLookup(const std::string& path) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            // Without a '#', find gives npos and substr keeps the whole line. A line left blank
            // has no first word and is skipped below.
            line = line.substr(0, line.find('#'));
            std::istringstream words(line);
            std::string address, name;
            if (!(words >> address))
                continue;
            while (words >> name)
                m_names.emplace(name, address);
        }
    }
    bool empty() const { return m_names.empty(); }
    std::string firstIPv4(const std::string& domain) override {
        auto found = m_names.find(domain);
        return found == m_names.end() ? std::string() : found->second;
    }

private:
    std::multimap<std::string, std::string> m_names;
};

} // namespace

std::shared_ptr<NameLookup> loadNameFile(const std::string& path) {
    auto lookup = std::make_shared<FileNameLookup>(path);
    // A file that cannot be opened ends up here too, as it yields no lines. This is only a
    // warning: the empty lookup is still returned, so names fail to resolve instead of going to
    // the system resolver.
    if (lookup->empty())
        std::fprintf(stderr, "marvixshop-net: no names in %s\n", path.c_str());
    return lookup;
}

} // namespace marvix::tools
