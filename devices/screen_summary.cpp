#include "devices/screen_summary.h"

#include "common/unique_fd.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix {

// Both ends run on one machine and map the same pages, so the fields are the
// machine's own atomics. A reader takes a copy only when the sequence number
// was even and the same before and after it.
struct SharedScreenSummary {
    std::atomic<uint32_t> magic;
    std::atomic<uint32_t> sequence;
    std::atomic<uint32_t> withdrawn;
    std::atomic<int32_t> count;
    std::atomic<int32_t> x, y, width, height;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<int32_t>::is_always_lock_free,
              "the fields are shared between processes without a lock");

namespace {

constexpr uint32_t kMagic = 0x3153584D; // "MXS1" in memory order on little-endian machines
constexpr size_t kFileSize = sizeof(SharedScreenSummary);
// A writer is a handful of stores; a reader that finds it busy this often
// asks the host instead.
constexpr int kReadAttempts = 1000;

void store(SharedScreenSummary& shared, const ScreenSummary& summary) {
    shared.count.store(summary.count, std::memory_order_relaxed);
    shared.x.store(summary.vice.x, std::memory_order_relaxed);
    shared.y.store(summary.vice.y, std::memory_order_relaxed);
    shared.width.store(summary.vice.width, std::memory_order_relaxed);
    shared.height.store(summary.vice.height, std::memory_order_relaxed);
}

} // namespace

ScreenSummary summarizeScreens(const std::vector<Monitor>& monitors) {
    return {desktopMonitorCount(monitors), viceScreenRegion(monitors)};
}

std::string screenSummaryPathFor(const std::string& mailbox) {
    return mailbox.empty() ? std::string() : mailbox + ".screens";
}

ScreenSummaryWriter::ScreenSummaryWriter(std::string path, const ScreenSummary& first)
    : m_path(std::move(path)) {
    if (m_path.empty())
        return;
    // Made under another name and renamed into place: a reader finds either
    // the file of the host before (marked withdrawn) or this one, complete.
    const std::string temporary = m_path + ".new";
    ::unlink(temporary.c_str());
    UniqueFd fd(
        ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return;
    struct stat st {};
    void* memory = MAP_FAILED;
    if (::ftruncate(fd.get(), off_t(kFileSize)) == 0 && ::fstat(fd.get(), &st) == 0)
        memory = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (memory == MAP_FAILED) {
        ::unlink(temporary.c_str());
        return;
    }
    auto* shared = new (memory) SharedScreenSummary();
    store(*shared, first);
    shared->magic.store(kMagic, std::memory_order_release);
    if (::rename(temporary.c_str(), m_path.c_str()) != 0) {
        ::munmap(memory, kFileSize);
        ::unlink(temporary.c_str());
        return;
    }
    m_shared = shared;
    m_inode = st.st_ino;
}

ScreenSummaryWriter::~ScreenSummaryWriter() {
    if (!m_shared)
        return;
    m_shared->withdrawn.store(1, std::memory_order_release);
    ::munmap(m_shared, kFileSize);
    // Removed only while it is still the one this host made.
    struct stat st {};
    if (::lstat(m_path.c_str(), &st) == 0 && st.st_ino == m_inode)
        ::unlink(m_path.c_str());
}

void ScreenSummaryWriter::publish(const ScreenSummary& summary) {
    if (!m_shared)
        return;
    const uint32_t sequence = m_shared->sequence.load(std::memory_order_relaxed);
    m_shared->sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    store(*m_shared, summary);
    m_shared->sequence.store(sequence + 2, std::memory_order_release);
}

ScreenSummaryReader::ScreenSummaryReader(std::string path) : m_path(std::move(path)) {}

ScreenSummaryReader::~ScreenSummaryReader() {
    unmap();
}

bool ScreenSummaryReader::map() {
    if (m_path.empty())
        return false;
    UniqueFd fd(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return false;
    struct stat st {};
    // Only a private regular file of this user, as the host makes it.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0 || st.st_size < off_t(kFileSize))
        return false;
    void* memory = ::mmap(nullptr, kFileSize, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (memory == MAP_FAILED)
        return false;
    const auto* shared = static_cast<const SharedScreenSummary*>(memory);
    if (shared->magic.load(std::memory_order_acquire) != kMagic) {
        ::munmap(memory, kFileSize);
        return false;
    }
    m_shared = shared;
    return true;
}

void ScreenSummaryReader::unmap() {
    if (m_shared)
        ::munmap(const_cast<SharedScreenSummary*>(m_shared), kFileSize);
    m_shared = nullptr;
}

std::optional<ScreenSummary> ScreenSummaryReader::read() {
    if (!m_shared && !map())
        return std::nullopt;
    if (m_shared->withdrawn.load(std::memory_order_acquire)) {
        // That host has gone; a host started since has a file of its own.
        unmap();
        if (!map() || m_shared->withdrawn.load(std::memory_order_acquire))
            return std::nullopt;
    }
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const uint32_t before = m_shared->sequence.load(std::memory_order_acquire);
        if (before & 1) {
            sched_yield();
            continue;
        }
        ScreenSummary summary;
        summary.count = m_shared->count.load(std::memory_order_relaxed);
        summary.vice.x = m_shared->x.load(std::memory_order_relaxed);
        summary.vice.y = m_shared->y.load(std::memory_order_relaxed);
        summary.vice.width = m_shared->width.load(std::memory_order_relaxed);
        summary.vice.height = m_shared->height.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (m_shared->sequence.load(std::memory_order_relaxed) == before)
            return summary;
    }
    return std::nullopt;
}

} // namespace marvix
