// The whole path of a text receipt: push of a print job on the queue to the
// last byte read from a FIFO that stands in for the printer. The print
// thread opens and closes the FIFO for every job, as it does a real printer.
#include "common/text.h"
#include "printing/print_queue.h"
#include "printing/receipt_printer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace marvix;

const std::u16string kReceipt =
    u"<!--table\"middle dwh\">Marvix 小店</table-->"
    u"<!--table\"middle\">第_LIAN_NUM_联</table-->"
    u"<!--table\"dividing\">=</table-->"
    u"<!--table\"\">订单号：A-20240105-0001</table-->"
    u"<!--table\"\">下单时间：2024-01-05 12:30</table-->"
    u"<!--table\"tr\"></table-->"
    u"<!--table\"td w50\">商品</table--><!--table\"td w20 middle\">数量</table-->"
    u"<!--table\"td w30 right\">金额</table--><!--table\"/tr\"></table-->"
    u"<!--table\"tr\"></table-->"
    u"<!--table\"td w50\">宫保鸡丁（大份，少辣）</table--><!--table\"td w20 middle\">1</table-->"
    u"<!--table\"td w30 right\">38.00</table--><!--table\"/tr\"></table-->"
    u"<!--table\"tr\"></table-->"
    u"<!--table\"td w50\">米饭</table--><!--table\"td w20 middle\">2</table-->"
    u"<!--table\"td w30 right\">4.00</table--><!--table\"/tr\"></table-->"
    u"<!--table\"dividing\">-</table-->"
    u"<!--table\"right bold\">合计：42.00</table-->"
    u"<!--table\"\">地址：幸福路 18 号 3 单元 502</table-->"
    u"<!--table\"joint middle\">*谢谢惠顾</table-->";

class DropResults : public HostLink {
public:
    bool post(uint32_t, uintptr_t, intptr_t) override { return true; }
    intptr_t send(uint32_t, uintptr_t, intptr_t) override { return 0; }
};

void BM_PushToLastByteOnFifo(benchmark::State& state) {
    char folder[] = "/tmp/print_path_benchXXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string fifo = std::string(folder) + "/printer";
    mkfifo(fifo.c_str(), 0600);
    // Held open for reading and writing, so the reader never sees an end of
    // file between jobs and the print thread always finds a reader.
    const int reader = open(fifo.c_str(), O_RDWR | O_CLOEXEC);

    ReceiptPrinter encoder;
    std::vector<std::string> copies;
    encodeJobCopies(encoder, 80, 1, kReceipt, copies);
    const size_t expected = copies.empty() ? 0 : copies[0].size();
    if (expected == 0) {
        state.SkipWithError("the receipt did not encode");
        return;
    }

    DropResults host;
    PrintQueue queue;
    std::thread thread = startPrintThread(host, makeExplicitPrinter(fifo), queue);
    PrintJob job;
    job.type = JobPrint;
    job.paperWidthMm = 80;
    job.copies = 1;
    job.orderNo = u"A-20240105-0001";
    job.templateText = kReceipt;

    std::vector<double> samples;
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        queue.push(job);
        size_t got = 0;
        while (got < expected) {
            ssize_t n = read(reader, buffer.data(), buffer.size());
            if (n > 0)
                got += static_cast<size_t>(n);
        }
        const auto end = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
        queue.takeOrderNumber();
    }
    PrintJob quit;
    quit.type = JobQuit;
    queue.push(quit);
    thread.join();
    close(reader);
    unlink(fifo.c_str());
    rmdir(folder);

    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["median_ms"] = samples[samples.size() / 2] * 1e3;
        state.counters["p99_ms"] = samples[samples.size() * 99 / 100] * 1e3;
    }
    state.counters["bytes"] = static_cast<double>(expected);
}
BENCHMARK(BM_PushToLastByteOnFifo)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
