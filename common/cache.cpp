#include "common/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix {

namespace {
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
} // namespace

void clearCacheFolder(const std::string& folder) {
    if (folder.empty())
        return;
    const std::string base = folder.back() == '/' ? folder : folder + "/";
    std::unique_ptr<DIR, DirCloser> dir(opendir(base.c_str()));
    if (!dir)
        return;
    while (dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = base + name;
        struct stat st;
        // An entry whose attributes cannot be read ends the walk of this
        // folder, as it always has; it only happens when the tree changes
        // underneath us.
        if (lstat(path.c_str(), &st) != 0)
            return;
        if (S_ISDIR(st.st_mode)) {
            clearCacheFolder(path + "/");
            rmdir(path.c_str());
        } else if (unlink(path.c_str()) != 0) {
            // The file is held or protected: at least empty it.
            if (S_ISREG(st.st_mode)) {
                const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
                if (fd >= 0)
                    close(fd);
            }
        }
    }
}

} // namespace marvix
