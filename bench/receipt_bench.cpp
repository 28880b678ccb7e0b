// Receipt encoding speed: a typical receipt of 25 rows (and a long one of
// 1000) from template text to ESC/POS bytes, and a 384 x 384 image from
// colour to ESC * bands.
//
// "Parse and encode" is what the encoder itself does (read the template,
// lay out the rows, convert the text to GBK); bench/peers/receiptline.js
// times receiptline on the same receipt for bench/side_by_side.sh. "Job"
// adds what a print job does around it: the size setting read from
// service.ini and the copies with their numbers.
#include "common/settings.h"
#include "common/text.h"
#include "printing/receipt_image.h"
#include "printing/receipt_printer.h"

#include <benchmark/benchmark.h>

namespace {

using namespace marvix;

// The same receipt as bench/peers/receiptline.js: a title, the copy line, the
// order number, a rule, a header row, `rows` rows of three cells (every fifth
// name long enough to wrap), a rule, the total and the thanks.
std::u16string typicalReceipt(int rows) {
    std::u16string t = u"<!--table \"middle dwh bold\">好味道餐厅 Good Taste</table-->"
                       u"<!--table \"joint middle\">-第_LIAN_NUM_联 copy _lian_num_</table-->"
                       u"<!--table \"\">订单号 Order: 2024060112345</table-->"
                       u"<!--table \"dividing\">=</table-->"
                       u"<!--table \"tr\"></table-->"
                       u"<!--table \"td w50\">品名</table--><!--table \"td w20 middle\">数量"
                       u"</table--><!--table \"td w30 right\">金额</table-->";
    for (int row = 0; row < rows; ++row) {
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

// Template text in, printer bytes out: parse, table runs, encode.
void BM_ParseAndEncodeReceipt(benchmark::State& state) {
    setPrinterCodePage("GBK");
    const std::u16string text = typicalReceipt(int(state.range(0)));
    ReceiptPrinter printer;
    std::string out;
    for (auto _ : state) {
        printer.resetForJob();
        out.clear();
        if (!printer.parseTemplate(text))
            state.SkipWithError("template error");
        printer.normalizeTableRuns();
        printer.encodeReceipt(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = double(out.size());
    state.counters["rows"] = double(state.range(0));
}
BENCHMARK(BM_ParseAndEncodeReceipt)->Arg(25)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A whole print job's encoding on 58 and 80 mm paper: the setting, parse,
// encode and the copy with its number filled in.
void BM_EncodeJob(benchmark::State& state) {
    setPrinterCodePage("GBK");
    const std::u16string text = typicalReceipt(25);
    const int32_t paper = int32_t(state.range(0));
    ReceiptPrinter printer;
    std::vector<std::string> copies;
    size_t bytes = 0;
    for (auto _ : state) {
        // The print thread reads a job's settings in one batch.
        SettingsReadBatch settings;
        printer.resetForJob();
        if (!encodeJobCopies(printer, paper, 1, text, copies))
            state.SkipWithError("template error");
        bytes = copies[0].size();
        benchmark::DoNotOptimize(copies.data());
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_EncodeJob)->Arg(58)->Arg(80)->Unit(benchmark::kMicrosecond);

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
