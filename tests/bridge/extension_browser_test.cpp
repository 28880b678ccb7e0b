// The extension loaded by a real WebKit web process under X: the page gets
// `app` with its nineteen wrappers, calls reach a mailbox server on this
// process's GTK loop, and an uncaught exception lands in the crash log.
#include "browser/page_callbacks.h"
#include "common/text.h"
#include "mailbox/copy_data.h"
#include "mailbox/messages.h"
#include "tests/bridge/host_loop.h"
#include "tests/support/gtk_display.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

using namespace marvix;
using namespace marvix::test;

namespace {

// Runs each call while the page loads, collects the answers in r and hands them out through the
// title, the one thing the test reads back. The error is thrown in a timer of its own, so it stays
// uncaught without stopping the rest, and the title follows 50 ms later. JSON.stringify writes the
// fields in the order they are assigned and leaves out undefined ones, hence the typeof for the
// drawer. The test matches runs of neighbouring fields, so a new field in between breaks those
// checks.
const char kPage[] = R"(<!doctype html><html><body><script>
var r = {};
r.functions = Object.keys(app).filter(function(k) { return typeof app[k] === 'function'; }).length;
r.soft = app.getSoftInfo();
r.print3 = app.printInvoice('A7', '<t>', 1);
r.print80text = app.printInvoice('B8', 'x', 2, '80');
r.print80 = app.printInvoice('C9', 'y', 1, 80);
r.printFraction = app.printInvoice('D', 'z', 1.5);
r.printEmpty = app.printInvoice('E', '', 1);
r.printWide = app.printInvoice('F\u00e9\ud83d\ude00', '\u8ba2\u5355\ud83d\ude00<!--x-->', 1);
r.toggle = app.setFullScreen();
r.fullScreenOne = app.setFullScreen(1);
r.drawer = typeof app.openCrashBox();
var scale = app.getElectronicWeigherInfo('com3');
r.scale = Object.keys(scale).join() + ':' + typeof scale.state + typeof scale.weight +
    typeof scale.price + typeof scale.total;
var ports = app.getAllComPort();
r.ports = Array.isArray(ports) && ports.every(function(p) { return typeof p === 'string'; });
r.fileUrl = app.rootDefaultBrowser('file:///etc/hosts');
r.listen = app.startListenPNThread();
r.region = app.getViceScreenRegion();
r.screens = app.getScreenCount();
r.nativeHidden = typeof printInvoice;
app.getSoftInfo = function() { return 'mine'; };
r.replaced = app.getSoftInfo();
function printInvoiceFeedBack(order, code) { document.title = JSON.stringify(['fb', order, code]); }
setTimeout(function() { throw new Error('boom-7'); }, 0);
setTimeout(function() { document.title = JSON.stringify(r); }, 50);
</script></body></html>)";

// Turns the default main loop until done() holds or the limit has passed. The mailbox server and
// the web view both work on this loop, so nothing reaches the test while it waits in any other
// way.
bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // A heartbeat so the loop wakes up to check the deadline.
    guint tick = g_timeout_add(
        50, [](gpointer) -> gboolean { return TRUE; }, nullptr);
    // The iteration blocks until an event comes; without the tick a silent page would hold it past
    // the deadline.
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

// Joins the files whose names start with "crash". The folder must end in a slash, because the
// names are appended to it directly; a folder that cannot be opened gives an empty text.
std::string crashLogText(const std::string& folder) {
    std::string all;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name).rfind("crash", 0) == 0)
                all += readFile(folder + entry->d_name);
        closedir(dir);
    }
    // UTF-16LE: keep the ASCII bytes, enough to find an ASCII message.
    std::string ascii;
    // Takes two bytes at a time and keeps the low one when the high one is 0: 62 00 gives "b",
    // while 55 53, a Chinese character, is dropped. A single byte left at the end is ignored.
    for (size_t i = 0; i + 1 < all.size(); i += 2)
        if (all[i + 1] == 0)
            ascii += all[i];
    return ascii;
}

TEST(ExtensionInWebKit, GivesThePageAppAndReachesTheHost) {
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (the suite runs under xvfb-run)";
    ASSERT_TRUE(initGtkOnDisplay()) << "cannot open the display " << getenv("DISPLAY");
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("log").c_str(), 0700), 0);
    std::string path = dir.file("mailbox");
    RecordingProcedure procedure;
    // Answers are given only while runUntil turns the loop. The page's sends wait for them, so a
    // plain sleep here would leave the page hanging.
    auto server = MailboxServer::start(procedure, path);
    ASSERT_TRUE(server);

    WebKitWebContext* context = webkit_web_context_new();
    // The folder and the start data are read when the web process is launched, so both are set
    // before the view loads anything.
    webkit_web_context_set_web_extensions_directory(context, MARVIX_WEBEXT_DIR);
    // The page's origin is the one the extension is told to trust.
    webkit_web_context_set_web_extensions_initialization_user_data(
        context,
        g_variant_new("(sssss)", path.c_str(), dir.path().c_str(), "", "", "http://127.0.0.1:80"));
    GtkWidget* window = gtk_offscreen_window_new();
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    // The base address gives the page its origin. Plain http means port 80, so it matches the
    // origin passed to the extension with the port written out.
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "http://127.0.0.1/");

    std::string title;
    ASSERT_TRUE(runUntil(
        [&] {
            const gchar* t = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
            title = t ? t : "";
            // The results are a JSON object and the later feedback is an array, so the first
            // character tells the two titles apart.
            return !title.empty() && title[0] == '{';
        },
        std::chrono::seconds(60)))
        << "the page never finished; title: " << title;

    auto has = [&](const std::string& part) { return title.find(part) != std::string::npos; };
    EXPECT_TRUE(has("\"functions\":19")) << title;
    EXPECT_TRUE(has("\"soft\":\"soft_sign:pcmarvix_shop;soft_name:")) << title;
    EXPECT_TRUE(has("\"print3\":true,\"print80text\":true,\"print80\":true")) << title;
    EXPECT_TRUE(has("\"printFraction\":false,\"printEmpty\":true,\"printWide\":true")) << title;
    EXPECT_TRUE(has("\"toggle\":0,\"fullScreenOne\":4,\"drawer\":\"undefined\"")) << title;
    // The machine's own scale and ports: only the shape is known.
    EXPECT_TRUE(has("\"scale\":\"state,weight,price,total:numberstringstringstring\"")) << title;
    EXPECT_TRUE(has("\"ports\":true,\"fileUrl\":false,\"listen\":true")) << title;
    // This host answers every question with 0, which the page sees as an all-zero region and as
    // one screen.
    EXPECT_TRUE(has("\"region\":[0,0,0,0],\"screens\":1")) << title;
    EXPECT_TRUE(has("\"nativeHidden\":\"undefined\",\"replaced\":\"mine\"")) << title;

    // Posts arrive after the sends that followed them were answered, so wait.
    ASSERT_TRUE(
        runUntil([&] { return procedure.deliveries().size() >= 9; }, std::chrono::seconds(20)));
    // The nine are four print requests (A7, B8, C9 and the wide one), two screen questions and
    // three posts. The fractional copies, the empty template, setFullScreen(1) and the file
    // address send nothing.
    std::vector<int32_t> widths;
    std::vector<std::u16string> orders;
    std::vector<std::u16string> templates;
    std::vector<uint32_t> screenQuestions;
    std::vector<std::pair<uint32_t, uint64_t>> posts;
    for (const auto& d : procedure.deliveries()) {
        // Any block that is not a print request lands here, so an unexpected one makes the
        // comparison below fail.
        if (d.kind == Delivery::CopyData && d.message != COPYDATA_PRINT_REQUEST.tag) {
            // The screens are the host's to count (the host here answers 0).
            screenQuestions.push_back(d.message);
        } else if (d.kind == Delivery::CopyData) {
            auto request = decodePrintRequest(d.block.data(), d.block.size());
            ASSERT_TRUE(request);
            widths.push_back(request->paperWidth);
            orders.push_back(request->orderNumber);
            templates.push_back(request->templateText);
        } else if (d.kind == Delivery::Post) {
            posts.push_back({d.message, d.wParam});
        }
    }
    // In page order: no width gives 58, the text '80' gives 58, the number 80 gives 80, and the
    // last has no width again.
    EXPECT_EQ(widths, (std::vector<int32_t>{58, 58, 80, 58}));
    // Texts reach the host unit for unit, characters beyond the BMP whole.
    EXPECT_EQ(orders, (std::vector<std::u16string>{u"A7", u"B8", u"C9", u"F\u00e9\U0001F600"}));
    EXPECT_EQ(templates,
              (std::vector<std::u16string>{u"<t>", u"x", u"y", u"订单\U0001F600<!--x-->"}));
    EXPECT_EQ(screenQuestions,
              (std::vector<uint32_t>{COPYDATA_VICE_SCREEN.tag, COPYDATA_SCREEN_COUNT.tag}));
    // The 2 is the toggle from setFullScreen() called without an argument.
    EXPECT_EQ(posts, (std::vector<std::pair<uint32_t, uint64_t>>{{MSG_SET_FULL_SCREEN, 2},
                                                                 {MSG_OPEN_CASH_DRAWER, 0},
                                                                 {MSG_START_PHONE_LISTENER, 0}}));

    EXPECT_TRUE(
        runUntil([&] { return crashLogText(dir.file("log/")).find("boom-7") != std::string::npos; },
                 std::chrono::seconds(20)))
        << "the uncaught exception was not logged";

    // A feedback script with an order number a page must get back unchanged.
    const std::u16string order = u"A\"7\\x\u2028y\u2029z\n</script>订单";
    // The code goes in as the number -1 and reaches the page's function as the text "-1".
    std::string script = toUtf8(printFeedbackScript(order, -1));
    // No callback is given, so the only sign that the script ran is the title set by
    // printInvoiceFeedBack.
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), script.size(),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(runUntil(
        [&] {
            const gchar* t = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
            title = t ? t : "";
            return title.rfind("[\"fb\"", 0) == 0;
        },
        std::chrono::seconds(20)));
    // JSON.stringify writes the line separators as they are.
    EXPECT_EQ(title, "[\"fb\",\"A\\\"7\\\\x\u2028y\u2029z\\n</script>订单\",\"-1\"]");

    // The view goes before its context, and the server stays until both are released.
    gtk_widget_destroy(window);
    g_object_unref(context);
    server.reset();
}

} // namespace
