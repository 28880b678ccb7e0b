#include "common/settings.h"

#include "common/ini_text.h"
#include "common/paths.h"
#include "common/unique_fd.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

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

// What tells one version of a file from another without reading it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    explicit FileIdentity(const struct stat& s)
        : device(s.st_dev), inode(s.st_ino), size(s.st_size), modified(s.st_mtim),
          changed(s.st_ctim) {}
    bool operator==(const FileIdentity& o) const {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

// A file's text as it was read once, with the values looked up in it so far.
class FileText {
public:
    FileText(const struct stat& status, std::string text)
        : m_identity(status), m_text(std::move(text)) {}

    const FileIdentity& identity() const { return m_identity; }

    std::optional<std::string> find(const std::string& section, const std::string& key) const {
        std::lock_guard<std::mutex> lock(m_lookupsLock);
        auto [entry, added] = m_lookups.try_emplace({section, key});
        if (added)
            entry->second = findIniValue(m_text, section, key);
        return entry->second;
    }

private:
    const FileIdentity m_identity;
    const std::string m_text;
    mutable std::mutex m_lookupsLock;
    mutable std::map<std::pair<std::string, std::string>, std::optional<std::string>> m_lookups;
};

// A file written in place keeps its inode, and may keep its size; only its
// modification time tells. Timestamps are coarse (a clock tick, two seconds
// on FAT), so a file modified less than this long before it was read may be
// modified again with the same time: such a text is used once and read
// again next time.
constexpr long kTimestampDoubt = 2;

bool settledBefore(const timespec& modified, const timespec& now) {
    return modified.tv_sec + kTimestampDoubt < now.tv_sec;
}

// The texts of the settings files read lately, by path.
std::mutex g_textsLock;
std::map<std::string, std::shared_ptr<const FileText>> g_texts;

// The texts of the batch open on this thread, if any (SettingsReadBatch).
// Its entries stay with the thread from one batch to the next (the paths'
// strings with them), so that the batch of a job allocates nothing.
struct BatchEntry {
    std::string path;
    std::shared_ptr<const FileText> text;
};
struct BatchTexts {
    bool open = false;
    size_t count = 0; // entries[0, count) belong to the open batch
    std::vector<BatchEntry> entries;
};
thread_local BatchTexts t_batch;

std::shared_ptr<const FileText> loadText(const std::string& path) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::string text;
    struct stat status {};
    if (readWholeFile(path, text, status) != FileRead::Read) {
        std::lock_guard<std::mutex> lock(g_textsLock);
        g_texts.erase(path);
        return nullptr;
    }
    auto loaded = std::make_shared<const FileText>(status, std::move(text));
    std::lock_guard<std::mutex> lock(g_textsLock);
    if (settledBefore(status.st_mtim, now))
        g_texts[path] = loaded;
    else
        g_texts.erase(path);
    return loaded;
}

// The file's text: the one kept while the file has not changed since (one
// stat), else read afresh. nullptr when it is missing or cannot be read.
std::shared_ptr<const FileText> currentText(const std::string& path) {
    if (t_batch.open) {
        for (size_t i = 0; i < t_batch.count; ++i)
            if (t_batch.entries[i].path == path)
                return t_batch.entries[i].text;
    }
    std::shared_ptr<const FileText> text;
    struct stat status {};
    if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        {
            std::lock_guard<std::mutex> lock(g_textsLock);
            auto kept = g_texts.find(path);
            if (kept != g_texts.end() && kept->second->identity() == FileIdentity(status))
                text = kept->second;
        }
        if (!text)
            text = loadText(path);
    }
    if (t_batch.open) {
        if (t_batch.count == t_batch.entries.size())
            t_batch.entries.emplace_back();
        BatchEntry& entry = t_batch.entries[t_batch.count++];
        entry.path = path;
        entry.text = text;
    }
    return text;
}

std::optional<std::string> readValue(const std::string& path, const std::string& section,
                                     const std::string& key) {
    const std::shared_ptr<const FileText> text = currentText(path);
    if (!text)
        return std::nullopt;
    return text->find(section, key);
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

SettingsReadBatch::SettingsReadBatch() {
    // An inner batch changes nothing: the outer one already holds the texts.
    if (!t_batch.open) {
        t_batch.open = true;
        t_batch.count = 0;
        m_outer = true;
    }
}

SettingsReadBatch::~SettingsReadBatch() {
    if (!m_outer)
        return;
    // The texts go; the paths' strings stay for the next batch.
    for (size_t i = 0; i < t_batch.count; ++i)
        t_batch.entries[i].text.reset();
    t_batch.count = 0;
    t_batch.open = false;
}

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

void readIniValues(const std::string& path, const std::string& section, const char* const* keys,
                   size_t count, std::optional<std::string>* values) {
    const std::shared_ptr<const FileText> text = currentText(path);
    for (size_t i = 0; i < count; ++i)
        values[i] = text ? text->find(section, keys[i]) : std::nullopt;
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
