// Reading back what a test made the software log say.
#pragma once

#include <string>

namespace marvix::test {

// Today's software log in folder `logFolder` (ending with "/"), as UTF-8
// without the byte order mark; empty when nothing was logged there.
std::string softwareLog(const std::string& logFolder);

} // namespace marvix::test
