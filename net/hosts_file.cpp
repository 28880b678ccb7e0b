#include "net/hosts_file.h"

#include "common/logging.h"
#include "common/service_settings.h"
#include "common/unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace marvix {

namespace {

enum class ReadStatus { Ok, OpenFailed, ReadFailed };

ReadStatus readWholeFile(const std::string& path, std::string& contents) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return ReadStatus::OpenFailed;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0)
            return ReadStatus::Ok;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return ReadStatus::ReadFailed;
        }
        contents.append(buffer, static_cast<size_t>(n));
    }
}

bool writeAll(int fd, const std::string& bytes, off_t offset) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where the file really lives: replacing a symbolic link by a plain file
// would quietly cut the system's own arrangement.
std::string resolvedPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer))
        return buffer;
    return path;
}

void logUtf8(const std::string& text, int error) {
    writeSoftwareLogUtf8(text + ": " + strerror(error));
}

// Writes the lines one by one from the start of `fd`; a failed line is
// logged and the others are still written. Returns the end offset.
off_t writeLines(int fd, const std::vector<std::string>& lines, bool& allWritten) {
    off_t offset = 0;
    allWritten = true;
    for (const std::string& line : lines) {
        if (writeAll(fd, line, offset)) {
            offset += static_cast<off_t>(line.size());
        } else {
            writeSoftwareLog(u"part data write fail 1");
            allWritten = false;
        }
    }
    return offset;
}

// The safe way: a complete new file renamed over the old one. Returns
// nothing when it could not be done and the caller should rewrite in place,
// having logged why.
enum class ReplaceStatus { Replaced, Failed, RenameImpossible };

ReplaceStatus replaceByRename(const std::string& target, const struct stat& old,
                              const std::vector<std::string>& lines, std::string& reason) {
    std::string temp = folderOf(target) + "/.hosts.marvix-XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        reason = std::string("temporary file: ") + strerror(errno);
        return ReplaceStatus::RenameImpossible;
    }
    auto discard = [&] { ::unlink(temp.c_str()); };
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0 ||
        ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
         ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)) {
        reason = std::string("mode or owner cannot be kept: ") + strerror(errno);
        discard();
        return ReplaceStatus::RenameImpossible;
    }
    bool allWritten = false;
    writeLines(fd.get(), lines, allWritten);
    if (!allWritten || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
        // A new file that lacks a line would lose the user's entries: the
        // old file stays as it is.
        writeSoftwareLog(u"hosts file left unchanged");
        discard();
        return ReplaceStatus::Failed;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        reason = std::string("rename: ") + strerror(errno);
        discard();
        return ReplaceStatus::RenameImpossible;
    }
    UniqueFd folder(::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
        ::fsync(folder.get());
    return ReplaceStatus::Replaced;
}

HostsResult rewriteInPlace(const std::string& target, const std::vector<std::string>& lines) {
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
        writeSoftwareLog(u"write open fail 1");
        return HostsResult::WriteFailed;
    }
    off_t size = 0;
    for (const std::string& line : lines)
        size += static_cast<off_t>(line.size());
    // Claim the room first: running out of it half way would leave a
    // truncated file. File systems without the call are written anyway.
    if (size > 0) {
        const int error = ::posix_fallocate(fd.get(), 0, size);
        if (error == ENOSPC || error == EFBIG || error == EDQUOT) {
            logUtf8("hosts file left unchanged", error);
            return HostsResult::WriteFailed;
        }
    }
    bool allWritten = false;
    const off_t end = writeLines(fd.get(), lines, allWritten);
    if (::ftruncate(fd.get(), end) != 0)
        logUtf8("hosts file not truncated", errno);
    ::fsync(fd.get());
    return allWritten ? HostsResult::Written : HostsResult::WriteFailed;
}

// Marks the lines this client writes. After a "#" the system's resolvers
// (glibc's files module, systemd-resolved) read nothing more of the line.
constexpr char kPinMark[] = "# marvixshop";

// The domain and the address of `line` (with its ending) when it is a line
// pinnedHostsLine made; nullopt for every other line. Only that exact form
// counts, so the shop's own lines, even those that name the same domain, are
// never taken for ours.
struct PinnedLine {
    std::string address;
    std::string_view domain;
};

std::optional<PinnedLine> parsePinnedLine(std::string_view line) {
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const std::string_view tail(kPinMark);
    if (line.size() < tail.size() + 1 || line.substr(line.size() - tail.size()) != tail ||
        line[line.size() - tail.size() - 1] != ' ')
        return std::nullopt;
    line.remove_suffix(tail.size() + 1);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    PinnedLine pinned{std::string(line.substr(0, space)), line.substr(space + 1)};
    // inet_pton reads up to a NUL byte: "10.0.0.3\0junk" is no address of ours.
    in_addr parsed{};
    if (pinned.address.find('\0') != std::string::npos ||
        inet_pton(AF_INET, pinned.address.c_str(), &parsed) != 1)
        return std::nullopt;
    return pinned;
}

// A name as pinnedHostsLine writes it for a domain of a channel list; the
// sweeps of every pinned line take only those.
bool plainName(std::string_view domain) {
    return !domain.empty() && domain.find(' ') == std::string_view::npos;
}

bool listed(std::string_view domain, const std::vector<std::string>& domains) {
    for (const std::string& d : domains)
        if (!d.empty() && domain == d)
            return true;
    return false;
}

} // namespace

std::string hostsFilePath() {
    return serviceSetting("Network", "hostsFile", "/etc/hosts");
}

std::string pinnedHostsLine(const std::string& address, const std::string& domain) {
    return address + " " + domain + " " + kPinMark + "\n";
}

namespace {

// Which pinned lines a rewrite takes out: those whose domain `drop` names.
using DropPin = std::function<bool(std::string_view domain)>;

// The lines of `contents` without the pinned lines `drop` names.
std::vector<std::string> keptLines(const std::string& contents, const DropPin& drop) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < contents.size()) {
        const size_t end = contents.find('\n', start);
        const size_t next = end == std::string::npos ? contents.size() : end + 1;
        const std::string_view line(contents.data() + start, next - start);
        start = next;
        const std::optional<PinnedLine> pinned = parsePinnedLine(line);
        if (!pinned || !drop(pinned->domain)) {
            lines.emplace_back(line);
        } else if (next == contents.size() && line.back() != '\n' && !lines.empty()) {
            // Our line ended the file without a line feed, which means the
            // shop's last line had none before we wrote ours.
            lines.back().pop_back();
            if (lines.back().empty())
                lines.pop_back();
        }
    }
    return lines;
}

HostsResult rewriteKeeping(const std::string& path, const DropPin& drop,
                           const std::vector<std::string>& newLines) {
    const std::string target = resolvedPath(path);
    std::string contents;
    switch (readWholeFile(target, contents)) {
    case ReadStatus::OpenFailed:
        writeSoftwareLog(u"open file fail 1");
        return HostsResult::OpenFailed;
    case ReadStatus::ReadFailed:
        writeSoftwareLog(u"read file error 1");
        return HostsResult::ReadFailed;
    case ReadStatus::Ok:
        break;
    }
    std::vector<std::string> lines = keptLines(contents, drop);
    size_t keptSize = 0;
    for (const std::string& line : lines)
        keptSize += line.size();
    if (keptSize == contents.size() && newLines.empty())
        return HostsResult::Unchanged;
    if (!newLines.empty()) {
        // A file whose last line has no line feed keeps that ending: ours
        // go after a line feed, and the last of them goes without one.
        const bool openEnd = !lines.empty() && lines.back().back() != '\n';
        if (openEnd)
            lines.back() += '\n';
        lines.insert(lines.end(), newLines.begin(), newLines.end());
        if (openEnd && lines.back().back() == '\n')
            lines.back().pop_back();
    }

    struct stat old {};
    if (::stat(target.c_str(), &old) != 0) {
        writeSoftwareLog(u"open file fail 1");
        return HostsResult::OpenFailed;
    }
    std::string reason;
    switch (replaceByRename(target, old, lines, reason)) {
    case ReplaceStatus::Replaced:
        return HostsResult::Written;
    case ReplaceStatus::Failed:
        return HostsResult::WriteFailed;
    case ReplaceStatus::RenameImpossible:
        break;
    }
    writeSoftwareLogUtf8("hosts file rewritten in place (" + reason + ")");
    return rewriteInPlace(target, lines);
}

} // namespace

std::vector<std::string> keptHostsLines(const std::string& contents,
                                        const std::vector<std::string>& managedDomains) {
    return keptLines(contents,
                     [&](std::string_view domain) { return listed(domain, managedDomains); });
}

HostsResult rewriteHostsFile(const std::string& path,
                             const std::vector<std::string>& managedDomains,
                             const std::vector<std::string>& newLines) {
    return rewriteKeeping(
        path, [&](std::string_view domain) { return listed(domain, managedDomains); }, newLines);
}

HostsResult removeAllPinnedLines(const std::string& path) {
    return rewriteKeeping(path, plainName, {});
}

HostsResult replacePinnedLines(const std::string& path, const std::vector<std::string>& newLines,
                               const std::vector<std::string>& keepDomains) {
    return rewriteKeeping(
        path,
        [&](std::string_view domain) { return plainName(domain) && !listed(domain, keepDomains); },
        newLines);
}

std::map<std::string, std::string> pinnedAddresses(const std::string& path) {
    std::string contents;
    std::map<std::string, std::string> pins;
    if (readWholeFile(resolvedPath(path), contents) != ReadStatus::Ok)
        return pins;
    size_t start = 0;
    while (start < contents.size()) {
        const size_t end = contents.find('\n', start);
        const size_t next = end == std::string::npos ? contents.size() : end + 1;
        std::optional<PinnedLine> pinned =
            parsePinnedLine(std::string_view(contents.data() + start, next - start));
        if (pinned && plainName(pinned->domain))
            pins.emplace(std::string(pinned->domain), std::move(pinned->address));
        start = next;
    }
    return pins;
}

bool hostsFileWritable(const std::string& path) {
    return ::access(resolvedPath(path).c_str(), W_OK) == 0;
}

bool flushDnsCache() {
    // Fixed system folders rather than $PATH: this runs with the rights
    // needed to write the hosts file.
    static const char* const kCandidates[] = {"/usr/bin/resolvectl", "/bin/resolvectl",
                                              "/usr/sbin/resolvectl", "/sbin/resolvectl"};
    const char* program = nullptr;
    for (const char* candidate : kCandidates)
        if (::access(candidate, X_OK) == 0) {
            program = candidate;
            break;
        }
    if (!program)
        return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("resolvectl"), const_cast<char*>("flush-caches"), nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        logUtf8("resolvectl flush-caches", error);
        return false;
    }
    // The page is reloaded right after this: give the flush a moment, but
    // never hang on a resolver that does not answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::thread([pid] {
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
    }).detach();
    return false;
}

} // namespace marvix

