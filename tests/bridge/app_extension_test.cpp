// The dispatch of the `app` natives against plain values, with a real
// mailbox host on a loop thread to see what is posted and sent.
#include "bridge/app_extension.h"
#include "mailbox/copy_data.h"
#include "mailbox/messages.h"
#include "tests/bridge/host_loop.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

using namespace marvix;
using namespace marvix::test;

namespace {

using V = ScriptValue;
const V kUndefined = V::undefined();
V str(const char16_t* s) {
    return V::fromString(s);
}
V num(int32_t i) {
    return V::fromInt(i);
}

// Plays the machine's own devices. The fixture and the handler share one instance, so a test can
// change printer or openResult between two calls and read back from scalePorts and opened which
// calls got this far.
struct FakeNatives : LocalNatives {
    bool printer = true;
    std::vector<std::u16string> scalePorts; // every port the scale was read with
    int opened = 0;
    bool openResult = false;

    bool anyPrinterPresent() override { return printer; }
    ScaleReading readScale(const std::u16string& port) override {
        scalePorts.push_back(port);
        return {0, u"1.250", u"12.00", u"15.00"};
    }
    // The empty second name lets LocalQueriesGiveTheirValues check that such an entry stays in the
    // page's array as a string and is not dropped.
    std::vector<std::u16string> listComPorts() override { return {u"COM3", u""}; }
    bool hasKeyboard() override { return true; }
    bool setExtendDualview() override { return true; }
    // The comma counts the attempt before the answer is returned, so a failed opening is counted
    // too.
    bool openAddress(const std::u16string&) override { return ++opened, openResult; }
};

// Each test gets its own mailbox path, a host listening there and a handler that finds the host by
// that path. Members are built in this order and destroyed in reverse, so path and host exist
// before the handler, and the folder is the last to go. A test drops the host with host.reset() to
// see the answers given without one; after that only call() may be used, because delivered() reads
// host->procedure.
class Dispatch : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("mailbox");
    std::unique_ptr<HostLoop> host = std::make_unique<HostLoop>(path);
    std::shared_ptr<FakeNatives> natives = std::make_shared<FakeNatives>();
    AppExtensionHandler handler{path, natives};

    V call(const std::string& name, std::vector<V> arguments = {}) {
        // A function that forgets to set its result is noticed: this text is neither undefined, a
        // bool nor an int. For the same reason undefined has to be set by the handler before a
        // test can see it.
        V result = V::fromString(u"not set");
        std::u16string exception;
        // Suits known names only, since it expects an empty exception; a test of unknown names
        // calls Execute itself.
        EXPECT_TRUE(handler.Execute(name, arguments, result, exception));
        EXPECT_EQ(exception, u"") << name;
        return result;
    }
    // What reached the host so far. Posts are not answered, so a send from
    // the same connection first makes sure every earlier post arrived.
    std::vector<Delivery> delivered() {
        // pop_back() takes this flush off the returned copy, but the host's own record keeps it.
        // Flushes of earlier calls therefore still show up in later results.
        handler.channel().window()->send(0, 0, 0);
        auto all = host->procedure.deliveries();
        all.pop_back();
        return all;
    }
};

// A width that is missing or not a number becomes 58, so the text "80" prints at 58 and the number
// 80 at 80. Wrong types for the other arguments, or fewer than three, give false. An empty
// template gives true although no block is sent.
TEST_F(Dispatch, PrintInvoiceChecksItsArgumentsAndSendsTheBlock) {
    struct Case {
        const char* what;
        std::vector<V> arguments;
        bool result;
        int32_t sentWidth; // 0: nothing sent
    } cases[] = {
        {"three arguments", {str(u"A7"), str(u"<t>"), num(2), kUndefined}, true, 58},
        {"width as text", {str(u"A7"), str(u"<t>"), num(1), str(u"80")}, true, 58},
        {"width as number", {str(u"A7"), str(u"<t>"), num(1), num(80)}, true, 80},
        {"empty template", {str(u"A7"), str(u""), num(1), kUndefined}, true, 0},
        {"copies 1.5", {str(u"A7"), str(u"<t>"), V::other(), kUndefined}, false, 0},
        {"copies as text", {str(u"A7"), str(u"<t>"), str(u"1"), kUndefined}, false, 0},
        {"order number a number", {num(7), str(u"<t>"), num(1), kUndefined}, false, 0},
        {"template missing", {str(u"A7"), kUndefined, num(1), kUndefined}, false, 0},
        {"two arguments", {str(u"A7"), str(u"<t>")}, false, 0},
        {"three, no fourth", {str(u"A7"), str(u"<t>"), num(3)}, true, 58},
    };
    for (const auto& c : cases) {
        // Read straight from the record, so the flushes of earlier cases are counted in it. The
        // first case starts at 0, its block and the new flush make 2, and delivered() returns 1,
        // which is before + 1. The second case starts at 2 and gets 3.
        size_t before = host->procedure.deliveries().size();
        V result = call("printInvoice", c.arguments);
        EXPECT_TRUE(result.isBool()) << c.what;
        EXPECT_EQ(result.boolean, c.result) << c.what;
        auto got = delivered();
        if (c.sentWidth == 0) {
            EXPECT_EQ(got.size(), before) << c.what << ": nothing is sent";
            continue;
        }
        // Has to stop the test: with nothing new in the list, back() would be the previous case's
        // delivery or would not exist.
        ASSERT_EQ(got.size(), before + 1) << c.what;
        const Delivery& d = got.back();
        EXPECT_EQ(d.kind, Delivery::CopyData);
        // Literal numbers make the test fail when a constant in the headers changes. A print
        // request carries the same number as message and as wParam.
        EXPECT_EQ(d.message, 6326u);
        EXPECT_EQ(d.wParam, 6326u);
        auto request = decodePrintRequest(d.block.data(), d.block.size());
        ASSERT_TRUE(request) << c.what;
        EXPECT_EQ(request->paperWidth, c.sentWidth) << c.what;
        // The third argument can be read here because each case that sends a block has at least
        // three.
        EXPECT_EQ(request->copies, c.arguments[2].integer);
        EXPECT_EQ(request->orderNumber, u"A7");
        EXPECT_EQ(request->templateText, u"<t>");
        // The template "<t>" is 3 units of 2 bytes, so 6 + 270 = 276 bytes. Neither the copies nor
        // the width changes the size.
        EXPECT_EQ(d.block.size(), 2u * 3 + 270);
    }
}

// The result tells that the arguments were accepted, not that a host took the block.
TEST_F(Dispatch, PrintInvoiceIsTrueWithoutAHost) {
    host.reset();
    V result = call("printInvoice", {str(u"A7"), str(u"<t>"), num(1), kUndefined});
    EXPECT_TRUE(result.isBool() && result.boolean);
}

// The results are 0 for posted, 4 for wrong arguments and 1 for no host window. True posts 1,
// false posts 0 and undefined posts 2. An empty argument list is refused while a single undefined
// is accepted, which is what the page's wrapper passes for a call without arguments.
TEST_F(Dispatch, SetFullScreenTakesOneBoolOrUndefined) {
    struct Case {
        const char* what;
        std::vector<V> arguments;
        int32_t result;
        int posted; // -1: nothing posted
    } cases[] = {
        {"no argument (undefined)", {kUndefined}, 0, 2},
        {"true", {V::fromBool(true)}, 0, 1},
        {"false", {V::fromBool(false)}, 0, 0},
        {"the number 1", {num(1)}, 4, -1},
        {"a text", {str(u"true")}, 4, -1},
        {"no arguments at all", {}, 4, -1},
        {"two arguments", {V::fromBool(true), kUndefined}, 4, -1},
    };
    for (const auto& c : cases) {
        // Unlike a size read from deliveries(), this one leaves out the flush it has just made. In
        // the first case before is 0, the record then holds flush, post and flush, and got has the
        // first two. The loop below starts at that old flush, which is why it filters by kind.
        size_t before = delivered().size();
        V result = call("setFullScreen", c.arguments);
        ASSERT_TRUE(result.isInt()) << c.what;
        EXPECT_EQ(result.integer, c.result) << c.what;
        auto got = delivered();
        // Each delivered() adds one flush send; drop those from the count.
        std::vector<Delivery> posts;
        for (size_t i = before; i < got.size(); ++i)
            if (got[i].kind == Delivery::Post)
                posts.push_back(got[i]);
        if (c.posted < 0) {
            EXPECT_TRUE(posts.empty()) << c.what;
        } else {
            ASSERT_EQ(posts.size(), 1u) << c.what;
            EXPECT_EQ(posts[0].message, MSG_SET_FULL_SCREEN);
            EXPECT_EQ(posts[0].wParam, static_cast<uint64_t>(c.posted));
        }
    }
    host.reset();
    // Valid arguments, so the 1 can only come from the missing host.
    EXPECT_EQ(call("setFullScreen", {kUndefined}).integer, 1) << "no host window";
}

// These four give the page no sign of success: the result is undefined with a host and without
// one. startListenPNThread is the exception and returns whether its message could be posted.
TEST_F(Dispatch, PostingFunctionsWithoutResultReturnUndefined) {
    struct Case {
        const char* name;
        uint32_t message;
    } cases[] = {
        {"openCrashBox", MSG_OPEN_CASH_DRAWER},
        {"closeListenPNThread", MSG_STOP_PHONE_LISTENER},
        {"startLandlineCapture", MSG_START_LANDLINE_CAPTURE},
        {"closeLandlineCapture", MSG_STOP_LANDLINE_CAPTURE},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(call(c.name).isUndefined()) << c.name;
        // The flush is already taken off, so back() is the post that the call just made.
        auto got = delivered();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().kind, Delivery::Post) << c.name;
        EXPECT_EQ(got.back().message, c.message) << c.name;
        EXPECT_EQ(got.back().wParam, 0u);
        EXPECT_EQ(got.back().lParam, 0);
    }
    V listen = call("startListenPNThread");
    EXPECT_TRUE(listen.isBool() && listen.boolean);
    EXPECT_EQ(delivered().back().message, MSG_START_PHONE_LISTENER);

    host.reset();
    for (const auto& c : cases)
        EXPECT_TRUE(call(c.name).isUndefined()) << c.name << " without a host";
    listen = call("startListenPNThread");
    EXPECT_TRUE(listen.isBool() && !listen.boolean) << "no host window";
}

// A port name counts when it starts with COM in either case and something follows. Anything else,
// including a second argument, does not fail the call: the scale is still read once, with an empty
// port name.
TEST_F(Dispatch, TheScaleReadsTheNamedPortOnlyForACOMName) {
    struct Case {
        const char* what;
        std::vector<V> arguments;
        std::u16string port;
    } cases[] = {
        {"lower case com3", {str(u"com3")}, u"com3"},
        {"COM10", {str(u"COM10")}, u"COM10"},
        {"the three letters alone", {str(u"COM")}, u""},
        {"a number", {num(3)}, u""},
        {"undefined", {kUndefined}, u""},
        {"another name", {str(u"/dev/ttyUSB0")}, u""},
        {"two arguments", {str(u"COM3"), str(u"COM4")}, u""},
    };
    for (const auto& c : cases) {
        // Cleared for each case so that the size check below proves exactly one reading per call.
        natives->scalePorts.clear();
        V result = call("getElectronicWeigherInfo", c.arguments);
        ASSERT_EQ(natives->scalePorts.size(), 1u) << c.what;
        EXPECT_EQ(natives->scalePorts[0], c.port) << c.what;
        ASSERT_EQ(result.kind, V::Kind::Object) << c.what;
        ASSERT_EQ(result.members.size(), 4u);
        EXPECT_TRUE(result.member("state")->isInt());
        EXPECT_EQ(result.member("state")->integer, 0);
        EXPECT_EQ(result.member("weight")->text, u"1.250");
        EXPECT_EQ(result.member("price")->text, u"12.00");
        EXPECT_EQ(result.member("total")->text, u"15.00");
    }
}

TEST_F(Dispatch, LocalQueriesGiveTheirValues) {
    V ports = call("getAllComPort");
    ASSERT_EQ(ports.kind, V::Kind::Array);
    ASSERT_EQ(ports.items.size(), 2u);
    EXPECT_EQ(ports.items[0].text, u"COM3");
    EXPECT_TRUE(ports.items[1].isString());

    natives->printer = false;
    EXPECT_TRUE(call("hasUSBPrinterConnected").isBool());
    EXPECT_FALSE(call("hasUSBPrinterConnected").boolean);
    EXPECT_TRUE(call("hasKeyboard").boolean);
    EXPECT_TRUE(call("setExtendDualview").boolean);

    EXPECT_EQ(call("getSoftInfo").text,
              u"soft_sign:pcmarvix_shop;soft_name:Marvix发单商户端;"
              u"soft_url:https://shop.marvix.example/shop;soft_version:2.6.0");
}

// The screens are the host's to count: the web process has no display. A
// host that publishes nothing is asked.
TEST_F(Dispatch, ScreenQuestionsAreAnsweredByTheHost) {
    // The reply captures this by reference, so setting it in the loop changes the host's next
    // answer.
    int64_t count = 0;
    // The negative left and top check that the sign survives being packed into the single reply
    // value.
    const ScreenRegion region{-1280, -24, 1280, 1024};
    host->procedure.reply = [&](const Delivery& d) -> intptr_t {
        // A screen question is a copy-data message with an empty block; whatever else arrives, the
        // flush sends among them, is answered with 0.
        if (d.kind != Delivery::CopyData || !d.block.empty())
            return 0;
        if (d.message == COPYDATA_SCREEN_COUNT.tag && d.wParam == COPYDATA_SCREEN_COUNT.dwData)
            return count;
        if (d.message == COPYDATA_VICE_SCREEN.tag && d.wParam == COPYDATA_VICE_SCREEN.dwData)
            return packScreenRegion(region);
        return 0;
    };
    for (int64_t displays : {0, 1, 2, 3}) {
        count = displays;
        // A host that counts 0 displays is reported as 1, and the page sees several screens only
        // from 2 on.
        EXPECT_EQ(call("getScreenCount").integer, displays < 2 ? 1 : displays);
        EXPECT_EQ(call("isMultiScreen").boolean, displays > 1);
    }
    V r = call("getViceScreenRegion");
    ASSERT_EQ(r.kind, V::Kind::Array);
    ASSERT_EQ(r.items.size(), 4u);
    EXPECT_EQ((std::vector<int32_t>{r.items[0].integer, r.items[1].integer, r.items[2].integer,
                                    r.items[3].integer}),
              (std::vector<int32_t>{-1280, -24, 1280, 1024}));

    host.reset();
    // Without a host the count falls back to 1 and the region is still an array of four items, all
    // zero, so a page can index it unchecked.
    EXPECT_EQ(call("getScreenCount").integer, 1) << "no host: one screen, never none";
    EXPECT_FALSE(call("isMultiScreen").boolean);
    V none = call("getViceScreenRegion");
    ASSERT_EQ(none.items.size(), 4u);
    for (const V& v : none.items)
        EXPECT_EQ(v.integer, 0);
}

// With a host that publishes its monitors, the page's screen questions are
// answered from what it published, without a message to the host, and each
// answer follows the host's latest change.
TEST_F(Dispatch, ScreenQuestionsReadWhatTheHostPublishes) {
    // The file's place is derived from the mailbox path, so writer and handler meet only when both
    // start from the same one. It is created after the handler, which must therefore notice it
    // later.
    ScreenSummaryWriter published(screenSummaryPathFor(path), {1, {}});
    ASSERT_TRUE(published.ok());
    struct Case {
        ScreenSummary summary;
        int32_t count;
        bool multi;
        std::vector<int32_t> region;
    } cases[] = {
        {{1, {}}, 1, false, {0, 0, 0, 0}},
        {{0, {}}, 1, false, {0, 0, 0, 0}}, // never fewer than one
        {{2, {-1280, -24, 1280, 1024}}, 2, true, {-1280, -24, 1280, 1024}},
        {{3, {1920, 0, 1024, 768}}, 3, true, {1920, 0, 1024, 768}},
    };
    for (const Case& c : cases) {
        // The handler stays the same through all cases, so a summary remembered from an earlier
        // call would fail the next case.
        published.publish(c.summary);
        EXPECT_EQ(call("getScreenCount").integer, c.count);
        EXPECT_EQ(call("isMultiScreen").boolean, c.multi);
        const V r = call("getViceScreenRegion");
        ASSERT_EQ(r.items.size(), 4u);
        EXPECT_EQ((std::vector<int32_t>{r.items[0].integer, r.items[1].integer, r.items[2].integer,
                                        r.items[3].integer}),
                  c.region);
    }
    // Looks at the whole record, as no call in this test may send a block. The flushes pass
    // because they are of another kind.
    for (const Delivery& d : delivered())
        EXPECT_NE(d.kind, Delivery::CopyData) << "a screen question went to the host";
}

// The result is the host's answer: true only when it took the text. An empty text is sent like any
// other, a busy clipboard gives false after sending, and an argument that is missing or no text
// gives false without sending.
TEST_F(Dispatch, BothCopiesPutTheTextOnTheHostsClipboard) {
    bool clipboardTakes = true;
    host->procedure.reply = [&](const Delivery& d) -> intptr_t {
        // The bool becomes 1 or 0 as the reply, and 1 means that the clipboard took the text.
        return d.kind == Delivery::CopyData && d.message == COPYDATA_CLIPBOARD_TEXT.tag &&
               d.wParam == COPYDATA_CLIPBOARD_TEXT.dwData && clipboardTakes;
    };
    struct Case {
        const char* name;
        std::vector<V> arguments;
        bool takes;
        bool result;
        bool sent;
    } cases[] = {
        {"copyUnicodeText", {str(u"中文")}, true, true, true},
        {"copyText", {str(u"好 a\"b")}, true, true, true},
        {"copyUnicodeText", {str(u"")}, true, true, true},
        {"copyText", {str(u"busy")}, false, false, true},
        {"copyText", {num(5)}, true, false, false},
        {"copyUnicodeText", {kUndefined}, true, false, false},
        {"copyUnicodeText", {}, true, false, false},
    };
    for (const Case& c : cases) {
        clipboardTakes = c.takes;
        const size_t before = delivered().size();
        EXPECT_EQ(call(c.name, c.arguments).boolean, c.result) << c.name;
        const auto got = delivered();
        std::vector<Delivery> blocks;
        for (size_t i = before; i < got.size(); ++i)
            if (got[i].kind == Delivery::CopyData)
                blocks.push_back(got[i]);
        // Guards blocks[0] below, and shows that a refused text is not sent a second time.
        ASSERT_EQ(blocks.size(), c.sent ? 1u : 0u) << c.name;
        if (c.sent) {
            EXPECT_EQ(decodeClipboardText(blocks[0].block.data(), blocks[0].block.size()),
                      c.arguments[0].text)
                << c.name;
        }
    }
    host.reset();
    EXPECT_FALSE(call("copyUnicodeText", {str(u"x")}).boolean) << "no host: nothing copied";
}

// Only http and https addresses, in either case, reach the host. Its reply 0 means opened; with
// another reply, 30 here, the address is tried once through openAddress and that result is
// returned. The refused cases set openResult to true, so a stray local attempt would show.
TEST_F(Dispatch, RootDefaultBrowserAsksTheHostThenTriesOnceMore) {
    struct Case {
        const char* what;
        std::vector<V> arguments;
        intptr_t hostReply;
        bool openResult;
        bool result;
        bool sent;
        int openedHere;
    } cases[] = {
        {"empty", {str(u"")}, 0, true, false, false, 0},
        {"a file path", {str(u"file:///etc/hosts")}, 0, true, false, false, 0},
        {"no scheme", {str(u"www.example.cn")}, 0, true, false, false, 0},
        {"a number", {num(1)}, 0, true, false, false, 0},
        {"host opened it", {str(u"HTTPS://example.cn/a b")}, 0, false, true, true, 0},
        {"host failed, here it works", {str(u"http://example.cn")}, 30, true, true, true, 1},
        {"both failed", {str(u"http://example.cn")}, 30, false, false, true, 1},
    };
    for (const auto& c : cases) {
        host->procedure.reply = [&](const Delivery& d) -> intptr_t {
            return d.kind == Delivery::CopyData ? c.hostReply : 0;
        };
        natives->openResult = c.openResult;
        natives->opened = 0;
        size_t before = delivered().size();
        V result = call("rootDefaultBrowser", c.arguments);
        EXPECT_EQ(result.boolean, c.result) << c.what;
        EXPECT_EQ(natives->opened, c.openedHere) << c.what;
        auto got = delivered();
        std::vector<Delivery> blocks;
        for (size_t i = before; i < got.size(); ++i)
            if (got[i].kind == Delivery::CopyData)
                blocks.push_back(got[i]);
        ASSERT_EQ(blocks.size(), c.sent ? 1u : 0u) << c.what;
        if (c.sent) {
            // The two numbers differ for this message, so swapping them would be noticed.
            EXPECT_EQ(blocks[0].message, 3256u);
            EXPECT_EQ(blocks[0].wParam, 3243u);
            EXPECT_EQ(decodeOpenUrl(blocks[0].block.data(), blocks[0].block.size()),
                      c.arguments[0].text);
        }
    }
    host.reset();
    natives->opened = 0;
    // openResult is still false from the last case, so this true cannot come from a local attempt.
    EXPECT_TRUE(call("rootDefaultBrowser", {str(u"http://example.cn")}).boolean)
        << "no host window: the reply 0 counts as opened";
    EXPECT_EQ(natives->opened, 0);
}

TEST_F(Dispatch, UnknownNamesAreAScriptErrorAndNamesAreExact) {
    for (const char* name : {"GetSoftInfo", "getsoftinfo", "", "reportUncaughtException"}) {
        // Starts as true so that undefined must have been set by the handler. Execute itself still
        // returns true, as the script error travels in the exception text.
        V result = V::fromBool(true);
        std::u16string exception;
        EXPECT_TRUE(handler.Execute(name, {}, result, exception));
        EXPECT_EQ(exception, u"Invalid method arguments") << name;
        EXPECT_TRUE(result.isUndefined()) << name;
    }
}

// The handler is built before any host exists, and the first call after the host appears has to
// find it without a new handler.
TEST(DispatchHostLookup, TheHandlerLooksAgainWhileItKnowsNoHost) {
    TempDir dir;
    std::string path = dir.file("mailbox");
    AppExtensionHandler handler(path, std::make_shared<FakeNatives>());
    EXPECT_FALSE(handler.channel().known());
    HostLoop host(path);
    ASSERT_TRUE(host.server);
    V result;
    std::u16string exception;
    handler.Execute("openCrashBox", {}, result, exception);
    EXPECT_TRUE(handler.channel().known());
    // A post is not answered, so Execute may return before the message has arrived; reading
    // deliveries() without waiting could find it empty.
    ASSERT_TRUE(host.procedure.waitFor(1));
    EXPECT_EQ(host.procedure.deliveries()[0].message, MSG_OPEN_CASH_DRAWER);
}

TEST(WrapperScript, HasNineteenWrappersOfTheThreeShapes) {
    ASSERT_EQ(appFunctions().size(), 19u);
    std::string script = appExtensionScript();
    EXPECT_EQ(script.find("var app;if (!app) app = {};(function("), 0u);
    // The script ends with a function expression that is not called, so whoever evaluates it gets
    // the function and has to call it.
    EXPECT_EQ(script.substr(script.size() - 2), "})");
    EXPECT_NE(script.find("  app.getSoftInfo = function() { return getSoftInfo();  };"),
              std::string::npos);
    EXPECT_NE(script.find("  app.copyText = function(arg1) { return copyText(arg1);  };"),
              std::string::npos);
    // Spacing is compared exactly, including the missing space before arg4 in the parameter list.
    EXPECT_NE(script.find("  app.printInvoice = function(arg1, arg2, arg3,arg4) { return "
                          "printInvoice(arg1, arg2, arg3, arg4);  };"),
              std::string::npos);
    EXPECT_EQ(script.find('\n'), std::string::npos);
    size_t wrappers = 0;
    // The two leading spaces keep the opening "app = {}" and the calls inside the wrappers out of
    // the count.
    for (size_t at = script.find("  app."); at != std::string::npos;
         at = script.find("  app.", at + 1))
        ++wrappers;
    EXPECT_EQ(wrappers, 19u);
}

} // namespace
