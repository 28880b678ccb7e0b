// Network printers and previews: how long the page's printer question takes
// for a network printer (answered from the file the print thread keeps, never
// from the network), one receipt job to a printer on the loopback, and the
// preview of a receipt (and of bytes that feed paper up to the row bound).
#include "bridge/local_natives.h"
#include "common/text.h"
#include "printing/network_printer.h"
#include "printing/printer_output.h"
#include "printing/printer_presence.h"
#include "printing/receipt_preview.h"
#include "printing/receipt_printer.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace marvix;

const std::u16string kReceipt =
    u"<!--table\"middle dwh\">Marvix 小店</table-->"
    u"<!--table\"middle\">第_LIAN_NUM_联</table-->"
    u"<!--table\"dividing\">=</table-->"
    u"<!--table\"\">订单号：A-20240105-0001</table-->"
    u"<!--table\"td w50\">宫保鸡丁（大份，少辣）</table--><!--table\"td w20 middle\">1</table-->"
    u"<!--table\"td w30 right\">38.00</table-->"
    u"<!--table\"td w50\">米饭</table--><!--table\"td w20 middle\">2</table-->"
    u"<!--table\"td w30 right\">4.00</table-->"
    u"<!--table\"dividing\">-</table-->"
    u"<!--table\"right bold\">合计：42.00</table-->"
    u"<!--table\"joint middle\">*谢谢惠顾</table-->";

std::string receiptBytes() {
    setPrinterCodePage("GBK");
    ReceiptPrinter printer;
    std::vector<std::string> copies;
    encodeJobCopies(printer, 58, 1, kReceipt, copies);
    return copies.empty() ? std::string() : copies[0];
}

void BM_PagePrinterQuestionForANetworkPrinter(benchmark::State& state) {
    char folder[] = "/tmp/network_printer_benchXXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = std::string(folder) + "/presence";
    const std::string device = "tcp://192.0.2.7:9100"; // never reached
    publishPrinterPresence(path, {device, true, wallClockMs()});
    std::unique_ptr<LocalNatives> natives = makeLocalNatives(device, {}, path);
    for (auto _ : state)
        benchmark::DoNotOptimize(natives->anyPrinterPresent());
    unlink(path.c_str());
    rmdir(folder);
}
BENCHMARK(BM_PagePrinterQuestionForANetworkPrinter);

// A printer on the loopback that reads every connection to its end.
class LoopbackPrinter {
public:
    LoopbackPrinter() {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_listener, 8);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length);
        m_device = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        m_thread = std::thread([this] {
            for (;;) {
                const int c = accept(m_listener, nullptr, nullptr);
                if (c < 0 || m_stop)
                    break;
                char buffer[65536];
                while (recv(c, buffer, sizeof buffer, 0) > 0) {
                }
                close(c);
            }
        });
    }
    ~LoopbackPrinter() {
        m_stop = true;
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    const std::string& device() const { return m_device; }

private:
    int m_listener = -1;
    std::string m_device;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void BM_OneReceiptToALoopbackNetworkPrinter(benchmark::State& state) {
    LoopbackPrinter printer;
    const std::string bytes = receiptBytes();
    NetworkPrinterLimits limits;
    for (auto _ : state) {
        int error = 0;
        std::string reason;
        PrinterLink link = PrinterLink::open(printer.device(), limits, error, reason);
        if (!link || !link.write(bytes, error) || !link.finish(error)) {
            state.SkipWithError("the loopback printer did not take the receipt");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_OneReceiptToALoopbackNetworkPrinter)->Unit(benchmark::kMicrosecond);

void BM_PreviewOfAReceipt(benchmark::State& state) {
    const std::string bytes = receiptBytes();
    const std::shared_ptr<PreviewFont> font = PreviewFont::system();
    for (auto _ : state)
        benchmark::DoNotOptimize(renderEscPos(bytes, 384, *font).picture.height);
}
BENCHMARK(BM_PreviewOfAReceipt)->Unit(benchmark::kMicrosecond);

// Bytes that feed metres of paper, as the fuzzer found them: 0 ESC 3 255
// then ESC d 255 sixteen times; 1 eight GS v 0 images 0 bytes wide and 65535
// rows high. Both stop at the default bound of 20000 rows.
void BM_PreviewOfPaperFeedsToTheBound(benchmark::State& state) {
    std::string bytes;
    if (state.range(0) == 0) {
        bytes = "\x1B\x33\xFF";
        for (int i = 0; i < 16; ++i)
            bytes += "\x1B\x64\xFF";
    } else {
        for (int i = 0; i < 8; ++i)
            bytes += std::string("\x1D\x76\x30\x03\x00\x00\xFF\xFF", 8);
    }
    const std::shared_ptr<PreviewFont> font = PreviewFont::system();
    for (auto _ : state)
        benchmark::DoNotOptimize(renderEscPos(bytes, 384, *font).picture.height);
}
BENCHMARK(BM_PreviewOfPaperFeedsToTheBound)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The most a picture within the default bound can hold: lines of 48
// characters in double width and height, GBK and ASCII mixed, every row of
// the 20000 used (the job preview's time limit must leave room for it).
void BM_PreviewOfTextToTheBound(benchmark::State& state) {
    std::string line;
    setPrinterCodePage("GBK");
    const std::string gbk = ToNarrow(u"小店合计");
    while (line.size() < 48)
        line += gbk + "Ab12";
    std::string bytes = std::string("\x1B\x40\x1D\x21", 4) + char(state.range(0));
    for (int rows = 0; rows < 21000; rows += 30 * (1 + state.range(0) % 16))
        bytes += line + "\n";
    const std::shared_ptr<PreviewFont> font = PreviewFont::system();
    int height = 0;
    for (auto _ : state) {
        const EscPosPreview preview = renderEscPos(bytes, 576, *font);
        height = preview.picture.height;
    }
    state.counters["rows"] = height;
}
BENCHMARK(BM_PreviewOfTextToTheBound)->Arg(0)->Arg(0x11)->Unit(benchmark::kMillisecond);

} // namespace
