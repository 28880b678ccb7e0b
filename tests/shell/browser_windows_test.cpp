// The host's windows as a user at the counter meets them: no context menu,
// the inspector only through Ctrl+Shift+F12, native script boxes, popups
// placed by their name, new-tab windows with controls, F5, downloads and the
// LoadingDialog's moving bar. Each test runs the host on a screen of its own
// (Xvfb) and drives it with the pointer and the keyboard (xdotool).
#include "common/product.h"
#include "common/text.h"
#include "tests/shell/host_process.h"
#include "tests/shell/screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace marvix;
using namespace marvix::test;

namespace {

HttpResponse html(const std::string& body) {
    HttpResponse response;
    response.contentType = "text/html; charset=utf-8";
    response.body = body;
    return response;
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

int reportsNamed(const HostProcess& host, const std::string& name) {
    int n = 0;
    for (const std::string& r : host.reports())
        n += r.compare(0, name.size() + 1, name + "=") == 0;
    return n;
}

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

const std::string kHostTitle = toUtf8(hostWindowTitle());
const std::string kPopupTitle = toUtf8(popupWindowTitle());

class BrowserWindows : public ::testing::Test {
protected:
    void SetUp() override {
        if (!screen.ok())
            GTEST_SKIP() << "no Xvfb to give the test a screen of its own";
    }

    // The host window once its page has loaded and nothing else is shown.
    ScreenWindow loadedHostWindow(HostProcess& host) {
        EXPECT_TRUE(host.waitMessage("post 273 32006")) << host.output();
        std::vector<ScreenWindow> windows;
        EXPECT_TRUE(eventually([&] {
            windows = visibleWindows(host.pid());
            return windows.size() == 1 && windows[0].title == kHostTitle;
        })) << host.output();
        return windows.empty() ? ScreenWindow{} : windows[0];
    }

    PrivateScreen screen;
};

TEST_F(BrowserWindows, RightClickOpensNoMenu) {
    HostProcess host;
    host.route([](const HttpRequest&) {
        return html("<body style='height:2000px'><p>some text</p><a href='/x'>a link</a></body>");
    });
    host.startUrl(host.serverUrl("/t/page"));
    const ScreenWindow window = loadedHostWindow(host);
    for (int y : {20, 200, 500})
        clickScreen(window.x + 60, window.y + y, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(visibleWindows(host.pid()).size(), 1u) << "a menu window opened";
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(BrowserWindows, TheInspectorOpensOnlyThroughCtrlShiftF12InItsOwnWindow) {
    HostProcess host;
    // A docked inspector would take part of the page's height.
    host.route([](const HttpRequest&) {
        return html("<script>var h = innerHeight; addEventListener('resize', function() {"
                    " if (innerHeight !== h) fetch('/report?resized=' + innerHeight); });"
                    "</script>");
    });
    host.startUrl(host.serverUrl("/t/page"));
    const ScreenWindow window = loadedHostWindow(host);
    const int x = window.x + window.width / 2, y = window.y + window.height / 2;
    for (const char* keys : {"ctrl+shift+i", "ctrl+shift+c", "ctrl+shift+j", "F12"})
        keyAt(x, y, keys);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(visibleWindows(host.pid()).size(), 1u);
    EXPECT_EQ(reportsNamed(host, "resized"), 0) << "an inspector took part of the page";

    keyAt(x, y, "ctrl+shift+F12");
    EXPECT_TRUE(eventually([&] {
        for (const ScreenWindow& w : visibleWindows(host.pid()))
            if (w.title.find("Inspector") != std::string::npos)
                return true;
        return false;
    })) << "no inspector window";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(reportsNamed(host, "resized"), 0);
    EXPECT_EQ(host.stop(), 0);
}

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

// Drags the pointer with the left button held, in steps WebKit sees as a
// drag, from (x, y) to (toX, toY).
void drag(int x, int y, int toX, int toY) {
    std::string steps =
        "mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1 sleep 0.3";
    for (int i = 1; i <= 4; ++i)
        steps += " mousemove " + std::to_string(x + (toX - x) * i / 4) + " " +
                 std::to_string(y + (toY - y) * i / 4) + " sleep 0.3";
    xdotool(steps + " mouseup 1");
}

TEST_F(BrowserWindows, ALinkDraggedIntoThePageIsRefused) {
    HostProcess host;
    host.route([](const HttpRequest&) {
        return html(R"(<body style='margin:0'>
<a href='/t/elsewhere' style='position:fixed;left:10px;top:10px;font-size:30px'>link</a>
<span id='word' style='position:fixed;left:10px;top:100px;font-size:30px'>counter</span>
<input id='box' style='position:fixed;left:10px;top:200px;width:400px;height:60px'>
<script>
var range = document.createRange();
range.selectNodeContents(document.getElementById('word'));
getSelection().addRange(range);
var last = '';
setInterval(function() {
    var now = document.getElementById('box').value;
    if (now !== last) { last = now; fetch('/report?value=' + encodeURIComponent(now)); }
}, 100);
</script></body>)");
    });
    host.startUrl(host.serverUrl("/t/page"));
    const ScreenWindow window = loadedHostWindow(host);
    const int x = window.x, y = window.y;
    // Text (selected by the page) is taken: drags themselves work.
    drag(x + 50, y + 118, x + 100, y + 230);
    ASSERT_EQ(host.waitReport("value", std::chrono::seconds(10)), "counter");
    // A link is not.
    drag(x + 40, y + 30, x + 100, y + 230);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(reportsNamed(host, "value"), 1) << "the link was dropped into the page";
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(BrowserWindows, F5ReloadsAndF11AsksForFullScreenOnce) {
    HostProcess host;
    std::atomic<int> visits{0};
    host.route([&](const HttpRequest&) {
        return html("<script>fetch('/report?visit=" + std::to_string(++visits) + "')</script>");
    });
    host.startUrl(host.serverUrl("/t/page"));
    const ScreenWindow window = loadedHostWindow(host);
    const int x = window.x + window.width / 2, y = window.y + window.height / 2;
    keyAt(x, y, "F5");
    EXPECT_TRUE(eventually([&] { return reportsNamed(host, "visit") == 2; })) << host.messageLog();
    EXPECT_TRUE(host.waitMessage("post 273 202 0"));

    // F11 goes on to the page, which does not take it; WebKit then hands
    // the same press back to the window, which must not act twice.
    keyAt(x, y, "F11");
    EXPECT_TRUE(host.waitMessage("post 32609 2 0"));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(count(host.messageLog(), "post 32609 2 0"), 1) << host.messageLog();
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(BrowserWindows, CtrlShiftDeleteAsksBeforeClearingTheCache) {
    HostProcess host;
    host.route([](const HttpRequest&) { return html("<p>counter</p>"); });
    host.startUrl(host.serverUrl("/t/page"));
    const ScreenWindow window = loadedHostWindow(host);
    const int x = window.x + window.width / 2, y = window.y + window.height / 2;
    const std::string config = host.dir().file("data/quorvanemarvixshopconfig/config.ini");
    const std::string kept = host.dir().file("data/quorvanemarvixshop/session-cookies");
    writeFile(kept, "marvix-session-cookies 1\n");
    auto box = [&] { return visibleWindows(host.pid(), "提示"); };

    keyAt(x, y, "ctrl+shift+alt+Delete"); // one modifier too many: nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(box().empty());

    keyAt(x, y, "ctrl+shift+Delete");
    ASSERT_TRUE(eventually([&] { return box().size() == 1; })) << "no box asking";
    keyAt(box()[0].x + 20, box()[0].y + 20, "Escape");
    ASSERT_TRUE(eventually([&] { return box().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(box().empty()) << "asked twice";
    EXPECT_EQ(readFile(config).find("clearCache=1"), std::string::npos);
    EXPECT_FALSE(readFile(kept).empty());

    keyAt(x, y, "ctrl+shift+Delete");
    ASSERT_TRUE(eventually([&] { return box().size() == 1; }));
    keyAt(box()[0].x + 20, box()[0].y + 20, "Return");
    EXPECT_TRUE(eventually([&] {
        return readFile(config).find("clearCache=1") != std::string::npos;
    })) << readFile(config);
    EXPECT_TRUE(readFile(kept).empty()) << "the kept session cookies stayed";
    EXPECT_EQ(host.stop(), 0);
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
    ASSERT_TRUE(eventually([&] {
        for (const ScreenWindow& w : visibleWindows(host.pid()))
            if (w.title != kHostTitle && !w.overrideRedirect) {
                dialog = w;
                return true;
            }
        return false;
    })) << "no save dialog "
        << host.messageLog() << host.output() << host.softwareLog();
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
    EXPECT_EQ(visibleWindows(host.pid()).size(), 1u) << "a dialog for the upgrade package";
    EXPECT_EQ(host.stop(), 0);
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
        EXPECT_TRUE(eventually(painted, std::chrono::seconds(5))) << "start " << run;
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
