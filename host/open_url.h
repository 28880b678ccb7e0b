// Opening a web address in an outside browser for the page
// (COPYDATA_OPEN_URL): Chrome or Chromium when installed, else the desktop's
// default handler. The address is always one argument of the program started,
// never a command line. Main thread.
#pragma once

#include "mailbox/web_address.h"

#include <cstdint>
#include <string>

namespace marvix {

// 0 when a browser was started with the address; 30 when the address is not
// a web address (isWebAddress, the rule the web process checks too) or no browser could be started.
// Programs are looked up in `searchPath` (a PATH-style list).
intptr_t openInOutsideBrowser(const std::u16string& address, const std::string& searchPath);

} // namespace marvix
