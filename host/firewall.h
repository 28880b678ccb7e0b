// The firewall exception for the phone listener's UDP port, added once per
// installation and remembered in ordex.ini ("addFirewall", "isAdd").
//
// The rule is made with ufw or firewall-cmd when one of them is installed.
// Commands run directly (never through a shell) and in the background: their
// outcome is not awaited, and "isAdd" is set whether or not they succeed (they
// need administrator rights). Main thread, at start-up.
#pragma once

#include <string>
#include <vector>

namespace marvix {

// The commands that open UDP 53526 with the first firewall tool found in
// `searchPath` (a PATH-style list): ufw, else firewall-cmd (for the running
// and the permanent configuration). Empty when neither is installed.
std::vector<std::vector<std::string>> firewallCommands(const std::string& searchPath);

// When "isAdd" in `ordexPath` is 0 (or missing), starts the commands and
// writes "isAdd" = 1. Returns the number of commands started.
int addFirewallExceptionOnce(const std::string& ordexPath, const std::string& searchPath);

// The full path of `program` in `searchPath`; empty when it is not there.
std::string findProgram(const std::string& program, const std::string& searchPath);

// Starts `argv` in the background, detached from this process (it is reaped
// by the system, never by us). False when it could not be started.
bool startDetached(const std::vector<std::string>& argv);

// PATH, or the usual system folders when it is unset.
std::string programSearchPath();

} // namespace marvix
