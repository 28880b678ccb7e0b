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

TEST_F(SoftwareLogFlood, TheLogStaysWithinItsBoundAndItsLinesStayShort) {
    HostProcess host;
    writeFile(host.appDir() + "service.ini",
              "[Service]\n[Logging]\nsoftwareLogMaxBytes=" + std::to_string(kBound) + "\n");
    const std::string other = host.otherOriginUrl("/");
    std::atomic<int> downloadsAnswered{0};
    host.route([&](const HttpRequest& request) {
        const std::string& t = request.target;
        if (t == "/t/start")
            return html("<iframe src='" + other + "t/flood'></iframe>");
        if (t == "/t/flood")
            // The popups open at once; two seconds later frames navigate to
            // downloads as fast as the server answers them. Nothing waits for
            // the user. (The host tells a click from none by the last few
            // dozen navigations it saw: with at most eight downloads not yet
            // answered, each download's navigation is still among them when
            // the host decides about it, however busy it is.)
            return html("<body><script>"
                        "var tail = 'p'.repeat(" +
                        std::to_string(kAddressBytes) +
                        ");"
                        "for (var i = 0; i < " +
                        std::to_string(kPopups) +
                        "; ++i) window.open('/t/popup?' + i + '#' + tail, '_blank');"
                        "fetch('/report?popups=done');"
                        "var made = 0;"
                        "function more() {"
                        " fetch('/t/answered').then(function(r) { return r.text(); })"
                        " .then(function(answered) {"
                        "  while (made < " +
                        std::to_string(kDownloads) +
                        " && made < parseInt(answered) + 8) {"
                        "   var f = document.createElement('iframe');"
                        "   f.src = '/t/dl?' + made++; document.body.appendChild(f);"
                        "  }"
                        "  if (made < " +
                        std::to_string(kDownloads) +
                        ") setTimeout(more, 10); else fetch('/report?frames=' + made);"
                        " });"
                        "}"
                        "setTimeout(more, 2000);"
                        "</script>");
        if (t == "/t/answered")
            return html(std::to_string(downloadsAnswered.load()));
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
    ASSERT_EQ(host.waitReport("popups"), "done") << host.softwareLog().substr(0, 30000);
    ASSERT_EQ(host.waitReport("frames", std::chrono::seconds(120)), std::to_string(kDownloads))
        << downloadsAnswered.load() << " downloads answered\n"
        << host.softwareLog().substr(0, 30000);
    ASSERT_TRUE(eventually([&] { return downloadsAnswered.load() == kDownloads; },
                           std::chrono::seconds(120)))
        << downloadsAnswered.load() << " downloads answered";
    // The host decides about a download once its answer's head has come;
    // the last answers are a moment old. Its exit writes the counts it holds.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(host.stop(), 0);

    const std::string path = logFilePath(host.appDir() + "log/", LogKind::Software, LogTime::now());
    const long long bytes = static_cast<long long>(readFile(path).size());
    const std::string log = host.softwareLog();
    std::printf("software log after the flood: %lld bytes\n", bytes);
    RecordProperty("softwareLogBytes", std::to_string(bytes));

    const bool full =
        log.find("software log full ([Logging] softwareLogMaxBytes)") != std::string::npos;
    // The bound, and the entry that says the day is full past it.
    EXPECT_LE(bytes, kBound + 400);

    long long refusedWritten = 0, refusedCounted = 0, popupsWritten = 0, popupsCounted = 0;
    size_t longest = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t characters = toUtf16(line).size();
        longest = std::max(longest, characters);
        EXPECT_LE(characters, 400u) << line.substr(0, 300) << "...";
        if (line.compare(0, kRefused.size(), kRefused) == 0) {
            ++refusedWritten;
            EXPECT_NE(line.find("\u2026 (30000 characters)"), std::string::npos) << line;
        } else if (line.compare(0, kPopup.size(), kPopup) == 0) {
            ++popupsWritten;
            EXPECT_NE(line.find(" characters)"), std::string::npos) << line;
        }
        refusedCounted += countOf(line, kRefused.substr(0, kRefused.size() - 2));
        popupsCounted += countOf(line, kPopup.substr(0, kPopup.size() - 2));
    }
    std::printf("refused downloads: %lld lines, %lld counted; popups: %lld lines, %lld counted; "
                "longest line %zu characters\n",
                refusedWritten, refusedCounted, popupsWritten, popupsCounted, longest);
    EXPECT_GT(refusedWritten, 0);
    EXPECT_GT(popupsWritten, 0);
    // Nothing is lost while the day has room: every refused download and
    // every popup is a line or part of a count.
    if (!full) {
        EXPECT_EQ(refusedWritten + refusedCounted, kDownloads);
        EXPECT_EQ(popupsWritten + popupsCounted, kPopups);
    }
}

} // namespace
