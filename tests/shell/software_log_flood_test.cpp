// Another site's frame inside the service's page floods the software log
// with no user action: hundreds of navigations that become downloads with
// names of 30,000 characters (each refused with one line) and popups with
// addresses of 500 KB (each logged as a popup with controls). The real host
// keeps the log within [Logging] softwareLogMaxBytes, every line short, and
// every refused download accounted for, written or counted.
#include "tests/shell/browser_fixture.h"

#include "common/logging.h"

#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>

using namespace marvix;
using namespace marvix::test;

namespace {

using SoftwareLogFlood = BrowserScreen;

constexpr int kDownloads = 300;
constexpr int kPopups = 10;
constexpr size_t kNameCharacters = 30000;
constexpr size_t kAddressBytes = 500 * 1000;
constexpr long long kBound = 256 * 1024;

const std::string kRefused =
    "download refused: asked for without a click by a page that is not the service's: ";
const std::string kPopup = "popup of a page that is not the service's opens with controls: ";

// N of a line "… N more like this: KIND"; 0 for any other line.
long long countOf(const std::string& line, const std::string& kind) {
    const std::string head = "\u2026 ";
    const std::string tail = " more like this: " + kind;
    if (line.compare(0, head.size(), head) != 0 || line.size() <= head.size() + tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return 0;
    return std::atoll(line.c_str() + head.size());
}

// What a flood left in the software log.
struct FloodOutcome {
    long long bytes = 0;
    bool full = false;
    long long refusedWritten = 0, refusedCounted = 0, popupsWritten = 0, popupsCounted = 0;
    std::string longestLine;
    size_t longest = 0;    // characters of the longest line
    int namesNotCut = 0;   // refused downloads and popups written without their length
    std::string lastEntry; // the file's last line but its time line
};

// The service's page on 127.0.0.1 with another site's frame on 127.0.0.2
// that, with no user action, opens `popups` popups with addresses of 500 KB
// and then makes `downloads` navigations that become downloads with names of
// 30,000 characters. Runs the real host with [Logging] softwareLogMaxBytes =
// `bound` until the flood is over, stops it (its exit writes the counts it
// holds) and reads the log.
FloodOutcome flood(long long bound, int downloads, int popups) {
    FloodOutcome outcome;
    HostProcess host;
    writeFile(host.appDir() + "service.ini",
              "[Service]\n[Logging]\nsoftwareLogMaxBytes=" + std::to_string(bound) + "\n");
    const std::string other = host.otherOriginUrl("/");
    std::atomic<int> downloadsAnswered{0};
    host.route([&](const HttpRequest& request) {
        const std::string& t = request.target;
        if (t == "/t/start")
            return html("<iframe src='" + other + "t/flood'></iframe>");
        if (t == "/t/flood")
            // The popups open at once, then frames navigate to downloads, all
            // of them in one go. Nothing waits for the user.
            return html("<body><script>"
                        "var tail = 'p'.repeat(" +
                        std::to_string(kAddressBytes) +
                        ");"
                        "for (var i = 0; i < " +
                        std::to_string(popups) +
                        "; ++i) window.open('/t/popup?' + i + '#' + tail, '_blank');"
                        "fetch('/report?popups=done');"
                        "for (var made = 0; made < " +
                        std::to_string(downloads) +
                        "; ++made) {"
                        " var f = document.createElement('iframe');"
                        " f.src = '/t/dl?' + made; document.body.appendChild(f);"
                        "}"
                        "fetch('/report?frames=' + made);"
                        "</script>");
        if (t.compare(0, 6, "/t/dl?") == 0) {
            std::string name = t.substr(6) + "-";
            name += std::string(kNameCharacters - name.size() - 4, 'n') + ".bin";
            HttpResponse file;
            file.contentType = "application/octet-stream";
            file.body = "0123456789";
            file.headers = {{"Content-Disposition", "attachment; filename=\"" + name + "\""}};
            ++downloadsAnswered;
            return file;
        }
        return html("");
    });
    host.startUrl(host.serverUrl("/t/start"));
    EXPECT_EQ(host.waitReport("popups"), "done") << host.softwareLog().substr(0, 30000);
    EXPECT_EQ(host.waitReport("frames", std::chrono::seconds(120)), std::to_string(downloads))
        << downloadsAnswered.load() << " downloads answered\n"
        << host.softwareLog().substr(0, 30000);
    EXPECT_TRUE(eventually([&] { return downloadsAnswered.load() == downloads; },
                           std::chrono::seconds(120)))
        << downloadsAnswered.load() << " downloads answered";
    // The host decides about a download once its answer's head has come;
    // the last answers are a moment old.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(host.stop(), 0);

    const std::string path = logFilePath(host.appDir() + "log/", LogKind::Software, LogTime::now());
    outcome.bytes = static_cast<long long>(readFile(path).size());
    const std::string log = host.softwareLog();
    outcome.full =
        log.find("software log full ([Logging] softwareLogMaxBytes)") != std::string::npos;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t characters = toUtf16(line).size();
        if (characters > outcome.longest) {
            outcome.longest = characters;
            outcome.longestLine = line.substr(0, 300);
        }
        const bool refused = line.compare(0, kRefused.size(), kRefused) == 0;
        const bool popup = line.compare(0, kPopup.size(), kPopup) == 0;
        outcome.refusedWritten += refused;
        outcome.popupsWritten += popup;
        outcome.namesNotCut += (refused || popup) && line.find(" characters)") == std::string::npos;
        outcome.refusedCounted += countOf(line, kRefused.substr(0, kRefused.size() - 2));
        outcome.popupsCounted += countOf(line, kPopup.substr(0, kPopup.size() - 2));
        if (line.rfind("datetime:", 0) != 0)
            outcome.lastEntry = line;
    }
    std::printf("software log after the flood: %lld bytes (bound %lld); refused downloads: %lld "
                "lines, %lld counted; popups: %lld lines, %lld counted; longest line %zu "
                "characters\n",
                outcome.bytes, bound, outcome.refusedWritten, outcome.refusedCounted,
                outcome.popupsWritten, outcome.popupsCounted, outcome.longest);
    return outcome;
}

// The software log's day-full entry, with its time line, in bytes.
constexpr long long kFullEntryBytes = 2 * (81 + 2 + 32 + 2);

TEST_F(SoftwareLogFlood, TheLogStaysWithinItsBoundAndItsLinesStayShort) {
    const FloodOutcome outcome = flood(kBound, kDownloads, kPopups);
    ::testing::Test::RecordProperty("softwareLogBytes", std::to_string(outcome.bytes));
    EXPECT_LE(outcome.bytes, kBound + kFullEntryBytes);
    EXPECT_LE(outcome.longest, 400u) << outcome.longestLine << "...";
    EXPECT_EQ(outcome.namesNotCut, 0);
    EXPECT_GT(outcome.refusedWritten, 0);
    EXPECT_GT(outcome.popupsWritten, 0);
    // Nothing is lost while the day has room: every refused download and
    // every popup is a line or part of a count.
    if (!outcome.full) {
        EXPECT_EQ(outcome.refusedWritten + outcome.refusedCounted, kDownloads);
        EXPECT_EQ(outcome.popupsWritten + outcome.popupsCounted, kPopups);
    }
}

// A bound a few popups fill: the host keeps to it to the byte, and the last
// entry says the rest of the day is dropped.
TEST_F(SoftwareLogFlood, ATightBoundEndsTheDayWithOneLine) {
    constexpr long long kTight = 2048;
    const FloodOutcome outcome = flood(kTight, 20, kPopups);
    EXPECT_TRUE(outcome.full);
    EXPECT_LE(outcome.bytes, kTight + kFullEntryBytes);
    EXPECT_EQ(outcome.lastEntry,
              "software log full ([Logging] softwareLogMaxBytes): the rest of the day is dropped");
}

} // namespace
