// Which downloads are upgrade packages, told by the name the server
// suggests. The service's pages choose the names, so the rule is kept as it
// has always been (".exe" anywhere in the name, as in "setup.exe.txt"), and
// the names this platform's installers carry are added: names ending in
// ".deb" or ".run". Letter case counts, as it always did for ".exe".
#pragma once

#include <string_view>

namespace marvix {

bool isUpgradePackageName(std::string_view suggestedName);

} // namespace marvix
