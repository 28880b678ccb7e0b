#include "mailbox/mailbox_protocol.h"

#include "common/product.h"
#include "common/text.h"
#include "common/unique_fd.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix {

namespace {

// A folder is private when it is a real folder (not a link) of this user that
// nobody else may enter. The mailbox trusts anything it finds inside one.
bool isPrivateFolder(const std::string& folder) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Makes /tmp/marvixshop-<uid> or takes it over when it is ours. A folder of
// that name owned by someone else, or a link, is refused: another user could
// then plant a socket the web process would talk to.
bool makePrivateFolder(const std::string& folder) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return false;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    if ((st.st_mode & 077) != 0 && fchmod(fd.get(), 0700) != 0)
        return false;
    return true;
}

} // namespace

std::string mailboxFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        std::string folder = runtime;
        if (isPrivateFolder(folder))
            return folder.back() == '/' ? folder : folder + "/";
    }
    std::string folder = "/tmp/marvixshop-" + std::to_string(geteuid());
    if (makePrivateFolder(folder))
        return folder + "/";
    return {};
}

std::string mailboxFileName() {
    return toUtf8(kWindowClass) + "_" + toUtf8(hostWindowTitle());
}

std::string mailboxPath() {
    std::string folder = mailboxFolder();
    return folder.empty() ? std::string() : folder + mailboxFileName();
}

} // namespace marvix
