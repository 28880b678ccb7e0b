// The system's hosts file, where the channel resolution pins the service's
// domains to chosen addresses. Only the resolution thread (after its probes
// ended) and the exit clean-up touch it; the ChannelResolver keeps them apart.
//
// Failures are logged with the counter's fixed texts and reported as the
// result; nothing throws.
#pragma once

#include <string>
#include <vector>

namespace marvix {

// The hosts file to manage: setting "hostsFile" of section "Network" in
// service.ini, "/etc/hosts" by default.
std::string hostsFilePath();

enum class HostsResult {
    Written,     // the new contents are in place
    OpenFailed,  // "open file fail 1": could not be read, nothing written
    ReadFailed,  // "read file error 1": reading stopped early, nothing written
    WriteFailed, // "write open fail 1" or a failed line: the old contents stay
};

// Reads `path`, drops every line that contains one of `managedDomains`
// anywhere (comments included) and the empty lines at the end, appends
// `newLines` (each ending with "\n") and writes the result back.
//
// The new contents go to a temporary file in the same folder, which then
// replaces the file by rename with the old file's mode and owner, so a crash
// or a full disk leaves either the old or the new file, never a truncated
// one. Where the rename cannot work (a bind-mounted file in a container, a
// folder we may not write) the file is rewritten in place, and the log says
// so.
HostsResult rewriteHostsFile(const std::string& path,
                             const std::vector<std::string>& managedDomains,
                             const std::vector<std::string>& newLines);

// The lines of `contents` that rewriteHostsFile keeps: each with its line
// feed (one is added to a last line without it), without those that mention
// a managed domain, without the empty lines at the end.
std::vector<std::string> keptHostsLines(const std::string& contents,
                                        const std::vector<std::string>& managedDomains);

// Asks the system's resolver to forget cached answers: runs
// "resolvectl flush-caches" (no shell) when resolvectl is installed and waits
// briefly for it. False when there is nothing to run or it failed.
bool flushDnsCache();

} // namespace marvix
