// Receipt images are outside input: whatever a server sends, and whatever
// name its address ends in, a print job must finish, the rest of the receipt
// must print, and nothing may be written outside the image folder.
#include "mailbox/messages.h"
#include "printing/image_decoder.h"
#include "printing/print_queue.h"
#include "printing/printers.h"
#include "printing/receipt_image.h"
#include "tests/receipts/receipt_test_util.h"
#include "tests/support/host_recorder.h"
#include "tests/support/http_server.h"

#include <dirent.h>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix {
namespace {

using test::AppFolder;
using test::hex;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;
using test::readFile;
using test::TempDir;
using test::writeFile;

// How long a decode or a print job may take before the test calls it a hang.
constexpr std::chrono::seconds kDeadline(30);

std::string fixture(const std::string& name) {
    return RECEIPT_FIXTURES + name;
}

// The three files that broke the old decoder: an over-read on 16-bit PNM, an
// endless loop on truncated HDR, a Huffman table written past its end.
const char* const kHostileFiles[] = {
    "image-pnm16-overread.pgm",
    "image-hdr-rle-endless-loop.hdr",
    "image-jpeg-huffman-overflow.jpg",
};

// A 16-bit PGM large enough that the over-read leaves the heap (SIGSEGV).
std::string bigPnm16() {
    const int side = 400;
    std::string bytes = "P5\n400 400\n65535\n";
    for (int i = 0; i < side * side; ++i)
        bytes += "\x80\x01";
    return bytes;
}

std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.insert(name);
        }
        ::closedir(dir);
    }
    return names;
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

struct Decoded {
    DecodeResult result = DecodeResult::Broken;
    Bitmap bitmap;
    int32_t width = -1, height = -1; // from readImageDimensions
};

// Decodes on a thread of its own, so that a decoder that never returns fails
// the test instead of stalling the run (the thread is then left behind).
std::optional<Decoded> decodeWithDeadline(const std::string& path,
                                          int64_t maxPixels = kDefaultMaxImagePixels) {
    auto promise = std::make_shared<std::promise<Decoded>>();
    std::future<Decoded> future = promise->get_future();
    std::thread([promise, path, maxPixels] {
        Decoded d;
        readImageDimensions(path, maxPixels, d.width, d.height);
        d.result = decodeImageFile(path, maxPixels, d.bitmap);
        promise->set_value(std::move(d));
    }).detach();
    if (future.wait_for(kDeadline) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

const char* name(DecodeResult r) {
    switch (r) {
    case DecodeResult::Decoded:
        return "Decoded";
    case DecodeResult::NotSupported:
        return "NotSupported";
    case DecodeResult::TooLarge:
        return "TooLarge";
    case DecodeResult::Broken:
        return "Broken";
    }
    return "?";
}

// The samples are 16 x 8 pictures, the left half black, the right half white
// (transparent in the two with alpha).
TEST(ImageDecoding, UsualFormatsDecodeToRgba) {
    struct Case {
        const char* file;
        uint8_t rightAlpha;
    } cases[] = {
        {"sample.png", 255},
        {"sample-alpha.png", 0},
        {"sample-gray16.png", 255},
        {"sample.jpg", 255},
        {"sample-gray.jpg", 255},
        {"sample-cmyk.jpg", 255},
        {"sample-progressive.jpg", 255},
        {"sample.gif", 255},
        {"sample.bmp", 255},
        {"sample.tiff", 255},
        {"sample.ico", 0},
    };
    for (const Case& c : cases) {
        const std::optional<Decoded> d = decodeWithDeadline(fixture(c.file));
        ASSERT_TRUE(d) << c.file << " did not finish";
        ASSERT_EQ(name(d->result), std::string("Decoded")) << c.file;
        EXPECT_EQ(d->width, 16) << c.file;
        EXPECT_EQ(d->height, 8) << c.file;
        const Bitmap& b = d->bitmap;
        ASSERT_EQ(b.width, 16) << c.file;
        ASSERT_EQ(b.height, 8) << c.file;
        ASSERT_EQ(b.pixels.size(), 16u * 8u * 4u) << c.file;
        const uint8_t* black = b.row(1) + 1 * 4;
        const uint8_t* white = b.row(6) + 14 * 4;
        for (int k = 0; k < 3; ++k) {
            EXPECT_LT(black[k], 40) << c.file << " channel " << k;
            if (c.rightAlpha == 255) {
                EXPECT_GT(white[k], 215) << c.file << " channel " << k;
            }
        }
        EXPECT_EQ(black[3], 255) << c.file;
        EXPECT_EQ(white[3], c.rightAlpha) << c.file;
    }
}

// Decoders for these exist on the system (gdk-pixbuf has loaders for most),
// but receipts never used them: they are refused on their first bytes.
TEST(ImageDecoding, OtherFormatsAreRefusedBeforeAnyDecoderReadsThem) {
    TempDir dir;
    writeFile(dir.file("big16.pgm"), bigPnm16());
    writeFile(dir.file("psd"), std::string("8BPS\0\1", 6) + std::string(40, '\0'));
    writeFile(dir.file("cursor.cur"), std::string("\0\0\2\0\1\0", 6) + std::string(40, '\0'));
    const std::string cases[] = {
        fixture("sample.pgm"), fixture("sample.tga"),     fixture("sample.svg"),
        fixture("sample.xpm"), fixture(kHostileFiles[0]), fixture(kHostileFiles[1]),
        dir.file("big16.pgm"), dir.file("psd"),           dir.file("cursor.cur"),
    };
    for (const std::string& path : cases) {
        const std::optional<Decoded> d = decodeWithDeadline(path);
        ASSERT_TRUE(d) << path << " did not finish";
        EXPECT_EQ(name(d->result), std::string("NotSupported")) << path;
        EXPECT_TRUE(d->bitmap.pixels.empty()) << path;
        EXPECT_EQ(d->bitmap.width, 0) << path;
    }
}

TEST(ImageDecoding, BrokenFilesFailCleanly) {
    TempDir dir;
    const std::string png = readFile(fixture("sample.png"));
    const std::string jpg = readFile(fixture("sample.jpg"));
    std::string badCrc = png;
    badCrc[png.find("IDAT") + 6] ^= 0x55;
    writeFile(dir.file("short.png"), png.substr(0, 40));
    writeFile(dir.file("crc.png"), badCrc);
    writeFile(dir.file("head.jpg"), jpg.substr(0, 100));
    writeFile(dir.file("short.gif"), readFile(fixture("sample.gif")).substr(0, 20));
    writeFile(dir.file("short.bmp"), readFile(fixture("sample.bmp")).substr(0, 30));
    writeFile(dir.file("short.tiff"), readFile(fixture("sample.tiff")).substr(0, 16));
    writeFile(dir.file("short.ico"), readFile(fixture("sample.ico")).substr(0, 30));
    writeFile(dir.file("empty.png"), "");
    writeFile(dir.file("text.png"), "not a png");
    ::mkdir(dir.file("folder.png").c_str(), 0700);
    struct Case {
        std::string path;
        DecodeResult result;
    } cases[] = {
        {fixture(kHostileFiles[2]), DecodeResult::Broken},
        {dir.file("short.png"), DecodeResult::Broken},
        {dir.file("crc.png"), DecodeResult::Broken},
        {dir.file("head.jpg"), DecodeResult::Broken},
        {dir.file("short.gif"), DecodeResult::Broken},
        {dir.file("short.bmp"), DecodeResult::Broken},
        {dir.file("short.tiff"), DecodeResult::Broken},
        {dir.file("short.ico"), DecodeResult::Broken},
        {dir.file("empty.png"), DecodeResult::NotSupported},
        {dir.file("text.png"), DecodeResult::NotSupported},
        {dir.file("folder.png"), DecodeResult::Broken},
        {dir.file("missing.png"), DecodeResult::Broken},
    };
    for (const Case& c : cases) {
        const std::optional<Decoded> d = decodeWithDeadline(c.path);
        ASSERT_TRUE(d) << c.path << " did not finish";
        EXPECT_EQ(name(d->result), std::string(name(c.result))) << c.path;
        EXPECT_TRUE(d->bitmap.pixels.empty()) << c.path;
    }
}

// Puts a big-endian or little-endian number into `bytes` at `at`.
void put(std::string& bytes, size_t at, uint32_t value, int size, bool bigEndian) {
    for (int i = 0; i < size; ++i) {
        const int shift = 8 * (bigEndian ? size - 1 - i : i);
        bytes[at + size_t(i)] = char((value >> shift) & 0xFF);
    }
}

uint32_t crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        crc ^= uint8_t(ch);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The samples with a header that claims `side` x `side` pixels and nothing
// else changed: the decoder must refuse them from the header.
std::vector<std::pair<std::string, std::string>> claimingSize(uint32_t side) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string png = readFile(fixture("sample.png"));
    put(png, 16, side, 4, true);
    put(png, 20, side, 4, true);
    put(png, 29, crc32(png.substr(12, 17)), 4, true);
    out.emplace_back("claims.png", png);
    std::string jpg = readFile(fixture("sample.jpg"));
    const size_t sof = jpg.find("\xFF\xC0");
    put(jpg, sof + 5, side, 2, true);
    put(jpg, sof + 7, side, 2, true);
    out.emplace_back("claims.jpg", jpg);
    std::string gif = readFile(fixture("sample.gif"));
    put(gif, 6, side, 2, false);
    put(gif, 8, side, 2, false);
    put(gif, 24, side, 2, false); // the image descriptor after the 2-colour table
    put(gif, 26, side, 2, false);
    out.emplace_back("claims.gif", gif);
    std::string bmp = readFile(fixture("sample.bmp"));
    put(bmp, 18, side, 4, false);
    put(bmp, 22, side, 4, false);
    out.emplace_back("claims.bmp", bmp);
    std::string tiff = readFile(fixture("sample.tiff"));
    const uint32_t ifd = uint8_t(tiff[4]) | uint8_t(tiff[5]) << 8;
    const unsigned count = uint8_t(tiff[ifd]) | uint8_t(tiff[ifd + 1]) << 8;
    for (unsigned i = 0; i < count; ++i) {
        const size_t entry = ifd + 2 + 12 * i;
        const unsigned tag = uint8_t(tiff[entry]) | uint8_t(tiff[entry + 1]) << 8;
        const unsigned type = uint8_t(tiff[entry + 2]);
        if (tag == 256 || tag == 257)
            put(tiff, entry + 8, side, type == 3 ? 2 : 4, false);
    }
    out.emplace_back("claims.tiff", tiff);
    return out;
}

TEST(ImageDecoding, TheSizeIsCheckedFromTheHeaderBeforeDecoding) {
    // Every route (libpng, libjpeg, each gdk-pixbuf loader) keeps the bound:
    // the samples have 128 pixels.
    const char* const samples[] = {"sample.png", "sample.jpg", "sample-progressive.jpg",
                                   "sample.gif", "sample.bmp", "sample.tiff",
                                   "sample.ico"};
    for (const char* file : samples) {
        std::optional<Decoded> d = decodeWithDeadline(fixture(file), 127);
        ASSERT_TRUE(d) << file;
        EXPECT_EQ(name(d->result), std::string("TooLarge")) << file;
        EXPECT_TRUE(d->bitmap.pixels.empty()) << file;
        d = decodeWithDeadline(fixture(file), 128);
        ASSERT_TRUE(d) << file;
        EXPECT_EQ(name(d->result), std::string("Decoded")) << file;
    }
    // Headers that claim 20000 x 20000 (400 M pixels, 1.6 GB decoded) over a
    // few bytes: the bound refuses them before a pixel buffer is asked for.
    TempDir dir;
    for (const auto& [file, bytes] : claimingSize(20000)) {
        writeFile(dir.file(file), bytes);
        const std::optional<Decoded> d = decodeWithDeadline(dir.file(file));
        ASSERT_TRUE(d) << file;
        EXPECT_EQ(name(d->result), std::string("TooLarge")) << file;
        EXPECT_TRUE(d->bitmap.pixels.empty()) << file;
    }
}

// A progressive JPEG may repeat scans; each one passes over the whole image,
// so a few kilobytes of repeated scans could keep the print thread busy for
// hours on a large picture. Past a few hundred scans the file is refused.
TEST(ImageDecoding, JpegWithEndlessScansIsRefused) {
    const std::string jpg = readFile(fixture("sample-progressive.jpg"));
    const size_t lastScan = jpg.rfind("\xFF\xDA");
    const size_t end = jpg.rfind("\xFF\xD9");
    ASSERT_NE(lastScan, std::string::npos);
    const std::string scan = jpg.substr(lastScan, end - lastScan);
    TempDir dir;
    struct Case {
        int repeats;
        DecodeResult result;
    } cases[] = {{20, DecodeResult::Decoded}, {1000, DecodeResult::Broken}};
    for (const Case& c : cases) {
        std::string bytes = jpg.substr(0, end);
        for (int i = 0; i < c.repeats; ++i)
            bytes += scan;
        bytes += "\xFF\xD9";
        writeFile(dir.file("scans.jpg"), bytes);
        const std::optional<Decoded> d = decodeWithDeadline(dir.file("scans.jpg"));
        ASSERT_TRUE(d);
        EXPECT_EQ(name(d->result), std::string(name(c.result))) << c.repeats << " scans more";
    }
}

// Serves every fixture by its name with an image content type, and any other
// path with the PNG sample.
class ImageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = std::make_unique<HttpServer>([](const HttpRequest& r) {
            HttpResponse response;
            const std::string name = r.target.substr(r.target.rfind('/') + 1);
            std::string bytes = name.empty() ? std::string() : readFile(fixture(name));
            if (name == "big16.pgm")
                bytes = bigPnm16();
            if (bytes.empty())
                bytes = readFile(fixture("sample.png"));
            response.contentType = "image/" + name.substr(name.rfind('.') + 1);
            response.body = bytes;
            return response;
        });
    }
    void TearDown() override { m_server->stop(); }

    std::u16string img(const std::string& words, const std::string& path) const {
        return toUtf16("<!--table \"img " + words + "\">" + m_server->url(path) + "</table-->");
    }

    std::unique_ptr<HttpServer> m_server;
};

// One print job on the real print thread, printing into a file. A job that
// does not end in time fails the test; its thread is then left behind with
// the objects it uses.
class PrintRun {
public:
    explicit PrintRun(std::string device)
        : m_host(new test::HostRecorder), m_queue(new PrintQueue),
          m_thread(startPrintThread(*m_host, makeExplicitPrinter(std::move(device)), *m_queue)) {}
    ~PrintRun() {
        if (m_hung) {
            m_thread.detach();
            return; // m_host and m_queue stay for the stuck thread
        }
        m_queue->push(quit());
        m_thread.join();
        delete m_queue;
        delete m_host;
    }
    // The job's result, or nothing when it did not finish in time.
    std::optional<intptr_t> print(const std::u16string& templateText) {
        PrintJob job;
        job.type = JobPrint;
        job.orderNo = u"IMG-" + toUtf16(std::to_string(++m_jobs));
        job.templateText = templateText;
        job.copies = 1;
        job.paperWidthMm = 58;
        m_queue->push(job);
        if (!m_host->waitFor(size_t(m_jobs), kDeadline)) {
            m_hung = true;
            return std::nullopt;
        }
        EXPECT_EQ(m_queue->takeOrderNumber(), job.orderNo);
        const test::HostMessage m = m_host->messages().back();
        EXPECT_EQ(m.message, uint32_t(MSG_PRINT_RESULT));
        return m.lParam;
    }

private:
    static PrintJob quit() {
        PrintJob job;
        job.type = JobQuit;
        return job;
    }
    test::HostRecorder* m_host;
    PrintQueue* m_queue;
    std::thread m_thread;
    int m_jobs = 0;
    bool m_hung = false;
};

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Each hostile file, in either size mode: the picture is left out, the rest
// of the receipt prints, and the cached file fails the same way on the next
// receipt without another download.
TEST_F(ImageFiles, HostileFilesLeaveOutThePictureAndTheReceiptPrints) {
    std::vector<std::string> files(std::begin(kHostileFiles), std::end(kHostileFiles));
    files.push_back("big16.pgm");
    for (const std::string& file : files) {
        for (const char* words : {"w50", "width100"}) {
            AppFolder folder;
            const std::string printer = folder.path() + "printer.bin";
            writeFile(printer, "");
            const std::u16string receipt = img(words, "/" + file) + u"<!--table \"\">x</table-->";
            const size_t requestsBefore = m_server->requests().size();
            {
                PrintRun run(printer);
                for (int round = 1; round <= 2; ++round) {
                    const std::optional<intptr_t> result = run.print(receipt);
                    ASSERT_TRUE(result) << file << " " << words << ": the print job hangs";
                    EXPECT_EQ(*result, PrintOk) << file << " " << words;
                }
            }
            // Only the first receipt downloads; the second uses the cached file.
            EXPECT_EQ(m_server->requests().size(), requestsBefore + 1) << file;
            EXPECT_TRUE(exists(imageFolder() + imageCacheName(toUtf16(m_server->url("/" + file)))))
                << file;
            const std::string framed = test::kFrameStart +
                                       test::unhex("1B 61 30 1C 21 00 1B 21 00 78 0A") +
                                       test::kFrameEnd;
            EXPECT_EQ(hex(readFile(printer)), hex(framed + framed)) << file << " " << words;
            EXPECT_EQ(count(folder.softwareLog(), "缩放图片失败"), 2u)
                << file << " " << words << ": " << folder.softwareLog();
        }
    }
}

// An image address names its cached file only through its hash. Whatever
// the address, the file lands in the image folder: the client's own files,
// the folder around the client and the client's settings stay as they were.
TEST_F(ImageFiles, AddressesCannotPlaceFilesOutsideTheImageFolder) {
    const std::string names[] = {
        "/x/service.ini",
        "/evil.so",
        "/ordex.ini",
        "/log",
        "/webext",
        "/receipt-images",
        "/x?a=/../../service.ini",
        "/..%2Fservice.ini",
        "/..\\service.ini",
        "/x/..",
        "/x/.",
        "/",
    };
    for (const bool withSettings : {false, true}) {
        AppFolder folder("client/");
        const std::string settings = "[Service]\nstartUrl=https://shop.example/\n";
        if (withSettings)
            writeFile(folder.path() + "service.ini", settings);
        const std::string around = folder.path().substr(0, folder.path().size() - 7);
        std::u16string receipt;
        for (const std::string& name : names)
            receipt += img("w50", name);
        receipt += u"<!--table \"\">x</table-->";
        const std::string bytes = test::encodeJob(receipt);
        EXPECT_NE(bytes.find("x\n"), std::string::npos);

        std::set<std::string> expected = {"log", "receipt-images"};
        if (withSettings)
            expected.insert("service.ini");
        EXPECT_EQ(entries(folder.path()), expected);
        EXPECT_EQ(entries(around), std::set<std::string>{"client"});
        if (withSettings) {
            EXPECT_EQ(readFile(folder.path() + "service.ini"), settings);
        }
        EXPECT_EQ(entries(folder.path() + "log").size(), 1u); // today's software log
        EXPECT_EQ(imageFolder(), folder.path() + "receipt-images/");
        // The images were fetched, and those with an extension scaled, all
        // inside the folder; addresses naming a folder fetch nothing.
        std::set<std::string> fetched;
        for (const std::string& name : names) {
            const std::string cached = imageCacheName(toUtf16(m_server->url(name)));
            if (cached.empty())
                continue;
            fetched.insert(cached);
            const std::string scaled = scaledFileName(cached, 192, 96);
            if (!scaled.empty())
                fetched.insert(scaled);
        }
        EXPECT_EQ(fetched.size(), 9u + 6u); // nine sources, six with an extension
        EXPECT_EQ(entries(imageFolder()), fetched);
        for (const std::string& name : entries(imageFolder())) {
            struct stat st;
            ASSERT_EQ(::lstat((imageFolder() + name).c_str(), &st), 0) << name;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        }
    }
}

} // namespace
} // namespace marvix
