// The subcommands of marvixshop-devices. Each takes the arguments after its
// own name and returns the process exit status.
#pragma once

namespace marvix::tools {

// ports
int runPorts(int argc, char** argv);
// scale [--port NAME|PATH] [--count N]
int runScale(int argc, char** argv);
// calls [--landline sim:SOCKET|module:PATH]
int runCalls(int argc, char** argv);
// extend
int runExtend(int argc, char** argv);

// Help texts, one per command.
const char* portsHelp();
const char* scaleHelp();
const char* callCommandsHelp();
const char* screenCommandsHelp();

} // namespace marvix::tools
