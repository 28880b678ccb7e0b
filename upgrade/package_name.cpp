/*
 * Tells packages by two tests: ".exe" counts anywhere in the name, ".deb" and ".run" only at its
 * end, so "a.deb.txt" is refused.
 */
#include "upgrade/package_name.h"

namespace marvix {

namespace {
bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}
} // namespace

bool isUpgradePackageName(std::string_view suggestedName) {
    return suggestedName.find(".exe") != std::string_view::npos ||
           endsWith(suggestedName, ".deb") || endsWith(suggestedName, ".run");
}

} // namespace marvix
