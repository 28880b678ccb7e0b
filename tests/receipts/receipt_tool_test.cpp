#include "tests/receipts/receipt_test_util.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace marvix {
namespace {

using test::hex;
using test::TempDir;
using test::ToolRun;
using test::writeFile;

// Runs the tool with `arguments` (temporary paths and numbers only, apart
// by spaces); its standard error is not looked at.
ToolRun runTool(const std::string& arguments) {
    std::vector<std::string> argv = test::words(arguments);
    argv.insert(argv.begin(), RECEIPT_TOOL);
    return test::runTool(std::move(argv));
}

const char16_t kTemplate[] =
    u"<!--table \"middle dwh\">小店 Shop</table--><!--table \"dividing\">=</table-->"
    u"<!--table \"td w50\">可乐 Cola</table--><!--table \"td w20 middle\">2</table-->"
    u"<!--table \"td w30 right\">6.00</table--><!--table \"joint\">-第_LIAN_NUM_联 "
    u"_lian_num_</table-->";

TEST(ReceiptTool, EncodeWritesWhatThePrintJobWrites) {
    TempDir dir;
    writeFile(dir.file("t.html"), "\xEF\xBB\xBF" + toUtf8(kTemplate));
    setPrinterCodePage("GBK");
    struct Case {
        int32_t paper, copies;
    } cases[] = {{58, 1}, {80, 3}, {76, 2}, {58, 0}};
    for (const Case& c : cases) {
        ReceiptPrinter printer;
        std::vector<std::string> copies;
        ASSERT_TRUE(encodeJobCopies(printer, c.paper, c.copies, kTemplate, copies));
        std::string expected;
        for (const std::string& copy : copies)
            expected += copy;
        const ToolRun run = runTool("encode --paper " + std::to_string(c.paper) + " --copies " +
                                    std::to_string(c.copies) + " --app-dir " + dir.path() + " " +
                                    dir.file("t.html"));
        EXPECT_EQ(run.status, 0) << c.paper;
        EXPECT_EQ(hex(run.out), hex(expected)) << c.paper << " x" << c.copies;
    }
}

// Every receipt ends with the cut of [Printing] cut, or of --cut, which wins;
// ESC i stays the default. The preview names the command at the cut.
TEST(ReceiptTool, TheCutEndsEveryReceipt) {
    TempDir dir;
    writeFile(dir.file("t.html"), "<!--table \"\">Hi</table-->");
    const std::string receipt = "1B 40 1C 26 1B 61 30 1C 21 00 1B 21 00 48 69 0A 0A 0A 0A";
    struct Case {
        std::string setting, option, end;
    } cases[] = {
        {"", "", " 1B 69"},
        {"esc-i", "", " 1B 69"},
        {"gs-v", "", " 1D 56 42 00"},
        {"gs-v-full", "", " 1D 56 41 00"},
        {"none", "", ""},
        {"GS-V", "", " 1B 69"}, // an unknown word keeps the default, with a log line
        {"gs-v", "--cut esc-i", " 1B 69"},
        {"", "--cut gs-v-full", " 1D 56 41 00"},
        {"esc-i", "--cut none", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting + " " + c.option);
        writeFile(dir.file("service.ini"), "[Printing]\ncut=" + c.setting + "\n");
        const ToolRun run = runTool("encode --copies 2 " + c.option + " --app-dir " + dir.path() +
                                    " " + dir.file("t.html"));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(hex(run.out), receipt + c.end + " " + receipt + c.end);
    }
    EXPECT_EQ(runTool("encode --cut gs-x " + dir.file("t.html")).status, 64);
}

// The preview draws the codes as the printer would (libqrencode, libzint),
// and a reader of codes (zbarimg) reads back what the template holds.
TEST(ReceiptTool, PreviewedCodesReadBackAsTheirContent) {
    TempDir dir;
    writeFile(dir.file("t.html"),
              "<!--table \"middle\">小店</table-->"
              "<!--table \"qrcode middle s4 eM\">https://shop.example/o/1?a=店</table-->"
              "<!--table \"barcode h60 w2 hri\">ORDER-17{x</table-->"
              "<!--table \"barcode ean13 h60 w3\">6901234567892</table-->"
              "<!--table \"barcode code39 right h50\">A1-2</table-->");
    for (const char* paper : {"58", "80"}) {
        SCOPED_TRACE(paper);
        const ToolRun preview =
            runTool(std::string("preview --paper ") + paper + " --app-dir " + dir.path() + " " +
                    dir.file("t.html") + " -o " + dir.file("t.png"));
        ASSERT_EQ(preview.status, 0);
        EXPECT_NE(preview.out.find(" 0 unknown commands"), std::string::npos) << preview.out;
        const ToolRun read = test::runTool({"zbarimg", "-q", "--raw", "-Sdisable",
                                            "-Sqrcode.enable", "-Scode128.enable", "-Sean13.enable",
                                            "-Scode39.enable", dir.file("t.png")});
        ASSERT_EQ(read.status, 0) << "zbarimg (zbar-tools) is needed: " << read.err;
        std::vector<std::string> found = read.lines();
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (std::vector<std::string>{"6901234567892", "A1-2", "ORDER-17{x",
                                                   "https://shop.example/o/1?a=店"}));
    }
}

// For printers without GS ( k, [Printing] qrAsImage=true sends QR codes as
// 24-dot column pictures, which read back as their content; 76 mm paper,
// which prints no pictures, keeps the printer's own QR code.
TEST(ReceiptTool, QrCodesAsPicturesReadBackToo) {
    TempDir dir;
    writeFile(dir.file("service.ini"), "[Printing]\nqrAsImage=true\n");
    writeFile(
        dir.file("t.html"),
        "<!--table \"qrcode middle s6 eH\">https://shop.example/pay?o=17&amt=32.00</table-->");
    const ToolRun encoded = runTool("encode --app-dir " + dir.path() + " " + dir.file("t.html"));
    ASSERT_EQ(encoded.status, 0);
    EXPECT_NE(hex(encoded.out).find("1B 33 18 1B 2A 21"), std::string::npos);
    EXPECT_EQ(hex(encoded.out).find("1D 28 6B"), std::string::npos);
    const ToolRun narrow =
        runTool("encode --paper 76 --app-dir " + dir.path() + " " + dir.file("t.html"));
    EXPECT_NE(hex(narrow.out).find("1D 28 6B"), std::string::npos);

    ASSERT_EQ(runTool("preview --app-dir " + dir.path() + " " + dir.file("t.html") + " -o " +
                      dir.file("t.png"))
                  .status,
              0);
    const ToolRun read = test::runTool({"zbarimg", "-q", "--raw", dir.file("t.png")});
    ASSERT_EQ(read.status, 0) << "zbarimg (zbar-tools) is needed: " << read.err;
    EXPECT_EQ(read.lines(), std::vector<std::string>{"https://shop.example/pay?o=17&amt=32.00"});
}

TEST(ReceiptTool, ExitStatusIsThePrintResult) {
    TempDir dir;
    writeFile(dir.file("bad.html"), "<!--table \"a\">no end");
    writeFile(dir.file("empty.html"), "");
    writeFile(dir.file("plain.html"), "no blocks");
    EXPECT_EQ(runTool("encode --app-dir " + dir.path() + " " + dir.file("bad.html")).status, 3);
    // 10 KB of columns millions of percent wide: far more than any receipt.
    std::string huge;
    while (huge.size() < 10240)
        huge += "<!--table \"td w5592405\">x</table-->";
    writeFile(dir.file("huge.html"), huge);
    const ToolRun tooLarge =
        runTool("encode --copies 3 --app-dir " + dir.path() + " " + dir.file("huge.html"));
    EXPECT_EQ(tooLarge.status, 3);
    EXPECT_EQ(tooLarge.out.size(), 0u);
    const ToolRun empty = runTool("encode " + dir.file("empty.html"));
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
    const ToolRun plain = runTool("encode " + dir.file("plain.html"));
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(hex(plain.out), "1B 40 1C 26 0A 0A 0A 1B 69");
    EXPECT_NE(runTool("encode " + dir.file("missing.html")).status, 0);
    EXPECT_EQ(runTool("encode --paper x " + dir.file("plain.html")).status, 64);
}

// The fuzzer's 51 bytes that once made a picture of 1.19 GB: the tool draws
// to the bound from the settings, says so on standard error, and succeeds.
TEST(ReceiptTool, PreviewStopsAtTheBoundAndSaysSo) {
    struct Case {
        const char* settings;
        int rows;
    } cases[] = {{"", 20000}, {"[Printing]\npreviewMaxRows=1000\n", 1000}};
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("service.ini"), c.settings);
        const ToolRun run = test::runTool(
            {RECEIPT_TOOL, "preview", "--app-dir", dir.path(), "--bytes",
             RECEIPT_FIXTURES "preview-feed-unbounded-picture.bin", "-o", dir.file("p.png")});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string rows = std::to_string(c.rows);
        EXPECT_NE(run.err.find("the picture stops at " + rows +
                               " dot rows ([Printing] previewMaxRows); 45 of 51 bytes not drawn"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.out.find("384 x " + std::to_string(c.rows + 24) + " dots"), std::string::npos)
            << run.out;
    }
}

} // namespace
} // namespace marvix
