// The counter and local files: the real host started on a file: page. WebKit
// gives every file document the origin "null", so the start file is told
// from any other file by its address: it gets `app`, another file of the
// disk does not, and the files beside it only with [Service]
// trustFileFolder=1. The files lie in a folder whose name must be escaped in
// an address, as a shop's folder may.
#include "tests/shell/browser_fixture.h"

#include <glib.h>
#include <sys/stat.h>

using namespace marvix;
using namespace marvix::test;

namespace {

using BrowserFileTrust = BrowserScreen;

// A script that reports `typeof app` under `name` to the test's server (the
// page is a file: the address is absolute; the answer is not read).
std::string reportTypeOfApp(const HostProcess& host, const std::string& name) {
    return "<script>fetch('" + host.serverUrl("/report?" + name + "=") +
           "' + typeof app, {mode: 'no-cors'});</script>";
}

std::string fileUrl(const std::string& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string url = uri ? uri : "";
    g_free(uri);
    return url;
}

TEST_F(BrowserFileTrust, AFileStartPageTrustsItsOwnFile) {
    struct Case {
        const char* setting;
        const char* beside; // typeof app in the file beside the start file
    };
    const Case cases[] = {{"", "undefined"}, {"trustFileFolder=1\n", "object"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        HostProcess host;
        const std::string shop = host.dir().file("\xe5\xba\x97 demo/");
        const std::string elsewhere = host.dir().file("downloads/");
        mkdir(shop.c_str(), 0700);
        mkdir(elsewhere.c_str(), 0700);
        const std::string other = fileUrl(elsewhere + "other.html");
        writeFile(shop + "start.html",
                  reportTypeOfApp(host, "start") +
                      "<iframe src='beside.html'></iframe>"
                      "<iframe src='" +
                      other + "?frame'></iframe><iframe srcdoc=\"" +
                      reportTypeOfApp(host, "srcdoc") +
                      "\"></iframe><script>setTimeout(function() { location.href = '" + other +
                      "'; }, 1500);</script>");
        writeFile(shop + "beside.html", reportTypeOfApp(host, "beside"));
        writeFile(elsewhere + "other.html",
                  "<script>fetch('" + host.serverUrl("/report?") +
                      "' + (location.search ? 'otherFrame' : 'otherMain') + '=' + typeof app, "
                      "{mode: 'no-cors'});</script>");
        writeFile(host.appDir() + "service.ini", std::string("[Service]\n") + c.setting);
        host.startUrl(fileUrl(shop + "start.html") + "?from=client");

        const struct {
            const char* frame;
            const char* typeOfApp;
        } frames[] = {
            {"start", "object"},         {"srcdoc", "object"},       {"beside", c.beside},
            {"otherFrame", "undefined"}, {"otherMain", "undefined"},
        };
        for (const auto& f : frames)
            EXPECT_EQ(host.waitReport(f.frame), std::string(f.typeOfApp)) << f.frame << "\n"
                                                                          << host.softwareLog();
        EXPECT_EQ(host.stop(), 0);
    }
}

} // namespace
