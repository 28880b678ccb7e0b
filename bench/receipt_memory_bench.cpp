// Peak memory of a hostile template: 10 KB of table cells millions of percent
// wide, three copies, written to nowhere as the print job writes them. The
// receipt size limit stops it before its megabytes of spaces are allocated;
// "peak_growth_MB" is how far the process's resident high-water mark rose
// while it ran. The mark belongs to the whole process, so this program runs
// this one benchmark only.
#include "common/text.h"
#include "printing/receipt_printer.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

namespace {

using namespace marvix;

long peakResidentKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_HostileTemplatePeakMemory(benchmark::State& state) {
    setPrinterCodePage("GBK");
    std::u16string text;
    while (text.size() < 10240)
        text += u"<!--table \"td w5592405\">x</table-->";
    // The library runs this function several times to choose the number of
    // iterations; the mark before the first run is the baseline.
    static const long before = peakResidentKb();
    ReceiptPrinter printer;
    for (auto _ : state) {
        printer.resetForJob();
        const JobCopies outcome =
            encodeJobCopies(printer, 58, 3, text, [](const std::string& copy) {
                benchmark::DoNotOptimize(copy.data());
                return true;
            });
        if (outcome != JobCopies::TemplateError)
            state.SkipWithError("the hostile template was printed");
    }
    state.counters["peak_growth_MB"] = double(peakResidentKb() - before) / 1024;
}
BENCHMARK(BM_HostileTemplatePeakMemory)->Unit(benchmark::kMillisecond);

} // namespace
