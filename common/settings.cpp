#include "common/settings.h"

#include "common/ini_text.h"
#include "common/paths.h"
#include "common/unique_fd.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix {

namespace {

enum class FileRead { Read, Missing, Failed };

// The whole of the regular file at `path`, with its status.
FileRead readWholeFile(const std::string& path, std::string& bytes, struct stat& status) {
    // Non-blocking, so that a FIFO put in the file's place cannot hang the caller.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return errno == ENOENT ? FileRead::Missing : FileRead::Failed;
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return FileRead::Failed;
    bytes.clear();
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof(buffer));
        if (n == 0)
            return FileRead::Read;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return FileRead::Failed;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

std::optional<std::string> readValue(const std::string& path, const std::string& section,
                                     const std::string& key) {
    std::string text;
    struct stat status {};
    if (readWholeFile(path, text, status) != FileRead::Read)
        return std::nullopt;
    return findIniValue(text, section, key);
}

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Puts `bytes` in place of `path` through a temporary file in the same
// folder and a rename, so that a reader, or the file after a crash, holds
// either the old text or the new one, never a part. The file keeps the mode
// and owner of `old` when there is one.
bool replaceFile(const std::string& path, const std::string& folder, int folderFd,
                 const std::string& bytes, const struct stat* old) {
    static std::atomic<unsigned> counter{0};
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::string temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        temp = folder + "/." + name + "." + std::to_string(getpid()) + "." +
               std::to_string(counter++) + ".tmp";
        fd.reset(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST)
            return false;
    }
    if (!fd)
        return false;
    // A new settings file is the user's alone (0600, whatever the umask); one
    // that exists keeps the mode it was given.
    bool ok = fchmod(fd.get(), old ? old->st_mode & 07777 : 0600) == 0;
    if (old) {
        if (fchown(fd.get(), old->st_uid, old->st_gid) != 0) {
            // Only root can give a file away; anyone else owns it already.
        }
    }
    ok = ok && writeAll(fd.get(), bytes) && fsync(fd.get()) == 0;
    ok = close(fd.release()) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    fsync(folderFd);
    return true;
}

std::mutex g_writeLock;

bool parseLeadingInt(const char* text, int& value) {
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    long long v = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + (*p++ - '0');
        if (v > INT_MAX)
            v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        v = -v;
    value = static_cast<int>(v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : v));
    return true;
}

} // namespace

std::string readIniString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& fallback) {
    return readValue(path, section, key).value_or(fallback);
}

int readIniInt(const std::string& path, const std::string& section, const std::string& key,
               int fallback) {
    std::optional<std::string> raw = readValue(path, section, key);
    int value = fallback;
    if (!raw || !parseLeadingInt(raw->c_str(), value))
        return fallback;
    return value;
}

bool writeIniString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value) {
    std::lock_guard<std::mutex> threadLock(g_writeLock);
    // A settings file linked from elsewhere stays a link: its target is rewritten.
    std::string target = path;
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
        if (!real)
            return false;
        target = real.get();
    }
    const size_t slash = target.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    UniqueFd folderFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd)
        return false;
    // Writers in other processes (the tools, a second client starting) wait
    // for each other, so that no change is lost between reading and renaming.
    while (flock(folderFd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }

    std::string text;
    const FileRead read = readWholeFile(target, text, status);
    // A file that exists but cannot be read is never replaced by one key.
    if (read == FileRead::Failed)
        return false;
    // Neither is a read-only one, as writing into it would fail.
    if (read == FileRead::Read && access(target.c_str(), W_OK) != 0)
        return false;
    const std::string before = text;
    if (!setIniValue(text, section, key, value))
        return false;
    if (read == FileRead::Read && text == before)
        return true;
    return replaceFile(target, folder, folderFd.get(), text,
                       read == FileRead::Read ? &status : nullptr);
}

int readClearCache(const std::string& configPath) {
    return readIniInt(configPath, "Cache", "clearCache", 0);
}

bool writeClearCache(const std::string& configPath, int value) {
    return writeIniString(configPath, "Cache", "clearCache", std::to_string(value));
}

std::string ordexIniPath() {
    return executableFolder() + "ordex.ini";
}

int readFirewallAdded(const std::string& ordexPath) {
    return readIniInt(ordexPath, "addFirewall", "isAdd", 0);
}

bool writeFirewallAdded(const std::string& ordexPath, int value) {
    return writeIniString(ordexPath, "addFirewall", "isAdd", std::to_string(value));
}

} // namespace marvix
