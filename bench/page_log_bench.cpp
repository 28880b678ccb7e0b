// One page-log entry (a line of the page's console), as a web process writes
// it: while the day's file has room (the file is locked, measured and
// appended to), and once the day is full (the entry is dropped). Beside it a
// software-log entry, which is bounded the same way, written, and a line
// with outside text that is only counted (one past the few of its kind a
// second).
#include "common/logging.h"
#include "common/paths.h"
#include "common/text.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace marvix;

namespace {

// A client folder of its own with a log folder and, when `bound` is set, a
// page-log bound in service.ini.
class Folder {
public:
    explicit Folder(const std::string& bound) {
        char name[] = "/tmp/marvix-bench-XXXXXX";
        m_path = std::string(mkdtemp(name)) + "/";
        mkdir((m_path + "log").c_str(), 0700);
        if (!bound.empty())
            std::ofstream(m_path + "service.ini") << "[Logging]\npageLogMaxBytes=" << bound << "\n";
        setExecutableFolder(m_path);
    }
    ~Folder() {
        setExecutableFolder("");
        std::system(("rm -rf '" + m_path + "'").c_str());
    }

private:
    std::string m_path;
};

const std::u16string kLine = u"[shop] order 20240105-0042 saved, total 128.00";

void BM_PageLogEntryWithRoom(benchmark::State& state) {
    Folder folder("");
    for (auto _ : state)
        writePageLog(kLine);
}
BENCHMARK(BM_PageLogEntryWithRoom);

void BM_PageLogEntryDayFull(benchmark::State& state) {
    Folder folder("200");
    for (int i = 0; i < 10; ++i)
        writePageLog(kLine);
    for (auto _ : state)
        writePageLog(kLine);
}
BENCHMARK(BM_PageLogEntryDayFull);

void BM_SoftwareLogEntryWritten(benchmark::State& state) {
    Folder folder("");
    long long n = 0;
    for (auto _ : state)
        writeSoftwareLog(kLine + toUtf16(std::to_string(++n)));
}
BENCHMARK(BM_SoftwareLogEntryWritten);

void BM_SoftwareLogRepeatCounted(benchmark::State& state) {
    Folder folder("");
    for (auto _ : state)
        writeSoftwareLogWith("popup of a page that is not the service's opens with controls: ",
                             "https://other.example/ad?campaign=20240105");
    flushSoftwareLogRepeats();
}
BENCHMARK(BM_SoftwareLogRepeatCounted);

} // namespace
