// The installation service's subcommands of marvixshop-upgrade. Each takes
// the arguments after its own name and returns the process exit status.
#pragma once

namespace marvix::tools {

// install-service [--socket PATH] [--idle-exit SECONDS] [--app-dir DIR] [--state-dir DIR]
int runInstallService(int argc, char** argv);
// install [--socket PATH] FILE
int runInstall(int argc, char** argv);
// signature-check ...: the service's separate check (signature_check.h)
int runSignatureCheck(int argc, char** argv);

// What "marvixshop-upgrade COMMAND --help" prints for each.
extern const char kInstallServiceHelp[];
extern const char kInstallHelp[];
extern const char kSignatureCheckHelp[];

} // namespace marvix::tools
