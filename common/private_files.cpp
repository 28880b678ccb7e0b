/*
 * Creates files and folders for the owner alone and narrows existing ones, reporting failure
 * through return values; the functions share no state.
 */
#include "common/private_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix {

int createPrivateFile(const std::string& path, int flags) {
    // O_NOFOLLOW makes the open fail when the path's last part is a symbolic link.
    const int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    if (::fchmod(fd, 0600) != 0) {
        // close may overwrite errno, so the value from fchmod is kept for the caller.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool makePrivateFolders(const std::string& folder) {
    if (folder.empty())
        return false;
    size_t at = 0;
    while (at != std::string::npos) {
        // Searching from at + 1 passes over the root slash: "/a/b/" gives "/a", "/a/b" and
        // "/a/b/", the last skipped as already handled.
        at = folder.find('/', at + 1);
        const std::string part = folder.substr(0, at);
        if (part.empty() || part.back() == '/')
            continue;
        if (::mkdir(part.c_str(), 0700) == 0) {
            if (::chmod(part.c_str(), 0700) != 0)
                return false;
            continue;
        }
        // A parent the user may not write in (the home folder's own parent,
        // say) exists already; anything else missing is a failure.
        struct stat st;
        if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
    }
    struct stat st;
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool restrictToOwner(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return false;
    if ((st.st_mode & 077) == 0)
        return true;
    // Keeps the owner's and the special bits: 0644 becomes 0600.
    return ::chmod(path.c_str(), st.st_mode & 07700) == 0;
}

} // namespace marvix
