// Network printers and previews: how long the page's printer question takes
// for a network printer (answered from the file the print thread keeps, never
// from the network), one receipt job to a printer on the loopback, and the
// preview of a receipt.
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

} // namespace
