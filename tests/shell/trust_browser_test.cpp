// The counter belongs to the service's own pages: the real host with its
// start page on 127.0.0.1 and another site on 127.0.0.2, in frames, popups,
// after a link, and offering a package.
#include "tests/shell/browser_fixture.h"

#include <algorithm>
#include <atomic>
#include <thread>

using namespace marvix;
using namespace marvix::test;

namespace {

using BrowserTrust = BrowserScreen;

// A report sent from a frame whose origin is opaque (data:, sandboxed): an
// absolute address, without reading the answer.
std::string opaqueReport(const HostProcess& host, const std::string& name) {
    // The script uses single quotes only, because it is placed inside double-quoted src and srcdoc
    // attributes. typeof gives "undefined" for a name that does not exist instead of throwing, so
    // the report is sent in either case.
    return "fetch('" + host.serverUrl("/report?" + name + "=") +
           "' + typeof app, {mode: 'no-cors'})";
}

// The address is relative, so the report goes to the origin the page belongs to. Single quotes let
// the same text stand in a page or inside a srcdoc attribute.
std::string reportTypeOfApp(const std::string& name) {
    return "<script>fetch('/report?" + name + "=' + typeof app)</script>";
}

// The first half asks frames of many kinds for the type of app. The second half moves the whole
// window to the other site, rings a call there and comes back. The pages poll the flags "leave"
// and "back", so the test decides when each move happens.
TEST_F(BrowserTrust, OnlyTheServicesFramesGetAppAndHearCallers) {
    HostProcess host;
    const std::string box = host.dir().file("box.sock");
    const std::string start = host.serverUrl("/t/start");
    const std::string other = host.otherOriginUrl("/");
    host.route([&](const HttpRequest& request) {
        const std::string& t = request.target;
        // The second visit has an address of its own, so its page can report under other names. A
        // number heard by the first page arrives as "early" and one heard by this page as
        // "delivered".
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
        // The other site's page is framed by the service's page and frames the service's address
        // itself, which gives a chain of three with the foreign page in the middle.
        if (t == "/t/cross")
            return html(reportTypeOfApp("cross") +
                        // The other site frames the service's page in turn.
                        "<iframe src='" + start + "/inner'></iframe>");
        // The service's own page again, now below another site. It is expected to get app, since
        // its own origin counts and not that of the page around it.
        if (t == "/t/start/inner")
            return html(reportTypeOfApp("innerOfCross"));
        // The reverse case: another site's page whose direct parent is a frame of the service. It
        // must not inherit app from that parent.
        if (t == "/t/nested")
            return html(reportTypeOfApp("nested"));
        // The other site defines phoneCall under the same name the service uses. If the host
        // handed it the number, the page would report "heard", which the test counts at the end.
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

    // Depth does not matter here. same, srcdoc and innerOfCross run in the service's origin and
    // get the object, while cross and nested belong to the other site. data and sandboxed have an
    // opaque origin. sandboxedSame keeps the service's origin and is still expected to go without.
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
    // The order is strict: the capture message has been seen, then the window leaves, then the
    // other site's page reports, and only then does the phone ring. A ring sent sooner could still
    // reach the service's first page and prove nothing.
    host.raiseFlag("leave");
    ASSERT_EQ(host.waitReport("after"), "undefined") << host.output();
    ASSERT_EQ(tellBox(box, "ring 13800138000"), "ok");
    // The log line has to be there before "back" is raised. It shows that the host took the call
    // and kept it while the other site was in the window.
    ASSERT_TRUE(eventually([&] {
        return host.softwareLog().find("phone call held back") != std::string::npos;
    })) << host.softwareLog();

    // Back on the service's page within the minute, the page hears it.
    host.raiseFlag("back");
    EXPECT_EQ(host.waitReport("mainAgain"), "object");
    // The number that was rung while the other site was showing, delivered to the page that loaded
    // afterwards. There is no second ring, so it can only be the call that was held.
    EXPECT_EQ(host.waitReport("delivered"), "13800138000") << host.softwareLog();
    // Counted after the delivery, when a number handed to the wrong page would have had time to be
    // reported. Zero for "early" also shows that the first page heard nothing before it was left.
    EXPECT_EQ(reportsNamed(host, "heard"), 0);
    EXPECT_EQ(reportsNamed(host, "early"), 0);
    EXPECT_EQ(host.stop(), 0);
}

// The service's page and the other site's frame each open a popup whose name asks for a place, as
// no_X_Y_WIDTH_HEIGHT. Only the service's popup may get it: no_100_120_320_240 must stand at
// 100,120 and measure 320 by 240.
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
    // Both windows must be visible before they are sorted. The list is filled inside the
    // condition, so the loop below works on the same snapshot that had two entries.
    ASSERT_TRUE(eventually([&] {
        popups = visibleWindows(host.pid(), kPopupTitle);
        return popups.size() == 2;
    })) << host.output();
    // Each popup must fit one of two descriptions: at the exact place and without a frame, or
    // framed and showing neither the place nor the width of 330 its name asked for. The width is
    // tested separately, because a window that was moved by the system but sized by its name would
    // pass the test of place alone.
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

// The page first tries everything a script can do without the user: clicks it makes itself and a
// frame that navigates to the package. Then the test makes a real mouse click. The first group
// must bring no file and no dialog, the real click an ordinary save dialog.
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
            // Only the link's address is counted. The ?nav request does reach the server, since
            // the host refuses it once the answer turns out to be a download, and counting it
            // would spoil the check for zero.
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
    // Nothing announces that a fetch did not happen, so the test gives a late one two seconds
    // before it reads the counter and counts the windows.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(fetched, 0);
    EXPECT_EQ(visibleWindows(host.pid()).size(), 1u) << "a save dialog nobody asked for";

    // A real click downloads it, as an ordinary file: the save dialog asks.
    clickScreen(window.x + 50, window.y + 50, 1);
    ScreenWindow dialog;
    ASSERT_TRUE(waitForDialog(host, dialog)) << "no save dialog\n"
                                             << host.messageLog() << host.softwareLog();
    // One fetch in all, which belongs to the real click; the scripted ones before it added none.
    EXPECT_EQ(fetched, 1);
    EXPECT_NE(host.softwareLog().find("not from the service"), std::string::npos)
        << host.softwareLog();
    // Escape dismisses the dialog, and the window count falls back to one before the logs are read
    // and the host is stopped.
    keyAt(dialog.x + dialog.width / 2, dialog.y + dialog.height / 2, "Escape");
    EXPECT_TRUE(eventually([&] { return visibleWindows(host.pid()).size() == 1; }));
    // A later test waits for "post 273 32001" when the service's own page asks for a package. Its
    // absence here shows that even a real click on another site's link started no upgrade.
    for (const char* none : {"post 273 32001", "post 273 32003"})
        EXPECT_EQ(host.messageLog().find(none), std::string::npos) << host.messageLog();
    EXPECT_EQ(host.stop(), 0);
}

// The same address with another host name: "http://127.0.0.1:P/x" with
// "shop.test" gives "http://shop.test:P/x".
std::string withHostName(std::string url, const std::string& address, const std::string& name) {
    // Replaces the first match only and gives the address back unchanged when there is none. The
    // url is taken by value, so the caller's string stays as it was.
    const size_t at = url.find(address);
    return at == std::string::npos ? url : url.replace(at, address.size(), name);
}

// A page of another owner on a sibling subdomain relaxes document.domain to
// the parent domain: were the service's page to do the same, the two could
// reach each other's objects, `app` and the callbacks among them.
TEST_F(BrowserTrust, ASiblingSubdomainCannotReachTheServicesPageThroughDocumentDomain) {
    std::string why;
    // The test depends on two names with a common parent domain. Where they cannot be mapped it is
    // skipped with the reason, not failed.
    if (!HostProcess::hostNamesCanBeMapped(why))
        GTEST_SKIP() << "host names cannot be mapped here: " << why;
    HostProcess host;
    // Both names end in shop.test, the parent both pages try to relax to. They still lead to
    // different loopback addresses, like the two sites in the other tests.
    host.mapHostNames({{"shop.test", "127.0.0.1"}, {"evil.shop.test", "127.0.0.2"}});
    const std::string start = withHostName(host.serverUrl("/t/start"), "127.0.0.1", "shop.test");
    const std::string sibling =
        withHostName(host.otherOriginUrl("/t/sibling"), "127.0.0.2", "evil.shop.test");
    host.route([&](const HttpRequest& request) {
        const std::string& t = request.target;
        // The page tries to relax its own domain twice: by plain assignment, and with the setter
        // borrowed from a new frame's window. The second way matters because each window has its
        // own Document.prototype, so guarding the page's own setter would not cover it.
        if (t == "/t/start")
            return html(
                "<script src='/page/report.js'></script><script>"
                "function printInvoiceFeedBack(order, code) { report('fb-' + order, code); }"
                "function phoneCall(n) {}"
                "document.domain = 'shop.test';"
                // The setter of a window of its own that the page made.
                "var f = document.createElement('iframe');"
                "document.documentElement.appendChild(f);"
                "var d = Object.getOwnPropertyDescriptor(f.contentWindow.Document.prototype,"
                " 'domain');"
                "try { d.set.call(document, 'shop.test'); } catch (e) {}"
                "report('domain', document.domain);"
                "</script><iframe src='/t/same'></iframe><iframe src='" +
                sibling + "'></iframe>");
        // The allowed case for comparison: a frame with the same host and port reaches parent.app
        // directly and needs no document.domain for it.
        if (t == "/t/same")
            return html("<script src='/page/report.js'></script><script>"
                        "report('same', parent.app.printInvoice('SAME1', 'same origin', 1));"
                        "</script>");
        // The sibling relaxes its side and then tries to call app and to read a callback. A
        // returned value and the name of a thrown error go into the same variable, so each try is
        // reported whether it works or not.
        if (t == "/t/sibling")
            return html("<script src='/page/report.js'></script><script>"
                        "document.domain = 'shop.test';"
                        "var result;"
                        "try { result = parent.app.printInvoice('EVIL1', 'sibling', 1); }"
                        "catch (e) { result = e.name; }"
                        "report('sibling', result);"
                        "try { result = typeof parent.phoneCall; } catch (e) { result = e.name; }"
                        "report('siblingReads', result);"
                        "</script>");
        return html("");
    });
    host.startUrl(start);
    // This reads shop.test with or without a change, because that is also the page's own host
    // name. The report only shows that the script got past both tries; the SecurityError results
    // below show that the page stayed closed to its sibling.
    EXPECT_EQ(host.waitReport("domain"), "shop.test") << host.output();
    // An ordinary call from a frame of the service's own origin still prints.
    EXPECT_EQ(host.waitReport("same"), "true") << host.output();
    // The callback carries order SAME1 and code 0, so the print call went through the host and its
    // result came back to the page.
    EXPECT_EQ(host.waitReport("fb-SAME1"), "0");
    EXPECT_EQ(host.waitReport("sibling"), "SecurityError") << host.softwareLog();
    EXPECT_EQ(host.waitReport("siblingReads"), "SecurityError");
    // The page's error alone would not show what the host received, so the message log is searched
    // too. The check for SAME1 on the next line proves that a print call does appear there in this
    // spelling.
    EXPECT_EQ(host.messageLog().find("order=EVIL1"), std::string::npos) << host.messageLog();
    EXPECT_NE(host.messageLog().find("order=SAME1"), std::string::npos) << host.messageLog();
    // Once for each window whose setter was tried: the page's and its own
    // frame's.
    EXPECT_EQ(count(host.softwareLog(), "document.domain not changed"), 2) << host.softwareLog();
    EXPECT_EQ(host.stop(), 0);
}

// Popups of the service's page are placed by their names whichever way the
// page opens them; each next one opens once the last has loaded, so that no
// two announcements meet.
TEST_F(BrowserTrust, TheServicesPopupsArePlacedWhicheverWayTheyOpen) {
    HostProcess host;
    // The start page keeps four ways of opening a popup in a list, and next() takes one off and
    // runs it 50 ms later. The page starts the chain and each popup calls opener.next() once its
    // script runs. After the fourth, shift() gives undefined and the chain ends.
    host.route([&](const HttpRequest& request) {
        const std::string& t = request.target;
        if (t == "/t/start")
            return html(
                "<form id='f' action='/t/ours' target='no_500_120_300_200'>"
                "<input name='way' value='submit'></form>"
                "<svg width='20' height='20'><a id='svg' href='/t/ours?way=svg'"
                " target='no_500_420_330_220'><rect width='20' height='20'/></a></svg>"
                "<script>"
                "var ways = ["
                " function() { document.open('/t/ours?way=open', 'no_100_120_320_240', ''); },"
                " function() { document.getElementById('f').submit(); },"
                " function() { var a = document.createElement('a'); a.href = '/t/ours?way=link';"
                "  a.target = 'no_100_420_310_210'; a.click(); },"
                " function() { document.getElementById('svg').dispatchEvent("
                "  new MouseEvent('click', {bubbles: true, cancelable: true})); }];"
                "function next() { var way = ways.shift(); if (way) setTimeout(way, 50); }"
                "next();</script>");
        // Matched by its beginning, because every way adds its own ?way= to the address, the form
        // through its input field.
        if (t.rfind("/t/ours", 0) == 0)
            return html("<script src='/page/report.js'></script><script>"
                        "report('ours', location.search); opener.next();</script>");
        return html("");
    });
    host.startUrl(host.serverUrl("/t/start"));
    std::vector<ScreenWindow> popups;
    // The four names differ, so no popup reuses another's window and all of them stay open
    // together until the count is four.
    ASSERT_TRUE(eventually([&] {
        popups = visibleWindows(host.pid(), kPopupTitle);
        return popups.size() == 4;
    })) << host.output()
        << host.messageLog();
    // The places stand in the order the popups open: document.open, the form, the link, the SVG
    // link. Each repeats the numbers in that popup's name, so a change to one needs the same
    // change in the other.
    const struct {
        int x, y, width, height;
    } places[] = {
        {100, 120, 320, 240}, {500, 120, 300, 200}, {100, 420, 310, 210}, {500, 420, 330, 220}};
    // Each place is looked up among all the windows, so the order in which the windows are listed
    // does not matter. With four different places and four popups, every popup has to match one.
    for (const auto& p : places)
        EXPECT_TRUE(std::any_of(popups.begin(), popups.end(),
                                [&](const ScreenWindow& w) {
                                    return placedAt(w, p.x, p.y, p.width, p.height) && !w.decorated;
                                }))
            << "no popup at " << p.x << "," << p.y << "\n"
            << host.messageLog();
    EXPECT_EQ(host.stop(), 0);
}

// Another site's frame inside the service's page opens windows in ways the
// wrapper of window.open never sees, and may break what the extension's
// other hooks lean on: whichever way, its popups are ordinary framed
// windows that the system places.
TEST_F(BrowserTrust, AnotherSitesPopupsAreFramedWhicheverWayTheyOpen) {
    HostProcess host;
    const std::string other = host.otherOriginUrl("/");
    // Unlike the service's popups in the test before, these four are opened in one go. The page
    // replaces Element.prototype.closest just before the last click, so three ways run with the
    // page intact and one with it altered.
    host.route([&](const HttpRequest& request) {
        const std::string& t = request.target;
        if (t == "/t/start")
            return html("<iframe src='" + other + "t/opener'></iframe>");
        if (t == "/t/opener")
            return html("<form id='f' action='/t/theirs' target='no_200_220_330_250'>"
                        "<input name='way' value='submit'></form>"
                        "<svg width='20' height='20'><a id='svg' href='/t/theirs?way=svg'"
                        " target='no_300_320_340_260'><rect width='20' height='20'/></a></svg>"
                        "<a id='link' href='/t/theirs?way=link' target='no_400_100_350_270'>x</a>"
                        "<script>"
                        "document.open('/t/theirs?way=open', 'no_100_120_320_240', '');"
                        "document.getElementById('f').submit();"
                        "document.getElementById('svg').dispatchEvent("
                        " new MouseEvent('click', {bubbles: true, cancelable: true}));"
                        // What the hooks of a page lean on belongs to the page.
                        "Element.prototype.closest = function() { return null; };"
                        "document.getElementById('link').click();"
                        "</script>");
        // All four popups report under the one name "theirs", whatever their ?way= was, which is
        // why the test counts reports further down instead of waiting for a single one.
        if (t.rfind("/t/theirs", 0) == 0)
            return html(reportTypeOfApp("theirs"));
        return html("");
    });
    host.startUrl(host.serverUrl("/t/start"));
    std::vector<ScreenWindow> popups;
    ASSERT_TRUE(eventually([&] {
        popups = visibleWindows(host.pid(), kPopupTitle);
        return popups.size() == 4;
    })) << host.output()
        << host.messageLog();
    const struct {
        int x, y, width, height;
    } named[] = {
        {100, 120, 320, 240}, {200, 220, 330, 250}, {300, 320, 340, 260}, {400, 100, 350, 270}};
    // Every popup is compared with every name and not just its own, so one that took the place of
    // another is caught as well. The widths asked for are 320, 350 and two between them; showing
    // any of them counts as being placed by a name.
    for (const ScreenWindow& w : popups) {
        EXPECT_TRUE(w.decorated) << describe(w);
        for (const auto& n : named)
            EXPECT_FALSE(placedAt(w, n.x, n.y, n.width, n.height) || w.width == n.width)
                << "placed by another site's name: " << describe(w);
    }
    // The count comes first: only when all four reports are in does the loop below speak for every
    // popup. A report is kept as name=value, so "theirs=object" would mean that one of them got
    // app.
    EXPECT_TRUE(eventually([&] { return reportsNamed(host, "theirs") == 4; }))
        << reportsNamed(host, "theirs");
    for (const std::string& r : host.reports())
        EXPECT_NE(r, "theirs=object");
    EXPECT_EQ(host.stop(), 0);
}

// The service's page clicks a link whose target is its popup that is open:
// the link loads there and opens nothing, and its word must not place the
// popup another site's frame opens next.
TEST_F(BrowserTrust, AnAnnouncementThatOpenedNothingPlacesNoLaterPopup) {
    HostProcess host;
    const std::string other = host.otherOriginUrl("/");
    // The load event opens the first popup, after the other site's frame has loaded and set its
    // onmessage. That popup calls firstLoaded, which clicks the link with the same target name, so
    // /t/second loads into the open popup. The message "go" then lets the other frame open its
    // own.
    host.route([&](const HttpRequest& request) {
        const std::string& t = request.target;
        if (t == "/t/start")
            return html("<a id='again' href='/t/second' target='no_100_120_320_240'>x</a>"
                        "<iframe id='other' src='" +
                        other +
                        "t/opener'></iframe><script>"
                        "function firstLoaded() {"
                        " document.getElementById('again').click();"
                        " document.getElementById('other').contentWindow.postMessage('go', '*');"
                        "}"
                        "onload = function() { window.open('/t/first', 'no_100_120_320_240'); };"
                        "</script>");
        if (t == "/t/first")
            return html("<script src='/page/report.js'></script><script>"
                        "report('first', 1); opener.firstLoaded();</script>");
        if (t == "/t/second")
            return html(reportTypeOfApp("second"));
        // The target "theirs" carries no numbers and closest is replaced before the click. If this
        // popup still turns up at 100,120 with a width of 320, the place can only come from what
        // the service's link announced.
        if (t == "/t/opener")
            return html("<a id='link' href='/t/theirs' target='theirs'>x</a><script>"
                        "Element.prototype.closest = function() { return null; };"
                        "onmessage = function() { document.getElementById('link').click(); };"
                        "</script>");
        if (t == "/t/theirs")
            return html(reportTypeOfApp("theirs"));
        return html("");
    });
    host.startUrl(host.serverUrl("/t/start"));
    EXPECT_EQ(host.waitReport("second"), "object");
    EXPECT_EQ(host.waitReport("theirs"), "undefined");
    std::vector<ScreenWindow> popups;
    // Two windows and not three: the second page took over the first popup, so the service's link
    // announced a popup that did not open.
    ASSERT_TRUE(eventually([&] {
        popups = visibleWindows(host.pid(), kPopupTitle);
        return popups.size() == 2;
    })) << host.output()
        << host.messageLog();
    // One popup must stand where the service's name puts it, without a frame. The other must be
    // framed and not 320 wide, since that width would be a trace of the unused announcement.
    int ours = 0, theirs = 0;
    for (const ScreenWindow& w : popups) {
        if (placedAt(w, 100, 120, 320, 240) && !w.decorated)
            ++ours;
        else if (w.decorated && w.width != 320)
            ++theirs;
        else
            ADD_FAILURE() << "a popup neither ours nor framed: " << describe(w);
    }
    EXPECT_EQ(ours, 1);
    EXPECT_EQ(theirs, 1);
    EXPECT_EQ(host.stop(), 0);
}

// Another site's frame makes a frame of the service's own address of a
// package: no click, and not the service's page asking, so no upgrade. The
// service's own page asking the same way still starts one.
TEST_F(BrowserTrust, AnotherSitesFrameCannotStartAnUpgradeFromTheServicesAddress) {
    HostProcess host;
    const std::string other = host.otherOriginUrl("/");
    // The other site's page needs the full address, because a relative one would lead to its own
    // server. The package therefore comes from the service's origin in both halves of the test,
    // and only the page that asks for it differs.
    const std::string package = host.serverUrl("/t/app-setup.exe");
    host.route([&](const HttpRequest& request) {
        const std::string& t = request.target;
        // The service's page holds back its own request until the flag "ours" is raised. Otherwise
        // both requests would run together, and the checks that no upgrade began could not tell
        // whose it was.
        if (t == "/t/start")
            return html("<script src='/page/report.js'></script>"
                        "<iframe src='" +
                        other +
                        "t/evil'></iframe><script>"
                        "var wait = setInterval(function() {"
                        " if (fetchText('/flag/ours') !== '1') return;"
                        " clearInterval(wait);"
                        " var f = document.createElement('iframe');"
                        " f.src = '/t/app-setup.exe?ours'; document.body.appendChild(f);"
                        "}, 100);</script>");
        if (t == "/t/evil")
            return html("<script>var f = document.createElement('iframe');"
                        "f.src = '" +
                        package + "?theirs'; document.documentElement.appendChild(f);</script>");
        if (t.rfind("/t/app-setup.exe", 0) == 0) {
            HttpResponse file;
            file.contentType = "application/octet-stream";
            file.body = std::string(20000, 'M');
            // The file name follows the query: ?theirs gives their-setup.exe and ?ours gives
            // app-setup.exe. The wait for the refusal can then name the exact download it means.
            const std::string name =
                t.find("theirs") != std::string::npos ? "their-setup.exe" : "app-setup.exe";
            file.headers = {{"Content-Disposition", "attachment; filename=\"" + name + "\""}};
            return file;
        }
        return html("");
    });
    host.startUrl(host.serverUrl("/t/start"));
    loadedHostWindow(host);
    // The refusal is awaited before the two checks for absence. Made earlier, they would pass
    // simply because the host had not decided yet.
    ASSERT_TRUE(eventually([&] {
        return host.softwareLog().find("download refused: asked for without a click by a page "
                                       "that is not the service's: their-setup.exe") !=
               std::string::npos;
    })) << host.softwareLog();
    EXPECT_EQ(host.messageLog().find("post 273 32001"), std::string::npos) << host.messageLog();
    EXPECT_EQ(host.softwareLog().find("upgrade package"), std::string::npos) << host.softwareLog();

    // The same package without a click again, this time asked for by the service's own page. It
    // shows that the refusal above depended on who asked, and that "post 273 32001" does appear
    // once an upgrade starts.
    host.raiseFlag("ours");
    EXPECT_TRUE(host.waitMessage("post 273 32001")) << host.messageLog() << host.softwareLog();
    // The served file is just 20,000 letters M. The upgrade gets as far as this log line, which
    // says that the package was not run.
    EXPECT_TRUE(eventually([&] {
        return host.softwareLog().find("upgrade package not run") != std::string::npos;
    })) << host.softwareLog();
    EXPECT_EQ(host.stop(), 0);
}

// The host remembers the latest navigations and whether a click made them;
// a frame that makes many right after its download pushes the download's
// own out of that memory before the host decides about it. A download
// nobody remembers is one made without a click.
TEST_F(BrowserTrust, NavigationsMadeByTheHundredDoNotHideADownloadWithoutAClick) {
    HostProcess host;
    const std::string other = host.otherOriginUrl("/");
    host.route([&](const HttpRequest& request) {
        const std::string& t = request.target;
        if (t == "/t/start")
            return html("<iframe src='" + other + "t/evil'></iframe>");
        // The download's frame is made first and 200 more follow in the same script, so its
        // navigation is the oldest of them all by the time the answer arrives.
        if (t == "/t/evil")
            return html("<script>"
                        "function frame(src) { var f = document.createElement('iframe');"
                        " f.src = src; document.documentElement.appendChild(f); }"
                        "frame('/t/slow-setup.exe');"
                        "for (var i = 0; i < 200; i++) frame('/t/empty?' + i);</script>");
        if (t == "/t/slow-setup.exe") {
            // Answered once the frames after it have all been asked about.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            HttpResponse file;
            file.contentType = "application/octet-stream";
            file.body = std::string(2000, 'M');
            file.headers = {{"Content-Disposition", "attachment; filename=\"slow-setup.exe\""}};
            return file;
        }
        // The 200 later frames end here and get an empty page at once. They matter only as
        // navigations and bring no download of their own.
        return html("");
    });
    host.startUrl(host.serverUrl("/t/start"));
    loadedHostWindow(host);
    // The log line has to name slow-setup.exe, the only download served here. It is refused as one
    // made without a click, the same words a navigation the host still remembers would get.
    EXPECT_TRUE(eventually([&] {
        return host.softwareLog().find("download refused: asked for without a click by a page "
                                       "that is not the service's: slow-setup.exe") !=
               std::string::npos;
    })) << host.softwareLog();
    // A dialog could still open shortly after the refusal is logged, so the test waits a second
    // before it counts the host's windows and expects the main one alone.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(visibleWindows(host.pid()).size(), 1u) << "a save dialog nobody asked for";
    EXPECT_EQ(host.stop(), 0);
}

} // namespace
