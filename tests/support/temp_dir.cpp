/*
 * Gives each TempDir a new folder of its own and removes the whole tree in the destructor, in two
 * walks: one to restore permissions, one to delete. The free functions read and write whole files,
 * set file times back, and turn bytes into hex text and back.
 */
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace marvix::test {

namespace {
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    // Returning 0 keeps the walk going, so an entry that cannot be removed does not stop the rest.
    return 0;
}
} // namespace

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so pattern then holds
    // the real name.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/marvix-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern + "/";
}

TempDir::~TempDir() {
    // Make everything writable again first: tests take permissions away.
    nftw(
        m_path.c_str(),
        [](const char* p, const struct stat* st, int type, struct FTW*) {
            // Folders are enough: deleting an entry takes write permission on its folder, not on
            // the entry.
            if (type == FTW_D || type == FTW_DNR)
                chmod(p, 0700);
            (void)st;
            return 0;
        },
        16, FTW_PHYS);
    // FTW_DEPTH visits the contents before their folder, which must be empty to be removed.
    // FTW_PHYS removes a symbolic link itself and does not follow it out of the tree.
    nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void setAge(const std::string& path, long long secondsAgo) {
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= secondsAgo;
    times[1] = times[0];
    // Sets access and modification time alike; on a symbolic link it changes the link, not its
    // target.
    lutimes(path.c_str(), times);
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (i)
            out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string unhex(const std::string& text) {
    std::string out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        // high is -1 while no half byte is waiting. For "1B" it becomes 1, then 1 * 16 + 11 gives
        // 27. Characters that are not hex digits are skipped, and an unpaired last digit is
        // dropped.
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high * 16 + v);
            high = -1;
        }
    }
    return out;
}

} // namespace marvix::test
