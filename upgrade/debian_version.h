// Debian package versions and control fields, for upgrade packages that are
// Debian packages: only a newer version of the client's own package runs.
//
// Thread-safe. Never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marvix {

// True when `version` is a version dpkg accepts: [EPOCH:]UPSTREAM[-REVISION],
// the epoch digits, the upstream part starting with a digit and made of
// alphanumerics and ".+-~:" (":" and "-" only where an epoch or a revision
// makes them possible), the revision of alphanumerics and ".+~".
bool isDebianVersion(std::string_view version);

// Less than, equal to or greater than 0 as `a` is older than, the same as or
// newer than `b`, in the order of `dpkg --compare-versions` (epoch, then the
// upstream part, then the revision; "~" sorts before everything, even the
// end). Both must be isDebianVersion().
int compareDebianVersions(std::string_view a, std::string_view b);

// The control fields of a Debian package that decide whether it may run.
struct DebianFields {
    std::string package;
    std::string version;
};

// Runs `argv` (argv[0] is looked up in PATH when it has no "/") with
// standard input from /dev/null and gives what it wrote to standard output
// (the first 64 KiB); its standard error is this process's. Nullopt with
// `error` set when it cannot start or does not exit with status 0.
std::optional<std::string> programOutput(const std::vector<std::string>& argv, std::string& error);

// Reads the fields of the Debian package at `path` with
// `dpkg-deb --field PATH Package Version` (`dpkgDeb` names the program; a
// bare name is found in PATH). Nullopt with `error` set when the program
// cannot run, fails, or a field is missing.
std::optional<DebianFields> readDebianFields(const std::string& path, std::string& error,
                                             const std::string& dpkgDeb = "dpkg-deb");

} // namespace marvix
