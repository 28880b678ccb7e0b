// What a page meets in the real host: the client's request headers, its
// console in the page log, error pages for a failed page or frame, the
// certificate page, a reload after the web process died, and session
// cookies kept across a restart. Each test runs the host on a screen of its
// own (Xvfb) with pages served by a loopback server.
#include "browser/certificate_page.h"
#include "browser/error_pages.h"
#include "common/product.h"
#include "common/service_settings.h"
#include "common/text.h"
#include "tests/shell/browser_fixture.h"
#include "tests/shell/tls_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace marvix;
using namespace marvix::test;

namespace {

// A loopback port nobody listens on, held for the test so no one takes it.
struct ClosedPort {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    ClosedPort() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bind(fd, reinterpret_cast<sockaddr*>(&address), size);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~ClosedPort() { close(fd); }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

class BrowserPages : public BrowserScreen {
protected:
    // The host window as the user sees it, once the page has loaded and the
    // LoadingDialog is gone.
    static std::vector<uint32_t> hostWindowPixels(HostProcess& host) {
        std::vector<ScreenWindow> windows;
        EXPECT_TRUE(eventually([&] {
            windows = visibleWindows(host.pid(), toUtf8(hostWindowTitle()));
            return windows.size() == 1 && visibleWindows(host.pid()).size() == 1;
        })) << host.output();
        if (windows.size() != 1)
            return {};
        // WebKit paints a while after the load ends, and on a loaded machine
        // (the sanitizer builds) the white background can stand alone for
        // more than a second before the text comes: take the picture once
        // the page (white, as both pages here are) shows its text and has
        // stayed the same for a second.
        std::vector<uint32_t> last;
        int same = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (same < 4 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            std::vector<uint32_t> now = capture(windows[0]);
            const size_t width = windows[0].width;
            const bool painted =
                now.size() > 6 * width && now[5 * width + 5] == 0xFFFFFF &&
                std::any_of(now.begin() + 6 * width, now.end(), [](uint32_t p) {
                    return (p >> 16 & 0xFF) < 0x80 && (p >> 8 & 0xFF) < 0x80 && (p & 0xFF) < 0x80;
                });
            same = painted && now == last ? same + 1 : 0;
            last = std::move(now);
        }
        return last;
    }

    // What the host window shows for `url` when it is the start page: the
    // reference rendering of a page the test builds itself.
    static std::vector<uint32_t> pixelsOfPage(const std::string& url) {
        HostProcess reference;
        reference.startUrl(url);
        EXPECT_TRUE(reference.waitMessage("post 273 32006")) << reference.output();
        std::vector<uint32_t> pixels = hostWindowPixels(reference);
        reference.stop();
        return pixels;
    }
};

TEST_F(BrowserPages, EveryRequestCarriesTheHeadersAndTheConsoleReachesThePageLog) {
    HostProcess host;
    std::mutex lock;
    std::map<std::string, std::pair<std::string, std::string>> seen; // path -> headers
    host.route([&](const HttpRequest& request) {
        {
            std::lock_guard<std::mutex> hold(lock);
            auto header = [&](const char* name) {
                auto it = request.headers.find(name);
                return it == request.headers.end() ? std::string("<none>") : it->second;
            };
            seen[request.target] = {header("my-header"), header("my-version")};
        }
        if (request.target == "/t/page")
            return html(R"(<html><head><script src="/t/script.js"></script>
<link rel="stylesheet" href="/t/style.css"></head><body>
<img src="/t/image.png"><iframe src="/t/frame.html"></iframe>
<script>
var pending = 2;
function done() { if (--pending === 0) fetch('/report?done=1'); }
fetch('/t/fetch').then(done, done);
var x = new XMLHttpRequest(); x.onloadend = done; x.open('GET', '/t/xhr'); x.send();
console.log('x');
</script></body></html>)");
        if (request.target == "/t/frame.html")
            return html("<script>console.warn('from the frame')</script>");
        HttpResponse response;
        response.body = "/* nothing */";
        return response;
    });
    host.startUrl(host.serverUrl("/t/page"));
    ASSERT_EQ(host.waitReport("done"), "1") << host.output();

    const std::vector<std::string> paths = {"/t/page",      "/t/script.js",  "/t/style.css",
                                            "/t/image.png", "/t/frame.html", "/t/fetch",
                                            "/t/xhr"};
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(lock);
        for (const std::string& path : paths)
            if (!seen.count(path))
                return false;
        return true;
    }));
    {
        std::lock_guard<std::mutex> hold(lock);
        for (const std::string& path : paths) {
            EXPECT_EQ(seen[path].first, "pcmarvix_shop") << path;
            EXPECT_EQ(seen[path].second, "2.6.0") << path;
        }
    }
    // The page's console and its frame's, one line each, no time line.
    EXPECT_TRUE(
        eventually([&] { return host.pageLog().find("from the frame\r\n") != std::string::npos; }));
    const std::string pageLog = host.pageLog();
    EXPECT_NE(pageLog.find("x\r\n"), std::string::npos) << pageLog;
    EXPECT_EQ(pageLog.find("datetime:"), std::string::npos) << pageLog;
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(BrowserPages, AFrameThatCannotLoadShowsTheShortPage) {
    HostProcess host;
    ClosedPort dead;
    host.route([&](const HttpRequest&) {
        return html("<iframe id='f' src='" + dead.url("/frame") + R"('></iframe>
<script>
var tries = 0;
var poll = setInterval(function() {
    var page = document.getElementById('f').srcdoc;
    if (page.indexOf('重启客户端或者按F5刷新') >= 0 || ++tries > 200) {
        clearInterval(poll);
        fetch('/report?short=' + (page.indexOf('刷新重试') < 0 && page.length > 0));
    }
}, 50);
</script>)");
    });
    host.startUrl(host.serverUrl("/t/page"));
    EXPECT_EQ(host.waitReport("short"), "true") << host.output();
    // The host logs once it learns the frame shows the short page, which
    // may be just after the page saw it.
    eventually([&] { return count(host.softwareLog(), "load error code:-102\r\n") > 0; });
    EXPECT_EQ(count(host.softwareLog(), "load error code:-102\r\n"), 1) << host.softwareLog();
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(BrowserPages, AnUnreachableStartPageShowsTheFullErrorPage) {
    HostProcess host;
    std::atomic<bool> up{false};
    host.route([&](const HttpRequest&) {
        if (!up) {
            HttpResponse refused;
            refused.close = true; // no answer at all
            return refused;
        }
        return html("<script>fetch('/report?arrived=1')</script>");
    });
    const std::string start = host.serverUrl("/t/start");
    host.startUrl(start);
    ASSERT_TRUE(eventually([&] { return count(host.softwareLog(), "load error code:") > 0; },
                           std::chrono::seconds(30)))
        << host.output();
    const std::vector<uint32_t> shown = hostWindowPixels(host);

    // The full page with this installation's contacts, as WebKit draws it.
    const std::string page = toUtf8(fullErrorPage(
        errorPageContacts(loadServiceSettings(host.appDir() + "service.ini"), start)));
    const std::vector<uint32_t> expected =
        pixelsOfPage("data:text/html;charset=utf-8;base64," + base64Encode(page));
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown == expected) << "the window does not show the full error page";

    // Its button goes to the start page, which is reachable now.
    up = true;
    std::vector<ScreenWindow> windows = visibleWindows(host.pid(), toUtf8(hostWindowTitle()));
    ASSERT_EQ(windows.size(), 1u);
    keyAt(windows[0].x + windows[0].width / 2, windows[0].y + windows[0].height / 2, "Tab Return");
    EXPECT_EQ(host.waitReport("arrived"), "1");
    EXPECT_EQ(count(host.softwareLog(), "load error code:"), 1) << host.softwareLog();
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(BrowserPages, OnlySpotifyLeavesForTheDesktopAndTencentFailsQuietly) {
    HostProcess host;
    host.route([](const HttpRequest&) {
        return html(R"(<script>
function go(url, then) { location.href = url; setTimeout(then, 1000); }
go('spotify:track:1', function() {
    fetch('/report?after=spotify');
    go('tencent://message/?uin=1', function() {
        // The error page of the next address would cancel a report still
        // on its way: leave once it has arrived.
        fetch('/report?after=tencent').finally(function() {
            location.href = 'marvix-unknown:1';
        });
    });
});
</script>)");
    });
    host.startUrl(host.serverUrl("/t/page"));
    // The page stays where it is for the two schemes it may leave to others.
    EXPECT_EQ(host.waitReport("after"), "spotify") << host.output();
    ASSERT_TRUE(eventually([&] { return host.reports().size() >= 2; }))
        << host.softwareLog() << host.messageLog() << host.output();
    EXPECT_EQ(host.reports()[1], "after=tencent");
    EXPECT_TRUE(eventually([&] { return count(host.softwareLog(), "load error code:") > 0; }));
    const std::string log = host.softwareLog();
    // spotify: went to the desktop (which has no handler for it here); only
    // the unknown scheme is a load error.
    EXPECT_NE(log.find("spotify:track:1"), std::string::npos) << log;
    EXPECT_EQ(count(log, "load error code:"), 1) << log;
    EXPECT_EQ(count(log, "load error code:-302\r\n"), 1) << log;
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(BrowserPages, GeolocationIsGranted) {
    HostProcess host;
    // Without a location service the answer is "unavailable", never "denied".
    host.route([](const HttpRequest&) {
        return html("<script>navigator.geolocation.getCurrentPosition("
                    "function() { fetch('/report?geo=position'); },"
                    "function(e) { fetch('/report?geo=' + (e.code === e.PERMISSION_DENIED ?"
                    " 'denied' : 'allowed')); }, {timeout: 5000});</script>");
    });
    host.startUrl(host.serverUrl("/t/page"));
    const auto geo = host.waitReport("geo");
    ASSERT_TRUE(geo) << host.output();
    EXPECT_NE(*geo, "denied");
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(BrowserPages, AnUntrustedCertificateShowsTheCertificatePage) {
    TlsServer tls;
    HostProcess host;
    host.startUrl(tls.url("/"));
    ASSERT_TRUE(host.waitMessage("post 273 32006")) << host.output();
    const std::vector<uint32_t> shown = hostWindowPixels(host);
    EXPECT_EQ(tls.requests(), 0) << "the request went on past the certificate";
    EXPECT_EQ(host.stop(), 0);

    const std::vector<uint32_t> expected = pixelsOfPage(certificateErrorPageUrl(
        tls.url("/"), -202, kCertStatusAuthorityInvalid, {tls.certificateDer()}));
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown == expected) << "the window does not show the certificate page";
}

TEST_F(BrowserPages, ADeadWebProcessTakesTheWindowBackToTheStartPage) {
    HostProcess host;
    std::atomic<int> starts{0};
    host.route([&](const HttpRequest& request) {
        if (request.target == "/t/other")
            return html("<script>fetch('/report?other=1')</script>");
        // The first visit moves on to another page; later ones stay.
        if (++starts == 1)
            return html("<script>location.href = '/t/other';</script>");
        return html("<script>fetch('/report?back=1')</script>");
    });
    host.startUrl(host.serverUrl("/t/start"));
    ASSERT_EQ(host.waitReport("other"), "1") << host.output();
    const std::vector<pid_t> web = webProcessesOf(host.pid());
    ASSERT_FALSE(web.empty());
    for (pid_t pid : web)
        kill(pid, SIGKILL);
    EXPECT_EQ(host.waitReport("back"), "1") << host.output();
    EXPECT_EQ(starts, 2);
    EXPECT_NE(host.softwareLog().find("render process terminated"), std::string::npos);
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(BrowserPages, SessionCookiesAreSentAgainAfterARestart) {
    HostProcess host;
    std::mutex lock;
    std::vector<std::string> cookies; // the Cookie header of each visit
    host.route([&](const HttpRequest& request) {
        {
            std::lock_guard<std::mutex> hold(lock);
            auto it = request.headers.find("cookie");
            cookies.push_back(it == request.headers.end() ? "" : it->second);
        }
        HttpResponse response =
            html("<script>fetch('/report?visit=' + document.cookie.length)</script>");
        response.headers = {{"Set-Cookie", "shop=s42; Path=/; HttpOnly"},
                            {"Set-Cookie", "keep=p1; Path=/; Max-Age=3600"}};
        return response;
    });
    host.startUrl(host.serverUrl("/t/login"));
    ASSERT_TRUE(host.waitReport("visit")) << host.output();
    ASSERT_EQ(host.stop(), 0);

    // Kept for the owner only, and only the session cookie: WebKit keeps
    // the other one itself.
    const std::string kept = host.dir().file("data/quorvanemarvixshop/session-cookies");
    struct stat st {};
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(readFile(kept).find("shop"), std::string::npos);
    EXPECT_EQ(readFile(kept).find("keep"), std::string::npos);

    host.startUrl(host.serverUrl("/t/login"));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(lock);
        return cookies.size() >= 2;
    }));
    {
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(cookies[0], "");
        EXPECT_NE(cookies[1].find("shop=s42"), std::string::npos) << cookies[1];
        EXPECT_NE(cookies[1].find("keep=p1"), std::string::npos) << cookies[1];
    }
    EXPECT_EQ(host.stop(), 0);
}

// Under the usual umask 022 the cookie database (the shop's login), its
// folder and the logs the host and its web processes write are the user's
// alone.
TEST_F(BrowserPages, CookieDatabaseAndLogsAreTheUsersAlone) {
    const mode_t oldMask = umask(022);
    HostProcess host;
    host.route([](const HttpRequest&) {
        HttpResponse response = html("<script>console.log('page line');"
                                     "fetch('/report?stored=1')</script>");
        response.headers = {{"Set-Cookie", "keep=p1; Path=/; Max-Age=3600"}};
        return response;
    });
    host.startUrl(host.serverUrl("/t/login"));
    umask(oldMask);
    ASSERT_TRUE(host.waitReport("stored")) << host.output();
    ASSERT_TRUE(eventually([&] { return !host.pageLog().empty(); })) << host.output();
    ASSERT_EQ(host.stop(), 0);

    const std::string data = host.dir().file("data/quorvanemarvixshop/");
    const std::string date = [] {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char text[16];
        std::strftime(text, sizeof text, "%Y%m%d", &local);
        return std::string(text);
    }();
    struct Expected {
        std::string path;
        mode_t mode;
    } expected[] = {
        {data, 0700},
        {data + "cookies.sqlite", 0600},
        {host.appDir() + "log/网页日志" + date + ".txt", 0600},
        {host.dir().file("messages.log"), 0600},
        // Written only when the host had something to say.
        {host.appDir() + "log/软件日志" + date + ".txt", 0600},
    };
    for (const Expected& e : expected) {
        struct stat st {};
        if (e.path.find("软件日志") != std::string::npos && stat(e.path.c_str(), &st) != 0)
            continue;
        ASSERT_EQ(stat(e.path.c_str(), &st), 0) << e.path;
        EXPECT_EQ(st.st_mode & 0777, e.mode) << e.path << " " << std::oct << (st.st_mode & 0777);
    }
    // The cookie was stored in that file.
    EXPECT_NE(readFile(data + "cookies.sqlite").find("keep"), std::string::npos);
}

} // namespace
