// The keys and the pointer at the counter: no context menu, the inspector
// only through Ctrl+Shift+F12, no link dragged in, F5, F11 and
// Ctrl+Shift+Delete. Each test runs the host on a screen of its own (Xvfb)
// and drives it with xdotool.
#include "tests/shell/browser_fixture.h"

#include <thread>

using namespace marvix;
using namespace marvix::test;

namespace {

using BrowserInput = BrowserScreen;

TEST_F(BrowserInput, RightClickOpensNoMenu) {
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

TEST_F(BrowserInput, TheInspectorOpensOnlyThroughCtrlShiftF12InItsOwnWindow) {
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

TEST_F(BrowserInput, ALinkDraggedIntoThePageIsRefused) {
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

TEST_F(BrowserInput, F5ReloadsAndF11AsksForFullScreenOnce) {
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

TEST_F(BrowserInput, CtrlShiftDeleteAsksBeforeClearingTheCache) {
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
    // Both follow the answer, one after the other: the request for the next
    // start, and the kept session cookies gone.
    eventually([&] {
        return readFile(config).find("clearCache=1") != std::string::npos && readFile(kept).empty();
    });
    EXPECT_NE(readFile(config).find("clearCache=1"), std::string::npos) << readFile(config);
    EXPECT_TRUE(readFile(kept).empty()) << "the kept session cookies stayed";
    EXPECT_EQ(host.stop(), 0);
}

} // namespace
