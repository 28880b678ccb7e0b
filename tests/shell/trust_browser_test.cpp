// The counter belongs to the service's own pages: the real host with its
// start page on 127.0.0.1 and another site on 127.0.0.2, in frames, popups,
// after a link, and offering a package.
#include "tests/shell/browser_fixture.h"

#include <atomic>
#include <thread>

using namespace marvix;
using namespace marvix::test;

namespace {

using BrowserTrust = BrowserScreen;

// A report sent from a frame whose origin is opaque (data:, sandboxed): an
// absolute address, without reading the answer.
std::string opaqueReport(const HostProcess& host, const std::string& name) {
    return "fetch('" + host.serverUrl("/report?" + name + "=") +
           "' + typeof app, {mode: 'no-cors'})";
}

std::string reportTypeOfApp(const std::string& name) {
    return "<script>fetch('/report?" + name + "=' + typeof app)</script>";
}

TEST_F(BrowserTrust, OnlyTheServicesFramesGetAppAndHearCallers) {
    HostProcess host;
    const std::string box = host.dir().file("box.sock");
    const std::string start = host.serverUrl("/t/start");
    const std::string other = host.otherOriginUrl("/");
    host.route([&](const HttpRequest& request) {
        const std::string& t = request.target;
        if (t == "/t/start?again=1")
            return html("<meta charset='utf-8'><script src='/page/report.js'></script><script>"
                        "function phoneCall(n) { report('delivered', n); }"
                        "report('mainAgain', typeof app);</script>");
        if (t == "/t/start")
            return html("<meta charset='utf-8'><script src='/page/report.js'></script><script>"
                        "function phoneCall(n) { report('early', n); }"
                        "report('main', typeof app);"
                        "app.startLandlineCapture();"
                        "var wait = setInterval(function() {"
                        " if (fetchText('/flag/leave') === '1') {"
                        "  clearInterval(wait); location.href = '" +
                        other +
                        "t/after'; }"
                        "}, 100);</script>"
                        "<iframe src='/t/same'></iframe>"
                        "<iframe src='" +
                        other + "t/cross'></iframe>" + "<iframe src=\"data:text/html,<script>" +
                        opaqueReport(host, "data") +
                        "</script>\"></iframe>"
                        "<iframe sandbox='allow-scripts' srcdoc=\"<script>" +
                        opaqueReport(host, "sandboxed") +
                        "</script>\"></iframe>"
                        "<iframe sandbox='allow-scripts allow-same-origin' srcdoc=\"" +
                        reportTypeOfApp("sandboxedSame") +
                        "\"></iframe>"
                        "<iframe srcdoc=\"" +
                        reportTypeOfApp("srcdoc") + "\"></iframe>");
        if (t == "/t/same")
            return html(reportTypeOfApp("same") + "<iframe src='" + other + "t/nested'></iframe>");
        if (t == "/t/cross")
            return html(reportTypeOfApp("cross") +
                        // The other site frames the service's page in turn.
                        "<iframe src='" + start + "/inner'></iframe>");
        if (t == "/t/start/inner")
            return html(reportTypeOfApp("innerOfCross"));
        if (t == "/t/nested")
            return html(reportTypeOfApp("nested"));
        if (t == "/t/after")
            return html("<script src='/page/report.js'></script><script>"
                        "function phoneCall(n) { report('heard', n); }"
                        "report('after', typeof app);"
                        "var wait = setInterval(function() {"
                        " if (fetchText('/flag/back') === '1') {"
                        "  clearInterval(wait); location.href = '" +
                        start +
                        "?again=1'; }"
                        "}, 100);</script>");
        return html("");
    });
    host.startUrl(start, {"--landline=sim:" + box});

    const struct {
        const char* frame;
        const char* typeOfApp;
    } frames[] = {
        {"main", "object"},         {"same", "object"},         {"srcdoc", "object"},
        {"innerOfCross", "object"}, {"cross", "undefined"},     {"nested", "undefined"},
        {"data", "undefined"},      {"sandboxed", "undefined"}, {"sandboxedSame", "undefined"},
    };
    for (const auto& f : frames)
        EXPECT_EQ(host.waitReport(f.frame), f.typeOfApp) << f.frame << "\n" << host.output();

    // The window follows a link to the other site: no `app` there, and the
    // caller's number is not handed to it.
    ASSERT_TRUE(host.waitMessage("post 32604"));
    host.raiseFlag("leave");
    ASSERT_EQ(host.waitReport("after"), "undefined") << host.output();
    ASSERT_EQ(tellBox(box, "ring 13800138000"), "ok");
    ASSERT_TRUE(eventually([&] {
        return host.softwareLog().find("phone call held back") != std::string::npos;
    })) << host.softwareLog();

    // Back on the service's page within the minute, the page hears it.
    host.raiseFlag("back");
    EXPECT_EQ(host.waitReport("mainAgain"), "object");
    EXPECT_EQ(host.waitReport("delivered"), "13800138000") << host.softwareLog();
    EXPECT_EQ(reportsNamed(host, "heard"), 0);
    EXPECT_EQ(reportsNamed(host, "early"), 0);
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(BrowserTrust, AnotherSitesPopupIsAnOrdinaryFramedWindow) {
    HostProcess host;
    const std::string other = host.otherOriginUrl("/");
    host.route([&](const HttpRequest& request) {
        const std::string& t = request.target;
        if (t == "/t/start")
            return html("<script>window.open('/t/ours', 'no_100_120_320_240');</script>"
                        "<iframe src='" +
                        other + "t/opener'></iframe>");
        if (t == "/t/opener")
            return html("<script>window.open('/t/theirs', 'no_200_220_330_250');</script>");
        if (t == "/t/ours")
            return html(reportTypeOfApp("ours"));
        if (t == "/t/theirs")
            return html(reportTypeOfApp("theirs"));
        return html("");
    });
    host.startUrl(host.serverUrl("/t/start"));
    EXPECT_EQ(host.waitReport("ours"), "object");
    EXPECT_EQ(host.waitReport("theirs"), "undefined");

    std::vector<ScreenWindow> popups;
    ASSERT_TRUE(eventually([&] {
        popups = visibleWindows(host.pid(), kPopupTitle);
        return popups.size() == 2;
    })) << host.output();
    int placed = 0, framed = 0;
    for (const ScreenWindow& w : popups) {
        if (placedAt(w, 100, 120, 320, 240) && !w.decorated)
            ++placed;
        else if (w.decorated && !placedAt(w, 200, 220, 330, 250) && w.width != 330)
            ++framed;
        else
            ADD_FAILURE() << "a popup neither ours nor framed: " << describe(w);
    }
    EXPECT_EQ(placed, 1);
    EXPECT_EQ(framed, 1);
    EXPECT_NE(host.softwareLog().find("popup of a page that is not the service's"),
              std::string::npos);
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(BrowserTrust, AnotherSitesPackageIsNeverAnUpgrade) {
    HostProcess host;
    const std::string other = host.otherOriginUrl("/");
    std::atomic<int> fetched{0};
    host.route([&](const HttpRequest& request) {
        const std::string& t = request.target;
        if (t == "/t/start")
            return html("<body style='margin:0'><iframe src='" + other +
                        "t/offer' style='border:0;width:300px;height:150px'></iframe>");
        if (t == "/t/offer")
            return html("<body style='margin:0'><a id='pkg' download href='/t/app-setup.exe' "
                        "style='position:fixed;left:0;top:0;width:300px;height:150px;display:block;"
                        "background:#cde'>get</a><script>"
                        "document.getElementById('pkg').click();"
                        "document.getElementById('pkg').dispatchEvent(new MouseEvent('click'));"
                        "var a = document.createElement('a'); a.href = '/t/app-setup.exe';"
                        "a.download = ''; a.click();"
                        "fetch('/report?clicked=1');"
                        // A navigation of its own that becomes a download, no click.
                        "var f = document.createElement('iframe');"
                        "f.src = '/t/app-setup.exe?nav'; document.body.appendChild(f);</script>");
        if (t == "/t/app-setup.exe" || t == "/t/app-setup.exe?nav") {
            if (t == "/t/app-setup.exe")
                ++fetched;
            HttpResponse file;
            file.contentType = "application/octet-stream";
            file.body = std::string(20000, 'M');
            file.headers = {{"Content-Disposition", "attachment; filename=\"app-setup.exe\""}};
            return file;
        }
        return html("");
    });
    host.startUrl(host.serverUrl("/t/start"));
    const ScreenWindow window = loadedHostWindow(host);
    ASSERT_EQ(host.waitReport("clicked"), "1");
    // Clicks made by the page's script fetch nothing, and its navigation
    // that became a download without a click is refused.
    EXPECT_TRUE(eventually([&] {
        return host.softwareLog().find("download refused: asked for without a click") !=
               std::string::npos;
    })) << host.softwareLog();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(fetched, 0);
    EXPECT_EQ(visibleWindows(host.pid()).size(), 1u) << "a save dialog nobody asked for";

    // A real click downloads it, as an ordinary file: the save dialog asks.
    clickScreen(window.x + 50, window.y + 50, 1);
    ScreenWindow dialog;
    ASSERT_TRUE(waitForDialog(host, dialog)) << "no save dialog\n"
                                             << host.messageLog() << host.softwareLog();
    EXPECT_EQ(fetched, 1);
    EXPECT_NE(host.softwareLog().find("not from the service"), std::string::npos)
        << host.softwareLog();
    keyAt(dialog.x + dialog.width / 2, dialog.y + dialog.height / 2, "Escape");
    EXPECT_TRUE(eventually([&] { return visibleWindows(host.pid()).size() == 1; }));
    for (const char* none : {"post 273 32001", "post 273 32003"})
        EXPECT_EQ(host.messageLog().find(none), std::string::npos) << host.messageLog();
    EXPECT_EQ(host.stop(), 0);
}

} // namespace
