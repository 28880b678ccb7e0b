// The system's hosts file, where the channel resolution pins the service's
// domains to chosen addresses. Only the resolution thread (after its probes
// ended) and the exit clean-up touch it; the ChannelResolver keeps them apart.
//
// Failures are logged with the counter's fixed texts and reported as the
// result; nothing throws.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace marvix {

// The hosts file to manage: setting "hostsFile" of section "Network" in
// service.ini, "/etc/hosts" by default.
std::string hostsFilePath();

enum class HostsResult {
    Written,     // the new contents are in place
    Unchanged,   // nothing to remove and nothing to add: the file was not touched
    OpenFailed,  // "open file fail 1": could not be read, nothing written
    ReadFailed,  // "read file error 1": reading stopped early, nothing written
    WriteFailed, // "write open fail 1" or a failed line: the old contents stay
};

// The line that pins `domain` to `address`: the address, one space, the
// domain and a comment that marks the line as this client's, which the
// system's resolvers skip like any comment, then a line feed.
std::string pinnedHostsLine(const std::string& address, const std::string& domain);

// Reads `path`, drops the lines this client wrote for one of
// `managedDomains`, appends `newLines` (each made by pinnedHostsLine) and
// writes the result back. Every other line stays as it is, byte for byte,
// whatever it mentions; the file keeps its ending: when its last line had no
// line feed, the last line written has none either.
//
// The new contents go to a temporary file in the same folder, which then
// replaces the file by rename with the old file's mode and owner, so a crash
// or a full disk leaves either the old or the new file, never a truncated
// one. Where the rename cannot work (a bind-mounted file in a container, a
// folder we may not write) the file is rewritten in place, and the log says
// so. With nothing to drop or add the file is left alone.
HostsResult rewriteHostsFile(const std::string& path,
                             const std::vector<std::string>& managedDomains,
                             const std::vector<std::string>& newLines);

// The lines of `contents` that rewriteHostsFile keeps, each with its own
// ending as in `contents`: all but the lines made by pinnedHostsLine for one
// of `managedDomains` (recognised by their whole form: a dotted IPv4
// address, one space, exactly the domain, the mark; a carriage return before
// the line feed is allowed). When the last line of `contents` was dropped and
// had no line feed, the line before it loses its own.
std::vector<std::string> keptHostsLines(const std::string& contents,
                                        const std::vector<std::string>& managedDomains);

// Takes every line pinnedHostsLine made out of `path`, whatever its domain,
// keeping every other line as rewriteHostsFile does. Only this client writes
// lines of that form: "marvixshop-net unpin" uses this when the hosts
// service's socket starts (lines a power cut left behind) and stops, so no
// pinned line outlives the service's knowledge of it.
HostsResult removeAllPinnedLines(const std::string& path);

// Replaces every line pinnedHostsLine made in `path`, whatever its domain,
// by `newLines`, in one rewrite as rewriteHostsFile makes it; only the lines
// pinning one of `keepDomains` stay where they are. The hosts service's run
// ends with it: a reader of the file finds either the pins of the last run or
// those of this one, never a domain without its pin in between.
HostsResult replacePinnedLines(const std::string& path, const std::vector<std::string>& newLines,
                               const std::vector<std::string>& keepDomains);

// Domain -> address of the lines pinnedHostsLine made in `path` (the first
// line of a domain when there are several); empty when it cannot be read.
std::map<std::string, std::string> pinnedAddresses(const std::string& path);

// Whether this process may write `path` (following a symbolic link).
bool hostsFileWritable(const std::string& path);

// Asks the system's resolver to forget cached answers: runs
// "resolvectl flush-caches" (no shell) when resolvectl is installed and waits
// briefly for it. False when there is nothing to run or it failed.
bool flushDnsCache();

} // namespace marvix
