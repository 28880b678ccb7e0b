/*
 * Checks and orders Debian version strings, and runs a program such as dpkg-deb to learn a
 * package's name and version. The check and the comparison cut a text with the same split(), but
 * the comparison tests nothing itself, so both its texts must have passed isDebianVersion().
 * readDebianFields() relies on programOutput(), which starts a child process, reads its output to
 * the end and then collects its exit status. The functions keep no state between calls, and the
 * two that run a program report failure as nullopt with a text in `error`.
 */
#include "upgrade/debian_version.h"

#include "common/unique_fd.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace marvix {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// isalnum() depends on the locale and may accept bytes above 127 as letters; the second test keeps
// versions to ASCII.
bool isAlnum(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 128;
}

// Whether `c` is one of `chars`. Not strchr(), which also finds the NUL that
// ends `chars`: a NUL byte would pass as a character of a version.
bool isOneOf(char c, std::string_view chars) {
    return chars.find(c) != std::string_view::npos;
}

// Views into the text given to split(), valid only as long as that text is. A part that is absent
// is empty.
struct Parts {
    std::string_view epoch, upstream, revision;
};

// Cuts at the first ":" and then at the last "-", so "1:2.3-4-5" gives epoch "1", upstream "2.3-4"
// and revision "5". It accepts any text; judging the parts is left to isDebianVersion().
Parts split(std::string_view version) {
    Parts parts;
    const size_t colon = version.find(':');
    if (colon != std::string_view::npos) {
        parts.epoch = version.substr(0, colon);
        version.remove_prefix(colon + 1);
    }
    const size_t dash = version.rfind('-');
    parts.upstream = version.substr(0, dash);
    if (dash != std::string_view::npos)
        parts.revision = version.substr(dash + 1);
    return parts;
}

// The weight of the character at `k` in a non-digit run: letters first,
// then the other characters; "~" before anything, the end of the run
// included. The end (past the text, or a digit) weighs 0; a NUL byte inside
// the text is a character like any other, never the end, so that a text
// with one can never compare equal to the text without it.
int order(std::string_view s, size_t k) {
    if (k >= s.size())
        return 0;
    const char c = s[k];
    if (isDigit(c))
        return 0;
    if (std::isalpha(static_cast<unsigned char>(c)))
        return static_cast<unsigned char>(c);
    if (c == '~')
        return -1;
    // The 256 lifts these above every letter: "+" weighs 43 + 256 = 299, "z" only 122.
    return static_cast<unsigned char>(c) + 256;
}

// One part: alternating runs of non-digits (by order()) and of digits (by
// their number).
int comparePart(std::string_view a, std::string_view b) {
    // With "1.0~rc1" and "1.0" the runs match up to "~", which weighs -1 against 0 for the end, so
    // the first is older.
    size_t i = 0, j = 0;
    auto at = [](std::string_view s, size_t k) { return k < s.size() ? s[k] : '\0'; };
    while (i < a.size() || j < b.size()) {
        // Equal weights mean the same character on both sides, as only a digit or the end weighs
        // 0, so both indexes can advance together.
        while ((i < a.size() && !isDigit(a[i])) || (j < b.size() && !isDigit(b[j]))) {
            const int ac = order(a, i);
            const int bc = order(b, j);
            if (ac != bc)
                return ac - bc;
            ++i;
            ++j;
        }
        // Leading zeros do not change a number: "1.01" equals "1.1", and a missing revision equals
        // "0".
        while (at(a, i) == '0')
            ++i;
        while (at(b, j) == '0')
            ++j;
        // Numbers are compared as text, so their length cannot overflow. The longer run wins; the
        // first differing digit decides only between runs of equal length. For "10" and "9" it is
        // negative, but "10" has a digit left and is the greater.
        int firstDifference = 0;
        while (isDigit(at(a, i)) && isDigit(at(b, j))) {
            if (!firstDifference)
                firstDifference = at(a, i) - at(b, j);
            ++i;
            ++j;
        }
        if (isDigit(at(a, i)))
            return 1;
        if (isDigit(at(b, j)))
            return -1;
        if (firstDifference)
            return firstDifference;
    }
    return 0;
}

// Takes digits only. No epoch gives 0, so "1.0" and "0:1.0" compare equal.
unsigned long long epochOf(std::string_view epoch) {
    unsigned long long value = 0;
    for (char c : epoch)
        value = value * 10 + static_cast<unsigned>(c - '0');
    return value;
}

} // namespace

bool isDebianVersion(std::string_view version) {
    if (version.empty())
        return false;
    const Parts parts = split(version);
    const bool hasEpoch = version.find(':') != std::string_view::npos;
    // A "-" makes a revision only behind the epoch's colon or, without an epoch, behind the first
    // character.
    const bool hasRevision = version.rfind('-') != std::string_view::npos &&
                             version.rfind('-') > (hasEpoch ? version.find(':') : 0);
    // Nine digits at most keep epochOf() far from overflowing.
    if (hasEpoch && (parts.epoch.empty() || parts.epoch.size() > 9))
        return false;
    for (char c : parts.epoch)
        if (!isDigit(c))
            return false;
    if (parts.upstream.empty() || !isDigit(parts.upstream[0]))
        return false;
    for (char c : parts.upstream)
        if (!isAlnum(c) && !isOneOf(c, ".+~") && !(c == '-' && hasRevision) &&
            !(c == ':' && hasEpoch))
            return false;
    if (hasRevision && parts.revision.empty())
        return false;
    for (char c : parts.revision)
        if (!isAlnum(c) && !isOneOf(c, ".+~"))
            return false;
    return true;
}

int compareDebianVersions(std::string_view a, std::string_view b) {
    const Parts x = split(a), y = split(b);
    const unsigned long long ex = epochOf(x.epoch), ey = epochOf(y.epoch);
    if (ex != ey)
        return ex < ey ? -1 : 1;
    if (const int upstream = comparePart(x.upstream, y.upstream))
        return upstream;
    return comparePart(x.revision, y.revision);
}

std::optional<std::string> programOutput(const std::vector<std::string>& argv, std::string& error) {
    if (argv.empty()) {
        error = "nothing to run";
        return std::nullopt;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 lacks the close-on-exec flag, so the child keeps it as standard output
    // while both original pipe ends close when the program starts.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Has to be closed before reading: while this process holds a write end, read() would never
    // report the end of the output.
    writeEnd.reset();
    if (spawned != 0) {
        // posix_spawnp() returns the error number itself, so `spawned` is used here and not errno.
        error = "cannot start " + argv.front() + ": " + std::strerror(spawned);
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Past the limit the output is still read but thrown away; if reading stopped, the child
        // could block on a full pipe.
        if (output.size() < 65536)
            output.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = argv.front() + (WIFEXITED(status)
                                    ? " exited with " + std::to_string(WEXITSTATUS(status))
                                    : std::string(" ended by a signal"));
        return std::nullopt;
    }
    return output;
}

std::optional<DebianFields> readDebianFields(const std::string& path, std::string& error,
                                             const std::string& dpkgDeb) {
    const std::optional<std::string> ran =
        programOutput({dpkgDeb, "--field", path, "Package", "Version"}, error);
    if (!ran) {
        // Relies on the wording programOutput() uses when a program does not start. That message
        // is kept, as it names the cause; other failures get one general text.
        if (error.rfind("cannot start ", 0) != 0)
            error = dpkgDeb + " cannot read the package";
        return std::nullopt;
    }
    const std::string& output = *ran;
    DebianFields fields;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        // The ":" must follow the name directly, so a "Package-Type:" line does not pass for
        // "Package". A field with nothing behind the colon gives an empty string, which the test
        // after the loop treats as missing.
        auto value = [&](const char* name) -> std::optional<std::string> {
            const size_t length = std::strlen(name);
            if (line.compare(0, length, name) != 0 || line.size() <= length || line[length] != ':')
                return std::nullopt;
            const size_t first = line.find_first_not_of(" \t", length + 1);
            const size_t last = line.find_last_not_of(" \t\r");
            return first == std::string::npos ? std::string()
                                              : line.substr(first, last - first + 1);
        };
        if (auto p = value("Package"))
            fields.package = *p;
        else if (auto v = value("Version"))
            fields.version = *v;
    }
    if (fields.package.empty() || fields.version.empty()) {
        error = "no Package or Version field";
        return std::nullopt;
    }
    return fields;
}

} // namespace marvix
