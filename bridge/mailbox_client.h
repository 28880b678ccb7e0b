// The web process's (and a second instance's) end of the host mailbox.
#pragma once

#include "browser/mailbox_protocol.h"

#include <string>

namespace marvix {

// Asks a running host at `path` to show its window. True when a host answered;
// false when nobody listens there (the caller is then the first instance).
bool activateRunningHost(const std::string& path = mailboxPath());

} // namespace marvix
