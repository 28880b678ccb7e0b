// The real client under load: a page that asks for ten thousand receipts as
// fast as it can, a FIFO as the printer. Every request must come back to the
// page as one printInvoiceFeedBack with its own order number, in order, every
// receipt must reach the printer byte for byte, and the host must hold no
// more memory afterwards than before. Takes a few seconds on an idle machine
// (label "soak"); MARVIX_SOAK_ROUNDS=N repeats the ten thousand N times.
#include "common/text.h"
#include "printing/receipt_printer.h"
#include "tests/shell/host_process.h"
#include "tests/shell/screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace marvix;
using namespace marvix::test;

namespace {

constexpr int kWarmUpCalls = 300;
constexpr int kCallsPerRound = 10000;

// One round of ten thousand, or MARVIX_SOAK_ROUNDS rounds (at most 100) for
// a longer run by hand.
int soakRounds() {
    const char* text = std::getenv("MARVIX_SOAK_ROUNDS");
    const int rounds = text ? std::atoi(text) : 0;
    return rounds > 0 && rounds <= 100 ? rounds : 1;
}

// A printer that is a FIFO, read as fast as the client writes. The reader
// also holds the FIFO open for writing, so it never sees an end between two
// jobs and the client always finds a reader.
class FifoPrinter {
public:
    // Held: nothing is read until release(), so once the FIFO's buffer is
    // full the client's write waits, as on a printer out of paper.
    enum Start { Reading, Held };
    explicit FifoPrinter(const std::string& path, Start start = Reading) : m_held(start == Held) {
        ::unlink(path.c_str());
        if (::mkfifo(path.c_str(), 0600) != 0 || ::pipe2(m_stop, O_CLOEXEC) != 0)
            return;
        m_fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (m_fd >= 0)
            m_reader = std::thread([this] { read(); });
    }
    ~FifoPrinter() {
        if (m_reader.joinable()) {
            (void)!::write(m_stop[1], "x", 1);
            m_reader.join();
        }
        for (int fd : {m_fd, m_stop[0], m_stop[1]})
            if (fd >= 0)
                ::close(fd);
    }
    bool ready() const { return m_reader.joinable(); }
    void release() { m_held = false; }
    size_t size() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_bytes.size();
    }
    std::string bytes() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_bytes;
    }
    // Waits until at least `size` bytes arrived; false on time-out.
    bool waitForSize(size_t size, std::chrono::seconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (this->size() < size) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    void read() {
        char buffer[65536];
        for (;;) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (m_held) {
                if (::poll(fds + 1, 1, 10) > 0)
                    return;
                continue;
            }
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents)
                return;
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(m_lock);
                m_bytes.append(buffer, static_cast<size_t>(n));
            }
        }
    }

    std::atomic<bool> m_held;
    int m_fd = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_reader;
    mutable std::mutex m_lock;
    std::string m_bytes;
};

struct Memory {
    long rssKb = 0;
    long pssKb = 0;
    long anonymousKb = 0;
};

// Resident and proportional set size of one process, from the kernel's
// summary of its mappings.
Memory memoryOf(pid_t pid) {
    Memory memory;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        long kb = 0;
        if (!(fields >> name >> kb))
            continue; // the first line names the mappings summed up
        if (name == "Rss:")
            memory.rssKb = kb;
        else if (name == "Pss:")
            memory.pssKb = kb;
        else if (name == "Anonymous:")
            memory.anonymousKb = kb;
    }
    return memory;
}

std::string commandOf(pid_t pid) {
    std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

// The processes whose parent is `parent` (WebKit's web and network processes
// are the host's children).
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return children;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // pid (comm) state ppid ...: comm may hold blanks and brackets.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent)
            children.push_back(pid);
    }
    ::closedir(proc);
    return children;
}

struct Snapshot {
    Memory host;
    Memory web;   // WebKit's web processes together
    Memory other; // WebKit's other helpers (network process)
};

Snapshot snapshot(pid_t host) {
    Snapshot s;
    s.host = memoryOf(host);
    for (pid_t child : childrenOf(host)) {
        const Memory m = memoryOf(child);
        Memory& into = commandOf(child).rfind("WebKitWebProces", 0) == 0 ? s.web : s.other;
        into.rssKb += m.rssKb;
        into.pssKb += m.pssKb;
        into.anonymousKb += m.anonymousKb;
    }
    return s;
}

// The snapshot once the client has had a moment to settle after a burst.
Snapshot settledSnapshot(pid_t host) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return snapshot(host);
}

std::string orderNumber(char prefix, int i) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%c%07d", prefix, i);
    return buffer;
}

// The receipts the printer must receive for orders prefix`first` onwards, one
// copy each at 58 mm, as the encoder makes them.
std::vector<std::string> expectedReceipts(const std::string& receipt, char prefix, int first,
                                          int count) {
    ReceiptPrinter printer;
    std::vector<std::string> receipts;
    const size_t at = receipt.find("#ORDER#");
    for (int i = first; i < first + count; ++i) {
        std::string text = receipt;
        if (at != std::string::npos)
            text.replace(at, 7, orderNumber(prefix, i));
        printer.resetForJob();
        std::vector<std::string> copies;
        if (!encodeJobCopies(printer, 58, 1, toUtf16(text), copies) || copies.size() != 1)
            return {};
        receipts.push_back(copies.front());
    }
    return receipts;
}

// The feedback the page reported for `phase`, entry by entry.
std::vector<std::string> feedback(const HostProcess& host, const std::string& phase) {
    std::vector<std::string> entries;
    const std::string prefix = phase + "Feedback=";
    for (const std::string& report : host.reports()) {
        if (report.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::istringstream list(report.substr(prefix.size()));
        std::string entry;
        while (std::getline(list, entry, ','))
            entries.push_back(entry);
    }
    return entries;
}

// Compares the feedback with "prefix`first`:0" ... in order. Empty when they
// match, else the first difference and how many order numbers were lost or
// came more than once.
std::string feedbackFault(const std::vector<std::string>& got, char prefix, int first, int count) {
    std::map<std::string, int> seen;
    for (const std::string& entry : got)
        ++seen[entry];
    int lost = 0, repeated = 0;
    for (int i = first; i < first + count; ++i) {
        const auto it = seen.find(orderNumber(prefix, i) + ":0");
        if (it == seen.end())
            ++lost;
        else if (it->second > 1)
            repeated += it->second - 1;
    }
    const size_t expected = static_cast<size_t>(count);
    for (size_t i = 0; i < got.size() || i < expected; ++i) {
        const std::string want =
            i < expected ? orderNumber(prefix, first + static_cast<int>(i)) + ":0" : "-";
        const std::string have = i < got.size() ? got[i] : "-";
        if (want != have)
            return "feedback " + std::to_string(i) + " is " + have + ", expected " + want + "; " +
                   std::to_string(got.size()) + " feedbacks, " + std::to_string(lost) +
                   " order numbers lost, " + std::to_string(repeated) + " repeated";
    }
    return {};
}

// Compares the printer's bytes with the receipts in order. Empty when they
// match, else the first receipt that differs.
std::string printFault(const std::string& got, const std::vector<std::string>& receipts) {
    size_t offset = 0;
    for (size_t i = 0; i < receipts.size(); ++i) {
        if (got.compare(offset, receipts[i].size(), receipts[i]) != 0)
            return "receipt " + std::to_string(i) + " of " + std::to_string(receipts.size()) +
                   " differs or is missing (at byte " + std::to_string(offset) + " of " +
                   std::to_string(got.size()) + ")";
        offset += receipts[i].size();
    }
    if (offset != got.size())
        return std::to_string(got.size() - offset) + " bytes after the last receipt";
    return {};
}

std::string megabytes(long kb) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(kb) / 1024.0);
    return buffer;
}

std::string change(long beforeKb, long afterKb) {
    return megabytes(beforeKb) + " -> " + megabytes(afterKb);
}

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        if (screen.missing())
            GTEST_SKIP() << "no Xvfb to give the test a screen of its own";
        ASSERT_TRUE(screen.ok()) << screen.failure();
    }
    PrivateScreen screen;
};

TEST_F(Soak, TenThousandReceiptsFromThePageComeBackInOrder) {
    const int rounds = soakRounds();
    const std::string receipt = readFile(std::string(MARVIX_SHELL_PAGES) + "/soak-receipt.txt");
    ASSERT_FALSE(receipt.empty());
    std::vector<std::string> receipts = expectedReceipts(receipt, 'W', 0, kWarmUpCalls);
    const std::vector<std::string> soakReceipts =
        expectedReceipts(receipt, 'S', 0, rounds * kCallsPerRound);
    ASSERT_EQ(receipts.size(), static_cast<size_t>(kWarmUpCalls));
    ASSERT_EQ(soakReceipts.size(), static_cast<size_t>(rounds * kCallsPerRound));
    size_t warmBytes = 0;
    for (const std::string& r : receipts)
        warmBytes += r.size();
    receipts.insert(receipts.end(), soakReceipts.begin(), soakReceipts.end());
    size_t allBytes = 0;
    for (const std::string& r : receipts)
        allBytes += r.size();

    HostProcess host;
    // The page asks for all its receipts at once, faster than any printer
    // takes them: the queue's bound on waiting jobs (1000 by default) is
    // raised above them, as what is measured here is the path, not the bound.
    writeFile(host.appDir() + "service.ini",
              "[Service]\n[Printing]\nmaxQueuedJobs=" +
                  std::to_string(kWarmUpCalls + rounds * kCallsPerRound) + "\n");
    FifoPrinter printer(host.printerFile());
    ASSERT_TRUE(printer.ready());
    host.start("soak.html?warm=" + std::to_string(kWarmUpCalls) +
               "&calls=" + std::to_string(kCallsPerRound) + "&rounds=" + std::to_string(rounds));
    const std::string output = host.dir().file("host-output.txt");

    // Warm-up: the page, WebKit and the host have met a few hundred receipts,
    // so what they keep for good is already there when "before" is taken.
    const auto warm = host.waitReport("warmResult", std::chrono::seconds(120));
    ASSERT_TRUE(warm) << readFile(output);
    ASSERT_EQ(feedbackFault(feedback(host, "warm"), 'W', 0, kWarmUpCalls), "") << *warm;
    ASSERT_TRUE(printer.waitForSize(warmBytes, std::chrono::seconds(30)));
    const Snapshot before = settledSnapshot(host.pid());

    const auto started = std::chrono::steady_clock::now();
    host.raiseFlag("go");
    long callMs = 0;
    for (int k = 0; k < rounds; ++k) {
        const std::string name = "round" + std::to_string(k);
        const auto result = host.waitReport(name + "Result", std::chrono::seconds(400));
        ASSERT_TRUE(result) << "no result from the page for " << name << "\n" << readFile(output);
        std::printf("soak: %s %s\n", name.c_str(), result->c_str());
        EXPECT_NE(result->find("\"complete\":true"), std::string::npos) << *result;
        EXPECT_NE(result->find("\"refused\":0"), std::string::npos) << *result;
        ASSERT_EQ(feedbackFault(feedback(host, name), 'S', k * kCallsPerRound, kCallsPerRound), "")
            << name;
        const size_t at = result->find("\"callMs\":");
        if (at != std::string::npos)
            callMs += std::atol(result->c_str() + at + 9);
    }
    const double wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    printer.waitForSize(allBytes, std::chrono::seconds(30));
    const Snapshot after = settledSnapshot(host.pid());
    // A receipt printed twice would arrive only a moment after the others.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(printFault(printer.bytes(), receipts), "");
    for (const std::string& report : host.reports())
        EXPECT_NE(report.rfind("stray=", 0), 0u) << "feedback nobody asked for: " << report;

    const int calls = rounds * kCallsPerRound;
    std::printf("soak: %d calls in %.1f s from the go signal to the last result (%.0f per second); "
                "the page made the calls at %.0f per second\n",
                calls, wallSeconds, calls / wallSeconds,
                callMs > 0 ? calls * 1000.0 / callMs : 0.0);
    std::printf("soak: host RSS %s, PSS %s, anonymous %s\n",
                change(before.host.rssKb, after.host.rssKb).c_str(),
                change(before.host.pssKb, after.host.pssKb).c_str(),
                change(before.host.anonymousKb, after.host.anonymousKb).c_str());
    std::printf("soak: web process RSS %s, PSS %s, anonymous %s\n",
                change(before.web.rssKb, after.web.rssKb).c_str(),
                change(before.web.pssKb, after.web.pssKb).c_str(),
                change(before.web.anonymousKb, after.web.anonymousKb).c_str());
    std::printf("soak: other WebKit processes RSS %s\n",
                change(before.other.rssKb, after.other.rssKb).c_str());

    // The host keeps nothing per receipt: afterwards it holds what it held
    // before, give or take what the allocators keep at hand after a burst
    // (about 1 MB for ten thousand calls, and no more for further rounds).
    // RSS rather than PSS: a PSS moves when other processes map the same
    // libraries, as the other browser tests running beside this one do.
    // Under AddressSanitizer freed memory waits in its quarantine (256 MB)
    // before it is reused, so the host's RSS after a burst says nothing
    // there; the ASan run checks for leaks instead.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(after.host.rssKb - before.host.rssKb, 4 * 1024)
        << "host RSS grew " << change(before.host.rssKb, after.host.rssKb);
#endif
    EXPECT_EQ(host.stop(), 0);
}

// A page asking for far more receipts than may wait ([Printing]
// maxQueuedJobs) while the printer takes nothing: the requests past the
// bound are answered at once with code 2 and the software log names them;
// every request gets exactly one feedback with its own order number; the
// accepted ones come back in order once the printer takes paper again, and
// the printer receives exactly those.
TEST_F(Soak, RequestsPastTheQueueBoundAreAnsweredAtOnceWithTheirOwnOrderNumbers) {
    constexpr int kCalls = 1000;
    HostProcess host;
    writeFile(host.appDir() + "service.ini", "[Service]\n[Printing]\nmaxQueuedJobs=5\n");
    FifoPrinter printer(host.printerFile(), FifoPrinter::Held);
    ASSERT_TRUE(printer.ready());
    host.start("soak.html?warm=1&calls=" + std::to_string(kCalls) + "&rounds=1");
    ASSERT_TRUE(host.waitReport("warmResult", std::chrono::seconds(120))) << host.output();
    host.raiseFlag("go");
    // The FIFO's buffer fills, the print thread waits on its write, and the
    // queue behind it fills up.
    ASSERT_TRUE(
        eventually([&] { return host.softwareLog().find("print queue full") != std::string::npos; },
                   std::chrono::seconds(60)))
        << host.output();
    printer.release();
    const auto result = host.waitReport("round0Result", std::chrono::seconds(120));
    ASSERT_TRUE(result) << host.output();
    EXPECT_NE(result->find("\"complete\":true"), std::string::npos) << *result;

    std::map<std::string, std::string> codes; // order -> code
    std::vector<int> accepted;                // in arrival order
    for (const std::string& entry : feedback(host, "round0")) {
        const size_t colon = entry.find(':');
        ASSERT_NE(colon, std::string::npos) << entry;
        const std::string order = entry.substr(0, colon), code = entry.substr(colon + 1);
        EXPECT_TRUE(codes.emplace(order, code).second) << "two feedbacks for " << order;
        EXPECT_TRUE(code == "0" || code == "2") << entry;
        if (code == "0")
            accepted.push_back(std::atoi(order.c_str() + 1));
    }
    ASSERT_EQ(codes.size(), static_cast<size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i)
        EXPECT_EQ(codes.count(orderNumber('S', i)), 1u) << orderNumber('S', i);
    EXPECT_TRUE(std::is_sorted(accepted.begin(), accepted.end()));
    EXPECT_LT(accepted.size(), static_cast<size_t>(kCalls)) << "nothing was refused";

    // The log names exactly the refused orders.
    const std::string log = host.softwareLog();
    for (const auto& [order, code] : codes)
        EXPECT_EQ(log.find("print job, order " + order + " refused") != std::string::npos,
                  code == "2")
            << order << ":" << code;

    // The printer got the warm-up receipt and the accepted ones, in order.
    const std::string receipt = readFile(std::string(MARVIX_SHELL_PAGES) + "/soak-receipt.txt");
    std::vector<std::string> receipts = expectedReceipts(receipt, 'W', 0, 1);
    size_t bytes = receipts.front().size();
    for (int i : accepted) {
        receipts.push_back(expectedReceipts(receipt, 'S', i, 1).front());
        bytes += receipts.back().size();
    }
    EXPECT_TRUE(printer.waitForSize(bytes, std::chrono::seconds(30)));
    EXPECT_EQ(printFault(printer.bytes(), receipts), "");
    for (const std::string& report : host.reports())
        EXPECT_NE(report.rfind("stray=", 0), 0u) << "feedback nobody asked for: " << report;
    EXPECT_EQ(host.stop(), 0);
}

} // namespace
