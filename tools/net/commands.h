// The hosts service's subcommands of marvixshop-net. Each takes the arguments
// after its own name and returns the process exit status.
#pragma once

#include "net/channel_resolver.h"

#include <memory>
#include <string>

namespace marvix::tools {

// A name lookup answered from a hosts-format file instead of the system
// resolver (a name missing there fails its lookup).
std::shared_ptr<NameLookup> loadNameFile(const std::string& path);

// hosts-service [--socket PATH] [--idle-exit SECONDS] [--app-dir DIR] [--names FILE]
int runHostsService(int argc, char** argv);
// unpin [--hosts FILE] [--app-dir DIR]
int runUnpin(int argc, char** argv);
// ask [--socket PATH]
int runAsk(int argc, char** argv);

// What "marvixshop-net COMMAND --help" prints for each.
extern const char kHostsServiceHelp[];
extern const char kUnpinHelp[];
extern const char kAskHelp[];

} // namespace marvix::tools
