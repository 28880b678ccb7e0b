// Receipt encoding speed: a typical receipt from template text to the bytes
// of one copy, and a 384 x 384 image from colour to ESC * bands.
#include "common/text.h"
#include "printing/receipt_image.h"
#include "printing/receipt_printer.h"

#include <benchmark/benchmark.h>

namespace {

using namespace marvix;

std::u16string typicalReceipt() {
    std::u16string t = u"<!--table \"middle dwh bold\">好味道餐厅 Good Taste</table-->"
                       u"<!--table \"joint middle\">-第_LIAN_NUM_联 copy _lian_num_</table-->"
                       u"<!--table \"\">订单号 Order: 2024060112345</table-->"
                       u"<!--table \"dividing\">=</table-->"
                       u"<!--table \"tr\"></table-->"
                       u"<!--table \"td w50\">品名</table--><!--table \"td w20 middle\">数量"
                       u"</table--><!--table \"td w30 right\">金额</table-->";
    for (int row = 0; row < 25; ++row) {
        const std::u16string name = row % 5 == 0 ? u"招牌红烧牛肉面加大份 Beef noodles large"
                                                 : u"可乐 Cola " + toUtf16(std::to_string(row));
        t += u"<!--table \"tr\"></table--><!--table \"td w50\">" + name +
             u"</table--><!--table \"td w20 middle\">2</table-->"
             u"<!--table \"td w30 right\">16.00</table--><!--table \"/tr\"></table-->";
    }
    t += u"<!--table \"dividing\"></table-->"
         u"<!--table \"joint\">*合计 Total 412.00</table-->"
         u"<!--table \"joint middle\">-谢谢惠顾 Thank you</table-->"
         u"<!--table \"br\"></table-->";
    return t;
}

void BM_ParseAndEncodeReceipt(benchmark::State& state) {
    setPrinterCodePage("GBK");
    const std::u16string text = typicalReceipt();
    const int32_t paper = int32_t(state.range(0));
    ReceiptPrinter printer;
    std::vector<std::string> copies;
    size_t bytes = 0;
    for (auto _ : state) {
        printer.resetForJob();
        if (!encodeJobCopies(printer, paper, 1, text, copies))
            state.SkipWithError("template error");
        bytes = copies[0].size();
        benchmark::DoNotOptimize(copies.data());
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_ParseAndEncodeReceipt)->Arg(58)->Arg(80)->Unit(benchmark::kMicrosecond);

void BM_DitherAndEncodeImage(benchmark::State& state) {
    Bitmap source;
    source.width = source.height = 384;
    source.pixels.resize(384 * 384 * 4);
    for (int32_t y = 0; y < 384; ++y) {
        uint8_t* p = source.row(y);
        for (int32_t x = 0; x < 384; ++x, p += 4) {
            p[0] = uint8_t(x * 255 / 383);
            p[1] = uint8_t(y * 255 / 383);
            p[2] = uint8_t((x + y) % 256);
            p[3] = 255;
        }
    }
    Bitmap work;
    std::string out;
    for (auto _ : state) {
        state.PauseTiming();
        work = source;
        out.clear();
        state.ResumeTiming();
        ReceiptImage::ditherToMonochrome(work);
        appendColumnImage(out, work);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_DitherAndEncodeImage)->Unit(benchmark::kMicrosecond);

} // namespace
