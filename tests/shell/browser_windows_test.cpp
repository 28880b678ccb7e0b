// The host's windows as a user at the counter meets them: native script
// boxes, popups placed by their name, new-tab windows with controls and their
// menu, downloads and the LoadingDialog. Each test runs the host on a screen
// of its own (Xvfb) and drives it with the pointer and the keyboard (xdotool).
#include "tests/shell/browser_fixture.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace marvix;
using namespace marvix::test;

namespace {

// Every file below `folder` whose name contains `part`.
void findFiles(const std::string& folder, const std::string& part, std::vector<std::string>& out) {
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            findFiles(path, part, out);
        else if (name.find(part) != std::string::npos)
            out.push_back(path);
    }
    closedir(dir);
}

using BrowserWindows = BrowserScreen;

TEST_F(BrowserWindows, AlertAndConfirmWaitForANativeBox) {
    HostProcess host;
    // Synchronous reports: the page's script is what waits.
    host.route([](const HttpRequest&) {
        return html(R"(<script>
function report(text) { var x = new XMLHttpRequest(); x.open('GET', '/report?' + text, false); x.send(); }
addEventListener('load', function() {
    setTimeout(function() {
        report('before=1');
        alert('订单已送出');
        report('after=1');
        var first = confirm('打印小票?');
        var second = confirm('再打印一次?');
        report('answers=' + first + ',' + second);
    }, 0);
});
</script>)");
    });
    host.startUrl(host.serverUrl("/t/page"));
    ASSERT_EQ(host.waitReport("before"), "1") << host.output();

    auto box = [&] {
        std::vector<ScreenWindow> boxes;
        EXPECT_TRUE(eventually([&] {
            boxes = visibleWindows(host.pid(), "提示");
            return boxes.size() == 1;
        })) << "no box titled 提示";
        return boxes.empty() ? ScreenWindow{} : boxes[0];
    };
    const ScreenWindow alertBox = box();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(reportsNamed(host, "after"), 0) << "the page went on while the box was open";
    keyAt(alertBox.x + alertBox.width / 2, alertBox.y + alertBox.height / 2, "Return");
    EXPECT_EQ(host.waitReport("after"), "1");

    const ScreenWindow first = box();
    keyAt(first.x + first.width / 2, first.y + first.height / 2, "Return");
    ASSERT_TRUE(eventually([&] {
        const auto boxes = visibleWindows(host.pid(), "提示");
        return boxes.size() == 1 && boxes[0].id != first.id;
    })) << "no second box";
    const ScreenWindow second = box();
    keyAt(second.x + second.width / 2, second.y + second.height / 2, "Escape");
    EXPECT_EQ(host.waitReport("answers"), "true,false");
    EXPECT_EQ(host.stop(), 0);
}

// The share of `window`'s pixels (bottom half, where no box sits) that show
// `colour`.
double shareOfColour(const ScreenWindow& window, uint32_t colour) {
    ScreenWindow lower = window;
    lower.y += window.height / 2;
    lower.height = window.height / 2;
    const std::vector<uint32_t> pixels = capture(lower);
    size_t hits = 0;
    for (uint32_t p : pixels)
        hits += p == colour;
    return pixels.empty() ? 0 : static_cast<double>(hits) / pixels.size();
}

// Another program's window over the whole screen, while it lives.
class CoverWindow {
public:
    CoverWindow() : m_display(XOpenDisplay(nullptr)) {
        if (!m_display)
            return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1920, 1080, 0,
                                       0, 0x202020);
        XMapRaised(m_display, m_window);
        XSync(m_display, False);
    }
    ~CoverWindow() {
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool ok() const { return m_display; }

private:
    Display* m_display;
    Window m_window = 0;
};

// A box the page waits for has been open a while (WebKit has long dropped
// its own copy of the page's picture by then, and the page's process,
// waiting for the box, paints nothing) when the client is started again,
// once with the window in view and once with another program's window over
// it: the page shows as it was, and the box stays above the window.
TEST_F(BrowserWindows, ASecondStartWhileAnAlertWaitsKeepsThePageAndTheBoxAbove) {
    for (const bool covered : {false, true}) {
        SCOPED_TRACE(covered ? "window covered" : "window in view");
        HostProcess host;
        host.route([](const HttpRequest&) {
            return html(R"(<body style='background: #3070e0'><h1>订单</h1><script>
addEventListener('load', function() {
    setTimeout(function() {
        fetch('/report?shown=1').then(function() {
            alert('订单已送出');
            document.body.style.background = '#30e070';
            fetch('/report?answered=1');
        });
    }, 300);
});
</script></body>)");
        });
        host.startUrl(host.serverUrl("/t/page"));
        ASSERT_EQ(host.waitReport("shown"), "1") << host.output();
        std::vector<ScreenWindow> boxes;
        ASSERT_TRUE(
            eventually([&] { return (boxes = visibleWindows(host.pid(), "提示")).size() == 1; }));
        const ScreenWindow window = visibleWindows(host.pid(), kHostTitle).at(0);
        EXPECT_GT(shareOfColour(window, 0x3070e0), 0.9) << "the page before";

        std::optional<CoverWindow> cover;
        if (covered) {
            cover.emplace();
            ASSERT_TRUE(cover->ok());
            ASSERT_TRUE(eventually([&] { return shareOfColour(window, 0x3070e0) == 0; }));
        }
        std::this_thread::sleep_for(std::chrono::seconds(15));
        EXPECT_EQ(host.runAgain(), 0);
        ASSERT_TRUE(host.waitMessage("activate"));
        // Whatever the second start changes on the screen has happened by now.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_GT(shareOfColour(window, 0x3070e0), 0.9) << "the page went blank";
        const std::vector<ScreenWindow> stack = visibleWindows(host.pid());
        auto at = [&](unsigned long id) {
            for (size_t i = 0; i < stack.size(); ++i)
                if (stack[i].id == id)
                    return static_cast<int>(i);
            return -1;
        };
        EXPECT_GT(at(boxes[0].id), at(window.id)) << "the box went behind the window";
        EXPECT_EQ(reportsNamed(host, "answered"), 0);

        keyAt(boxes[0].x + boxes[0].width / 2, boxes[0].y + boxes[0].height / 2, "Return");
        EXPECT_EQ(host.waitReport("answered"), "1");
        // The page paints again: what it changed after the box shows.
        EXPECT_TRUE(eventually([&] { return shareOfColour(window, 0x30e070) > 0.9; }));
        EXPECT_EQ(host.stop(), 0);
    }
}

TEST_F(BrowserWindows, PopupsArePlacedByTheirName) {
    HostProcess host;
    host.route([](const HttpRequest& request) {
        if (request.target == "/t/page")
            return html(R"(<a id='l' href='/t/popup?b' target='yes_300_400_500_200'>b</a><script>
var a = window.open('/t/popup?a', 'no_100_50_400_300');
document.getElementById('l').click();
var c = window.open('/t/popup?c', 'orders');
fetch('/report?opened=' + (a !== null) + ',' + (c !== null));
</script>)");
        return html("<script>fetch('/report?popup=' + location.search.substring(1))</script>");
    });
    host.startUrl(host.serverUrl("/t/page"));
    EXPECT_EQ(host.waitReport("opened"), "true,true") << host.output();

    std::vector<ScreenWindow> popups;
    EXPECT_TRUE(eventually([&] {
        popups = visibleWindows(host.pid(), kPopupTitle);
        return popups.size() == 3;
    })) << host.output();
    struct Case {
        int x, y, width, height;
        bool decorated;
    };
    // The default is 20 % / 20 % / 60 % / 60 % of this screen's work area.
    const Case cases[] = {
        {100, 50, 400, 300, false}, {300, 400, 500, 200, true}, {384, 216, 1152, 648, true}};
    std::string shown;
    for (const ScreenWindow& w : popups)
        shown += " " + std::to_string(w.x) + "," + std::to_string(w.y) + " " +
                 std::to_string(w.width) + "x" + std::to_string(w.height);
    for (const Case& c : cases) {
        bool found = false;
        for (const ScreenWindow& w : popups)
            if (w.x == c.x && w.y == c.y && w.width == c.width && w.height == c.height) {
                found = true;
                EXPECT_EQ(w.decorated, c.decorated) << c.x << "," << c.y;
            }
        EXPECT_TRUE(found) << "no popup at " << c.x << "," << c.y << " " << c.width << "x"
                           << c.height << "; shown:" << shown;
    }
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(BrowserWindows, CtrlClickOpensAWindowWithControls) {
    HostProcess host;
    std::atomic<int> firstVisits{0};
    // A link filling the top left corner of each page.
    const std::string corner = "style='position:fixed;left:0;top:0;width:300px;height:200px;"
                               "display:block;background:#cde'";
    host.route([&](const HttpRequest& request) {
        if (request.target == "/t/page")
            return html("<a href='/t/first' " + corner + ">open</a>");
        if (request.target == "/t/first") {
            ++firstVisits;
            // Shown again from WebKit's page cache on Back: count the showings.
            return html("<a href='/t/second' " + corner +
                        ">next</a><script>"
                        "fetch('/report?chrome=' + (outerHeight - innerHeight));"
                        "addEventListener('pageshow', function() {"
                        " fetch('/report?first=' + Date.now()); });</script>");
        }
        return html("<script>fetch('/report?second=1')</script>");
    });
    host.startUrl(host.serverUrl("/t/page"));
    const ScreenWindow window = loadedHostWindow(host);
    clickScreen(window.x + 50, window.y + 50, 1, "ctrl");

    std::vector<ScreenWindow> tabs;
    ASSERT_TRUE(eventually([&] {
        tabs = visibleWindows(host.pid(), kHostTitle);
        tabs.erase(std::remove_if(tabs.begin(), tabs.end(),
                                  [&](const ScreenWindow& w) { return w.id == window.id; }),
                   tabs.end());
        return tabs.size() == 1;
    })) << "no new window with the host's title";
    const auto chrome = host.waitReport("chrome");
    ASSERT_TRUE(chrome);
    EXPECT_EQ(firstVisits, 1) << "the host window followed the link too";
    const int bar = std::atoi(chrome->c_str());
    ASSERT_GT(bar, 30) << "no menu and button row above the page";
    const ScreenWindow tab = tabs[0];
    // The Back button: the first of the row just above the page.
    const int backX = tab.x + 20, backY = tab.y + bar - 12;

    clickScreen(backX, backY); // nothing to go back to yet: disabled
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(host.messageLog().find("tab post 273 200"), std::string::npos);

    clickScreen(tab.x + 50, tab.y + bar + 50);
    ASSERT_EQ(host.waitReport("second"), "1");
    clickScreen(backX, backY);
    EXPECT_TRUE(host.waitMessage("tab post 273 200 0")) << host.messageLog();
    EXPECT_TRUE(eventually([&] { return reportsNamed(host, "first") == 2; }))
        << "Back did not go back";
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(BrowserWindows, FileExitClosesEveryWindow) {
    HostProcess host;
    host.route([](const HttpRequest& request) {
        if (request.target == "/t/page")
            return html("<a href='/t/tab' style='position:fixed;left:0;top:0;width:300px;"
                        "height:200px;display:block'>tab</a>"
                        "<script>window.open('/t/popup', 'orders')</script>");
        return html("<script>fetch('/report?shown=" + request.target.substr(3) + "')</script>");
    });
    host.startUrl(host.serverUrl("/t/page"));
    ASSERT_EQ(host.waitReport("shown"), "popup") << host.output();
    const std::vector<ScreenWindow> hosts = visibleWindows(host.pid(), kHostTitle);
    ASSERT_EQ(hosts.size(), 1u);
    clickScreen(hosts[0].x + 50, hosts[0].y + 50, 1, "ctrl");
    ASSERT_TRUE(eventually([&] { return reportsNamed(host, "shown") == 2; }));
    std::vector<ScreenWindow> tabs;
    ASSERT_TRUE(eventually([&] {
        tabs = visibleWindows(host.pid(), kHostTitle);
        return tabs.size() == 2;
    }));
    const ScreenWindow& tab = tabs[0].id == hosts[0].id ? tabs[1] : tabs[0];
    // File (Alt+F), Exit (X): the host, its popup and the tab window go.
    keyAt(tab.x + tab.width / 2, tab.y + tab.height / 2, "alt+f");
    // X goes to the menu once it is open, however long that takes.
    EXPECT_TRUE(eventually([&] {
        for (const ScreenWindow& w : visibleWindows(host.pid()))
            if (w.overrideRedirect)
                return true;
        return false;
    })) << "no File menu";
    xdotool("key x");
    EXPECT_EQ(host.waitForExit(std::chrono::seconds(20)), 0) << "the client did not end";
    EXPECT_EQ(host.output().find("CRITICAL"), std::string::npos) << host.output();
}

TEST_F(BrowserWindows, DownloadsAskWhereToSaveExceptUpgradePackages) {
    HostProcess host;
    host.route([](const HttpRequest& request) {
        if (request.target == "/t/page")
            return html(R"(<script>
location.href = '/t/files/report';
var wait = setInterval(function() {
    fetch('/flag/exe').then(function(r) { return r.text(); }).then(function(up) {
        if (up === '1') { clearInterval(wait); location.href = '/t/files/setup'; }
    });
}, 100);
</script>)");
        HttpResponse file;
        file.contentType = "application/octet-stream";
        const bool upgrade = request.target == "/t/files/setup";
        file.body = std::string(upgrade ? 300000 : 20000, 'M');
        file.headers = {{"Content-Disposition", std::string("attachment; filename=\"") +
                                                    (upgrade ? "app-setup.exe" : "report.xlsx") +
                                                    "\""}};
        return file;
    });
    host.startUrl(host.serverUrl("/t/page"));
    ScreenWindow dialog;
    ASSERT_TRUE(waitForDialog(host, dialog))
        << "no save dialog " << host.messageLog() << host.output() << host.softwareLog();
    keyAt(dialog.x + dialog.width / 2, dialog.y + dialog.height / 2, "Escape");
    EXPECT_TRUE(eventually([&] { return visibleWindows(host.pid()).size() == 1; }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<std::string> left;
    findFiles(host.dir().path(), "report", left);
    EXPECT_TRUE(left.empty()) << left[0];
    for (const char* none : {"post 273 32007", "post 273 32002", "post 273 3200 "})
        EXPECT_EQ(host.messageLog().find(none), std::string::npos) << host.messageLog();

    // The upgrade package: no dialog, the downloads folder, the upgrade
    // messages for the upgrade code.
    host.raiseFlag("exe");
    EXPECT_TRUE(host.waitMessage("post 273 32001 0")) << host.messageLog();
    EXPECT_EQ(readFile(host.dir().file("Downloads/app-setup.exe")).size(), 300000u);
    EXPECT_NE(host.messageLog().find("post 273 32003 100"), std::string::npos);
    EXPECT_EQ(host.messageLog().find("post 273 32007"), std::string::npos);
    // No save dialog: beside the window only the box that refuses the
    // unsigned package, which the upgrade code shows on 32001.
    EXPECT_TRUE(eventually([&] {
        for (const ScreenWindow& w : visibleWindows(host.pid()))
            if (w.title == "提示")
                return true;
        return false;
    })) << host.softwareLog();
    for (const ScreenWindow& w : visibleWindows(host.pid()))
        EXPECT_TRUE(w.title == kHostTitle || w.title == "提示" || w.overrideRedirect) << w.title;
    EXPECT_EQ(host.stop(), 0) << "a box left on the screen does not hold the client open";
}

// A window left grey after its page loaded, until the pointer passed over
// it: it happened in about one start in three with the LoadingDialog above
// the page.
TEST_F(BrowserWindows, ThePageIsPaintedWhenItHasLoaded) {
    for (int run = 0; run < 8; ++run) {
        HostProcess host;
        host.route([](const HttpRequest&) {
            return html("<body style='background:#ffffff'><h1>painted</h1></body>");
        });
        host.startUrl(host.serverUrl("/t/page"));
        const ScreenWindow window = loadedHostWindow(host);
        // Well inside the page, away from where the dialog was.
        const auto painted = [&] {
            const std::vector<uint32_t> pixels = capture(window);
            return pixels.size() > 10u * window.width && pixels[8 * window.width + 8] == 0xFFFFFF;
        };
        // The fault was a page never painted at all; a slow machine (the
        // sanitizer builds, a shared CI runner) may take a while.
        EXPECT_TRUE(eventually(painted, std::chrono::seconds(30))) << "start " << run;
        EXPECT_EQ(host.stop(), 0);
    }
}

TEST_F(BrowserWindows, TheLoadingBarMoves) {
    HostProcess host;
    host.route([](const HttpRequest&) {
        HttpResponse slow = html("<p>late</p>");
        slow.delayMs = 6000;
        return slow;
    });
    host.startUrl(host.serverUrl("/t/slow"));
    ScreenWindow loading;
    ASSERT_TRUE(eventually([&] {
        for (const ScreenWindow& w : visibleWindows(host.pid()))
            if (w.overrideRedirect) {
                loading = w;
                return true;
            }
        return false;
    })) << "no LoadingDialog "
        << getenv("DISPLAY") << " " << host.output() << [&] {
               std::string all;
               for (const ScreenWindow& w : visibleWindows(host.pid()))
                   all += " [" + w.title + " " + std::to_string(w.width) + "x" +
                          std::to_string(w.height) + (w.overrideRedirect ? " o]" : "]");
               return all;
           }();
    // The bar is the only coloured part of the dialog: its filled length
    // must show and change.
    auto filled = [&] {
        int n = 0;
        for (uint32_t p : capture(loading)) {
            const int r = p >> 16 & 0xFF, g = p >> 8 & 0xFF, b = p & 0xFF;
            n += b > r + 60 && b > g + 20;
        }
        return n;
    };
    std::set<int> lengths;
    for (int i = 0; i < 6; ++i) {
        lengths.insert(filled());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_GT(*lengths.rbegin(), 0) << "the bar shows no progress";
    EXPECT_GT(lengths.size(), 2u) << "the bar does not move";
    EXPECT_EQ(host.stop(), 0);
}

} // namespace
