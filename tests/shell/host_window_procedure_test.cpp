// The host window's procedure with a fake view and fake subsystems: what
// each message does, and what it must leave alone.
#include "browser/download_progress.h"
#include "browser/host_window_procedure.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/text.h"
#include "mailbox/messages.h"
#include "mailbox/popup_name_block.h"
#include "tests/support/software_log.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <vector>

using namespace marvix;
using marvix::test::TempDir;
using marvix::test::writeFile;

namespace {

// Stands in for the window's view. Actions append one short text to `calls`, so a test compares
// the whole sequence and an unexpected or misplaced call fails it. The two questions,
// showsOtherSite and lastDownloadPath, are answered from plain fields and leave no trace in the
// list.
struct FakeView : ShellView {
    std::vector<std::string> calls;
    // What the page's process answers for each script, at once.
    ScriptOutcome outcome = ScriptOutcome::Ran;
    bool runScript(const std::string& script, ScriptDone done,
                   const std::string& heldNote) override {
        // The prefix shows what became of the script: "script " when it ran, "held " for any other
        // outcome. The script text itself is recorded in both cases.
        calls.push_back(std::string(outcome == ScriptOutcome::Ran ? "script " : "held ") + script);
        // The callback runs before runScript returns, so a test sees its effects as soon as
        // handlePost is back. With a callback the note is not written here; the caller then learns
        // the outcome and can log for itself.
        if (done)
            done(outcome);
        else if (outcome == ScriptOutcome::HeldBack && !heldNote.empty())
            writeSoftwareLogUtf8(heldNote); // as the page's process does
        // True even for a script that was held back: the outcome travels through `done`, not
        // through the return value.
        return true;
    }
    bool otherSite = false;
    bool showsOtherSite() const override { return otherSite; }
    void loadStartPage() override { calls.push_back("home"); }
    void navigate(Navigation step) override {
        // Steps are recorded by their enum value, so reordering Navigation changes the expected
        // texts: back is "navigate 0", reload "navigate 2", stop "navigate 3".
        calls.push_back("navigate " + std::to_string(static_cast<int>(step)));
    }
    void closeLoadingDialog() override { calls.push_back("loading closed"); }
    void showDownloadDone() override { calls.push_back("download done"); }
    std::vector<std::u16string> messages;
    void showMessage(std::u16string_view text) override {
        calls.push_back("message");
        // The text is kept beside `calls`, where only "message" appears, so the order of calls can
        // be checked without repeating a long text.
        messages.emplace_back(text);
    }
    void applyFullScreenRequest(int code) override {
        calls.push_back("fullscreen " + std::to_string(code));
    }
    void present(const std::string& token) override {
        // Without a token there is no trailing blank: "present", but "present _TIME1234" with one.
        calls.push_back(token.empty() ? "present" : "present " + token);
    }
    void closeAll() override { calls.push_back("close all"); }
    void showAbout() override { calls.push_back("about"); }
    void showFindDialog() override { calls.push_back("find"); }
    void notePopupName(uint64_t page, PopupNameEvent event, std::u16string name,
                       PopupOpener opener) override {
        // Page, event number and name, for example "popup 42 0 no_100_50_400_300"; only an
        // untrusted opener adds a word, so a trusted one shows by its absence.
        calls.push_back("popup " + std::to_string(page) + " " +
                        std::to_string(static_cast<int>(event)) + " " + toUtf8(name) +
                        (opener == PopupOpener::Untrusted ? " untrusted" : ""));
    }
    std::string downloadPath;
    // An empty path stands for a finished download whose file the window does not know.
    std::string lastDownloadPath() const override { return downloadPath; }
    void showUpgradeProgress(int percent) override {
        calls.push_back("upgrade progress " + std::to_string(percent));
    }
    void hideUpgradeProgress() override { calls.push_back("upgrade hidden"); }
    void showUpgradeCheck() override { calls.push_back("upgrade check"); }
    void showUpgradeInstall(int percent) override {
        calls.push_back("upgrade install " + std::to_string(percent));
    }
    void requestClose() override { calls.push_back("close"); }
};

// Stands in for the subsystems behind the procedure. Actions go to `calls`, print requests to
// `prints`, and the answers come from fields that the test fills beforehand.
struct FakeServices : HostServices {
    std::vector<std::string> calls;
    std::vector<PrintRequest> prints;
    std::vector<std::u16string> orders;
    std::map<intptr_t, std::string> ringNumbers; // selector 3 landline, 0 mobile
    // The code to refuse print requests with; nullopt queues them.
    std::optional<int32_t> refusePrints;
    std::optional<int32_t> queuePrint(const PrintRequest& r) override {
        // Recorded before the answer is given, so a refused request is in `prints` as well.
        prints.push_back(r);
        return refusePrints;
    }
    void queueOpenDrawer() override { calls.push_back("drawer"); }
    // Hands out the numbers first in, first out, and an empty string once none is left, which the
    // procedure must cope with.
    std::u16string takeOrderNumber() override {
        if (orders.empty())
            return {};
        std::u16string o = orders.front();
        orders.erase(orders.begin());
        return o;
    }
    void startPhoneListener() override { calls.push_back("phone on"); }
    void stopPhoneListener() override { calls.push_back("phone off"); }
    void startLandlineCapture() override { calls.push_back("landline on"); }
    void stopLandlineCapture() override { calls.push_back("landline off"); }
    void landlineDeviceStep(uintptr_t w) override {
        calls.push_back("landline step " + std::to_string(w));
    }
    std::string callerNumber(uintptr_t slot, intptr_t selector) override {
        // Noting the slot before the lookup lets a test prove that a bad slot was never read, not
        // merely that no script followed.
        calls.push_back("read slot " + std::to_string(slot));
        // Any selector but 3 reads entry 0. A number the test did not set comes back empty, since
        // operator[] creates the missing entry.
        return ringNumbers[selector == 3 ? 3 : 0];
    }
    intptr_t openInOutsideBrowser(const std::u16string&) override {
        calls.push_back("open url");
        // A fixed value other than 0, so a test can see that it comes back as the result of
        // handleCopyData.
        return 30;
    }
    // The check's outcome waits for the test to deliver it.
    std::function<void(const UpgradeRun&)> upgradeDone;
    std::function<void(int)> upgradeInstalling;
    void runUpgradePackage(const std::string& path, std::function<void(const UpgradeRun&)> done,
                           std::function<void(int)> installing) override {
        // Only stores the callbacks and returns. The test calls `upgradeDone` itself, and can so
        // look at the window, or cancel, while the check is still pending.
        calls.push_back("upgrade " + path);
        upgradeDone = std::move(done);
        upgradeInstalling = std::move(installing);
    }
};

// GoogleTest builds a new fixture for each TEST_F, so calls, orders and held numbers do not leak
// between tests. Process-wide settings, such as the executable folder and the download cancel
// flag, do outlive it and are reset by the tests that set them.
struct Procedure : ::testing::Test {
    FakeView view;
    FakeServices services;
    // Declared after `services`, which it is built on: members are constructed in this order and
    // destroyed in reverse, so the services outlive the procedure.
    HostWindowProcedure procedure{services};
    void SetUp() override { procedure.attachView(&view); }
};

TEST_F(Procedure, PageRequestsReachTheirSubsystem) {
    // One posted message with the exact calls expected from each fake; an empty list means that
    // side must not be touched.
    struct Case {
        uint32_t message;
        uintptr_t wParam;
        std::vector<std::string> services, view;
    };
    // Besides the plain mappings, the rows pin what is ignored: a full-screen code of 5, a
    // landline device step of 1, and the message number 32600 cause no call at all.
    const Case cases[] = {
        {MSG_START_PHONE_LISTENER, 0, {"phone on"}, {}},
        {MSG_STOP_PHONE_LISTENER, 0, {"phone off"}, {}},
        {MSG_START_LANDLINE_CAPTURE, 0, {"landline on"}, {}},
        {MSG_STOP_LANDLINE_CAPTURE, 0, {"landline off"}, {}},
        {MSG_OPEN_CASH_DRAWER, 0, {"drawer"}, {}},
        {MSG_SET_FULL_SCREEN, 0, {}, {"fullscreen 0"}},
        {MSG_SET_FULL_SCREEN, 1, {}, {"fullscreen 1"}},
        {MSG_SET_FULL_SCREEN, 2, {}, {"fullscreen 2"}},
        {MSG_SET_FULL_SCREEN, 5, {}, {}}, // outside its table: nothing
        {MSG_LANDLINE_DEVICE, 1, {}, {}},
        {32600, 0, {}, {}},
        {WM_COMMAND, CMD_PAGE_LOADED, {}, {"loading closed"}},
        {WM_COMMAND, CMD_DOWNLOAD_DONE, {}, {"download done"}},
        {WM_COMMAND, CMD_DOWNLOAD_FAILED, {}, {"message"}},
        {WM_COMMAND, CMD_GO_HOME, {}, {"home"}},
        {WM_COMMAND, 0x10000 | CMD_GO_HOME, {}, {"home"}}, // only the low word counts
        {WM_COMMAND, kCommandReload, {}, {"navigate 2"}},
        {WM_COMMAND, kCommandExit, {}, {"close all"}},
        {WM_COMMAND, kCommandAbout, {}, {"about"}},
        {WM_COMMAND, kCommandFind, {}, {"find"}},
        {WM_COMMAND, kCommandBack, {}, {"navigate 0"}},
        {WM_COMMAND, kCommandStop, {}, {"navigate 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.message) + " " + std::to_string(c.wParam));
        // One fixture serves all rows, so both lists are emptied first; otherwise a row would be
        // compared with the calls of those before it.
        services.calls.clear();
        view.calls.clear();
        procedure.handlePost(c.message, c.wParam, 0);
        EXPECT_EQ(services.calls, c.services);
        EXPECT_EQ(view.calls, c.view);
    }
}

// The result is 0 whether or not the step is known, so only the recorded calls show the
// difference: steps 3 and 2 are passed on, 4 is dropped.
TEST_F(Procedure, LandlineDeviceIsAnsweredWhenSent) {
    EXPECT_EQ(procedure.handleSend(MSG_LANDLINE_DEVICE, 3, 0), 0);
    EXPECT_EQ(procedure.handleSend(MSG_LANDLINE_DEVICE, 2, 0), 0);
    EXPECT_EQ(procedure.handleSend(MSG_LANDLINE_DEVICE, 4, 0), 0);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"landline step 3", "landline step 2"}));
}

// A print result carries only its code, in lParam; the order number comes from takeOrderNumber.
// The pairing rests on order alone: the first result gets A7, the second B8, and the third finds
// the queue empty and reports "".
TEST_F(Procedure, PrintResultsMeetTheirOrderNumbersInOrder) {
    services.orders = {u"A7", u"B8"};
    procedure.handlePost(MSG_PRINT_RESULT, 0, 0);
    procedure.handlePost(MSG_PRINT_RESULT, 0, -1);
    procedure.handlePost(MSG_PRINT_RESULT, 0, 2); // no order number left: still called
    EXPECT_EQ(view.calls, (std::vector<std::string>{
                              "script printInvoiceFeedBack(\"A7\",\"0\");",
                              "script printInvoiceFeedBack(\"B8\",\"-1\");",
                              "script printInvoiceFeedBack(\"\",\"2\");",
                          }));
}

// A request the queue refuses is answered at once with its own order
// number; the results of the jobs already queued still meet theirs.
TEST_F(Procedure, RefusedPrintIsAnsweredAtOnceWithoutShiftingOtherResults) {
    PrintRequest request;
    request.orderNumber = u"Q3";
    request.templateText = u"x";
    const std::vector<uint8_t> block = encodePrintRequest(request);
    // These two belong to jobs already printing. If the refusal took its number from this queue,
    // it would be reported as Q1, and each later result would meet the wrong order.
    services.orders = {u"Q1", u"Q2"}; // taken by the print thread earlier
    services.refusePrints = 2;
    // A refusal also returns 0. Its code, 2, reaches the page only through the script, as the
    // second argument.
    EXPECT_EQ(procedure.handleCopyData(6326, 6326, block.data(), block.size()), 0);
    services.refusePrints.reset();
    procedure.handlePost(MSG_PRINT_RESULT, 0, 0);
    procedure.handlePost(MSG_PRINT_RESULT, 0, 1);
    EXPECT_EQ(view.calls, (std::vector<std::string>{
                              "script printInvoiceFeedBack(\"Q3\",\"2\");",
                              "script printInvoiceFeedBack(\"Q1\",\"0\");",
                              "script printInvoiceFeedBack(\"Q2\",\"1\");",
                          }));
    // A queued request is answered only by its result.
    view.calls.clear();
    // The return value is the same as for the refused request above; the empty call list is what
    // tells that this one was queued.
    EXPECT_EQ(procedure.handleCopyData(6326, 6326, block.data(), block.size()), 0);
    EXPECT_TRUE(view.calls.empty());
}

// Both numbers are put between quotes in a script, so characters that would end or break the
// literal must be escaped, or the rest of the number would run as code.
TEST_F(Procedure, OrderNumbersAndCallerNumbersStayInsideTheirString) {
    struct Case {
        std::u16string order;
        std::string script;
    };
    const Case cases[] = {
        {u"a\"b\\c", "printInvoiceFeedBack(\"a\\\"b\\\\c\",\"0\");"},
        {u"x\ny\t\x01", "printInvoiceFeedBack(\"x\\ny\\t\\u0001\",\"0\");"},
        {u"p\u2028q\u2029", "printInvoiceFeedBack(\"p\\u2028q\\u2029\",\"0\");"},
        {u"单号/7", "printInvoiceFeedBack(\"单号/7\",\"0\");"},
    };
    for (const Case& c : cases) {
        services.orders = {c.order};
        view.calls.clear();
        // Called directly with result code 0; the order number is still taken from
        // `services.orders`, so each row has to fill that again.
        procedure.RunPrintFeedback(0);
        // An assertion that ends the test, because the next line reads element 0, which does not
        // exist when no script was run.
        ASSERT_EQ(view.calls.size(), 1u);
        EXPECT_EQ(view.calls[0], "script " + c.script);
    }
    services.ringNumbers[0] = "138\"0\\";
    view.calls.clear();
    procedure.handlePost(MSG_INCOMING_CALL, 1, 0);
    EXPECT_EQ(view.calls, (std::vector<std::string>{"script phoneCall(\"138\\\"0\\\\\");"}));
}

// wParam is the slot and lParam the selector. Slots 0 to 7 are valid, tried here at both ends; 8
// lies just past them, and -1 becomes the largest unsigned value. Neither may reach callerNumber,
// as the list of slots read confirms.
TEST_F(Procedure, IncomingCallsReadTheSelectedRingAndOnlyValidSlots) {
    services.ringNumbers[3] = "02161234567";
    services.ringNumbers[0] = "13800138000";
    procedure.handlePost(MSG_INCOMING_CALL, 7, 3);
    procedure.handlePost(MSG_INCOMING_CALL, 0, 0);
    procedure.handlePost(MSG_INCOMING_CALL, 8, 3);
    procedure.handlePost(MSG_INCOMING_CALL, static_cast<uintptr_t>(-1), 0);
    EXPECT_EQ(view.calls, (std::vector<std::string>{"script phoneCall(\"02161234567\");",
                                                    "script phoneCall(\"13800138000\");"}));
    EXPECT_EQ(services.calls, (std::vector<std::string>{"read slot 7", "read slot 0"}));
}

// While another site's page is in the main frame, its process holds the
// host's scripts back; the procedure keeps the latest three caller numbers
// for a minute and hands them to the next page that is the service's.
TEST_F(Procedure, CallerNumbersWaitForTheServicesPageAndPrintResultsDoNot) {
    TempDir dir;
    // Sends the software log into this test's own folder, where the notes are read back at the
    // end. The log folder is made by hand next.
    setExecutableFolder(dir.path());
    ASSERT_EQ(::mkdir(dir.file("log").c_str(), 0700), 0);
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The procedure reads the time through this lambda, which refers to `now`, so adding to `now`
    // lets a minute pass without waiting.
    procedure.setClock([&] { return now; });
    view.outcome = ScriptOutcome::HeldBack;
    services.orders = {u"A1"};
    procedure.handlePost(MSG_PRINT_RESULT, 0, 0);
    // Four calls arrive at 0, 1, 2 and 3 seconds, their numbers ending in the slot. Three are
    // kept, so the fourth pushes out the oldest, 13800000000.
    for (uintptr_t slot = 0; slot < 4; ++slot) {
        services.ringNumbers[3] = "1380000000" + std::to_string(slot);
        procedure.handlePost(MSG_INCOMING_CALL, slot, 3);
        now += std::chrono::seconds(1);
    }
    // Another site's page loads: the calls are offered and held again.
    view.calls.clear();
    procedure.handlePost(WM_COMMAND, CMD_PAGE_LOADED, 0);
    // Being offered and held back again must neither lose the calls nor change their order. The
    // print result of A1 is missing here, since it was not kept.
    EXPECT_EQ(view.calls,
              (std::vector<std::string>{"loading closed", "held phoneCall(\"13800000001\");",
                                        "held phoneCall(\"13800000002\");",
                                        "held phoneCall(\"13800000003\");"}));
    // The service's page is back within the minute: the three latest, in
    // order, once; the print result was not kept.
    view.outcome = ScriptOutcome::Ran;
    view.calls.clear();
    // The clock now stands at 54 seconds. The oldest call kept came at 1 second and is 53 seconds
    // old, still inside the minute.
    now += std::chrono::seconds(50);
    procedure.handlePost(WM_COMMAND, CMD_PAGE_LOADED, 0);
    EXPECT_EQ(view.calls,
              (std::vector<std::string>{"loading closed", "script phoneCall(\"13800000001\");",
                                        "script phoneCall(\"13800000002\");",
                                        "script phoneCall(\"13800000003\");"}));
    view.calls.clear();
    // A number that has run is forgotten; a second load must not announce the same calls again.
    procedure.handlePost(WM_COMMAND, CMD_PAGE_LOADED, 0);
    EXPECT_EQ(view.calls, (std::vector<std::string>{"loading closed"}));

    // Past a minute a held call is dropped.
    view.outcome = ScriptOutcome::HeldBack;
    services.ringNumbers[3] = "13800000001";
    procedure.handlePost(MSG_INCOMING_CALL, 1, 3);
    // One second past the limit. The page would now run scripts, so age alone can be the reason
    // that nothing is called.
    now += std::chrono::seconds(61);
    view.outcome = ScriptOutcome::Ran;
    view.calls.clear();
    procedure.handlePost(WM_COMMAND, CMD_PAGE_LOADED, 0);
    EXPECT_EQ(view.calls, (std::vector<std::string>{"loading closed"}));

    const std::string log = test::softwareLog(dir.file("log") + "/");
    EXPECT_NE(log.find("print result held back"), std::string::npos) << log;
    // Five notes: one for each of the four calls at first and one for the late call. Offering the
    // three kept calls again on page load adds no further note of this wording.
    size_t held = 0;
    for (size_t at = log.find("phone call held back"); at != std::string::npos;
         at = log.find("phone call held back", at + 1))
        ++held;
    EXPECT_EQ(held, 5u) << log;
    // A call that is given up is logged with its script, so the number can still be found in the
    // log. The two reasons, pushed out by newer calls and too old, have wordings of their own.
    EXPECT_NE(
        log.find("held phone call dropped, three newer ones wait: phoneCall(\"13800000000\")"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("held phone call dropped after 60 s: phoneCall(\"13800000001\")"),
              std::string::npos)
        << log;
    // The folder is set for the whole process; without this, later tests would go on using a
    // temporary folder that is gone.
    setExecutableFolder("");
}

// The procedure asks the view whether another site is shown before it loads the start page, and
// drops the command without any call if so.
TEST_F(Procedure, GoHomeLeavesAnotherSiteAlone) {
    view.otherSite = true;
    procedure.handlePost(WM_COMMAND, CMD_GO_HOME, 0);
    EXPECT_TRUE(view.calls.empty());
    view.otherSite = false;
    procedure.handlePost(WM_COMMAND, CMD_GO_HOME, 0);
    EXPECT_EQ(view.calls, (std::vector<std::string>{"home"}));
}

// The first result has no window to go to, but must still use up A1. If it did not, the second
// result would be reported for A1 instead of A2.
TEST_F(Procedure, WithoutAViewTheOrderNumberIsStillConsumed) {
    procedure.attachView(nullptr);
    services.orders = {u"A1", u"A2"};
    procedure.handlePost(MSG_PRINT_RESULT, 0, 0);
    procedure.attachView(&view);
    procedure.handlePost(MSG_PRINT_RESULT, 0, 0);
    EXPECT_EQ(view.calls, (std::vector<std::string>{"script printInvoiceFeedBack(\"A2\",\"0\");"}));
}

// A block is known by its tag together with its dwData: 6326 with 6326 is a print request, 3256
// with 3243 an address to open. One matching number is not enough.
TEST_F(Procedure, CopyDataBlocksAreRecognisedByBothNumbers) {
    PrintRequest request;
    request.paperWidth = 80;
    request.copies = 2;
    request.orderNumber = u"A7";
    request.templateText = u"<T>hi</T>";
    const std::vector<uint8_t> block = encodePrintRequest(request);

    // Ignored blocks return 0 as well, so the number of queued requests is what shows whether a
    // block was accepted.
    EXPECT_EQ(procedure.handleCopyData(6326, 6326, block.data(), block.size()), 0);
    ASSERT_EQ(services.prints.size(), 1u);
    EXPECT_EQ(services.prints[0].paperWidth, 80);
    EXPECT_EQ(services.prints[0].copies, 2);
    EXPECT_EQ(services.prints[0].orderNumber, u"A7");
    EXPECT_EQ(services.prints[0].templateText, u"<T>hi</T>");

    // Mixed-up pairs are not handled and queue nothing.
    EXPECT_EQ(procedure.handleCopyData(3256, 6326, block.data(), block.size()), 0);
    EXPECT_EQ(procedure.handleCopyData(6326, 3243, block.data(), block.size()), 0);
    // A block cut short of its template's zero unit is ignored.
    EXPECT_EQ(procedure.handleCopyData(6326, 6326, block.data(), block.size() - 134), 0);
    EXPECT_EQ(services.prints.size(), 1u);

    const std::vector<uint8_t> url = encodeOpenUrl(u"https://example.com/");
    // The result of openInOutsideBrowser is handed back to the sender, here the 30 from the fake.
    EXPECT_EQ(procedure.handleCopyData(3256, 3243, url.data(), url.size()), 30);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"open url"}));
}

TEST_F(Procedure, PopupNamesReachTheViewForTheirPage) {
    const auto named = encodePopupName({42, u"no_100_50_400_300"});
    const auto target = encodePopupName({42, u"yes_1_2_3_4"});
    // The same block is sent under both kinds: the event comes from the kind, giving 0 for a name
    // and 1 for done, and not from the block.
    for (const CopyDataKind kind : {COPYDATA_POPUP_NAME, COPYDATA_POPUP_DONE})
        EXPECT_EQ(procedure.handleCopyData(kind.tag, kind.dwData, named.data(), named.size()), 0);
    procedure.handleCopyData(COPYDATA_POPUP_TARGET.tag, COPYDATA_POPUP_TARGET.dwData, target.data(),
                             target.size());
    // Cut short: nothing reaches the view.
    procedure.handleCopyData(COPYDATA_POPUP_NAME.tag, COPYDATA_POPUP_NAME.dwData, named.data(),
                             named.size() - 2);
    // Another tag with the popup's dwData is not a popup name.
    procedure.handleCopyData(COPYDATA_OPEN_URL.tag, COPYDATA_POPUP_NAME.dwData, named.data(),
                             named.size());
    // A frame that is not the service's announces with kinds of its own.
    for (const CopyDataKind kind : {COPYDATA_POPUP_NAME_UNTRUSTED, COPYDATA_POPUP_TARGET_UNTRUSTED})
        procedure.handleCopyData(kind.tag, kind.dwData, named.data(), named.size());
    // Seven blocks are sent and five arrive. The untrusted kinds give the same event numbers, 0
    // and 2, as their trusted counterparts and differ only in the opener.
    EXPECT_EQ(view.calls, (std::vector<std::string>{
                              "popup 42 0 no_100_50_400_300", "popup 42 1 no_100_50_400_300",
                              "popup 42 2 yes_1_2_3_4", "popup 42 0 no_100_50_400_300 untrusted",
                              "popup 42 2 no_100_50_400_300 untrusted"}));
    // The block that carried the tag of an address to open must not have been taken for one
    // either.
    EXPECT_TRUE(services.calls.empty());
}

// A page can have a window.open name and a link target waiting at once. take() hands out the
// window.open name first and removes what it returns, so a repeated call gives the next one or
// nothing.
TEST(PopupNameSlots, ARunningWindowOpenComesBeforeALinkTarget) {
    PopupNames names;
    EXPECT_FALSE(names.take(1));
    // A link clicked, then window.open in the same script: WebKit asks for
    // the window.open popup during the call, for the link's later.
    names.note(1, PopupNameEvent::Target, u"yes_1_2_3_4");
    names.note(1, PopupNameEvent::Open, u"no_5_6_7_8");
    EXPECT_EQ(names.take(1)->name, u"no_5_6_7_8");
    // The end of the call clears only the window.open name; the link's target noted before it has
    // to survive.
    names.note(1, PopupNameEvent::OpenReturned, u"");
    EXPECT_EQ(names.take(1)->name, u"yes_1_2_3_4");
    EXPECT_FALSE(names.take(1));
    // A window.open that opened nothing leaves no name behind; pages are
    // kept apart.
    names.note(1, PopupNameEvent::Open, u"orders");
    names.note(2, PopupNameEvent::Open, u"");
    // Here the name was never taken, so OpenReturned itself has to remove it; otherwise the next
    // popup of page 1 would be given "orders".
    names.note(1, PopupNameEvent::OpenReturned, u"");
    EXPECT_FALSE(names.take(1));
    // An empty name is still an announcement: take() returns a value holding "", unlike page 1,
    // where it returns nothing.
    EXPECT_EQ(names.take(2)->name, u"");
    // Who announced travels with the name.
    names.note(3, PopupNameEvent::Target, u"no_1_2_3_4", PopupOpener::Untrusted);
    const std::optional<AnnouncedPopup> taken = names.take(3);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->opener, PopupOpener::Untrusted);
}

// A link whose target names a window that already exists opens nothing:
// its announcement must not place a later popup (another site's frame may
// open one in a way the extension never sees).
TEST(PopupNameSlots, AnAnnouncementIsForItsOwnPopupAndOnlyForAMoment) {
    using namespace std::chrono_literals;
    // Both note() and take() are given their time here, so ages are exact to the millisecond and
    // nothing sleeps.
    const PopupNames::Clock::time_point t0{};
    // An announcement is good up to and including kPopupAnnouncementLife and void 1 ms later, for
    // links and window.open alike. A target named by WebKit must equal the announced name; an
    // empty one does not rule the announcement out.
    const struct {
        const char* what;
        PopupNameEvent event;
        std::chrono::milliseconds age;
        std::u16string webkitTarget; // what WebKit says the popup's target is
        bool taken;
    } cases[] = {
        {"a link's, at once", PopupNameEvent::Target, 5ms, u"", true},
        {"a link's, same target", PopupNameEvent::Target, 5ms, u"no_1_2_3_4", true},
        {"a link's, at the end of its life", PopupNameEvent::Target, kPopupAnnouncementLife, u"",
         true},
        {"a link's, too old", PopupNameEvent::Target, kPopupAnnouncementLife + 1ms, u"", false},
        {"a link's, another target", PopupNameEvent::Target, 5ms, u"orders", false},
        // WebKit names no target for window.open; the call is running.
        {"window.open's", PopupNameEvent::Open, 5ms, u"", true},
        {"window.open's whose end never came", PopupNameEvent::Open, kPopupAnnouncementLife + 1ms,
         u"", false},
    };
    for (const auto& c : cases) {
        // A new object for each row, so an announcement from one case cannot answer the next.
        PopupNames names;
        names.note(7, c.event, u"no_1_2_3_4", PopupOpener::Trusted, t0);
        EXPECT_EQ(names.take(7, c.webkitTarget, t0 + c.age).has_value(), c.taken) << c.what;
        // Taken or not, it is used up.
        EXPECT_FALSE(names.take(7, c.webkitTarget, t0 + c.age)) << c.what;
    }
}

// Stands in for the desktop: `layout` is what it reports as monitors, and `clipboardTakes` is its
// answer to a copy. Texts are recorded even when it refuses them.
struct FakeDesktop : Desktop {
    std::vector<Monitor> layout;
    bool clipboardTakes = true;
    std::vector<std::string> copied;
    std::vector<Monitor> monitors() override { return layout; }
    bool setClipboardText(const std::string& text) override {
        copied.push_back(text);
        return clipboardTakes;
    }
};

// Sends a block under both numbers of its kind. The screen questions carry no data and use the
// default, an empty block of size 0.
intptr_t ask(HostWindowProcedure& procedure, CopyDataKind kind,
             const std::vector<uint8_t>& block = {}) {
    return procedure.handleCopyData(kind.tag, kind.dwData, block.data(), block.size());
}

TEST_F(Procedure, ScreenQuestionsAreAnsweredFromTheDesktopsMonitors) {
    FakeDesktop desktop;
    // Without a desktop the count is 0, which tells this case from a single monitor, where the
    // count is 1. The second-screen question gives 0 in both.
    EXPECT_EQ(ask(procedure, COPYDATA_SCREEN_COUNT), 0) << "no desktop attached";
    EXPECT_EQ(ask(procedure, COPYDATA_VICE_SCREEN), 0);
    procedure.attachDesktop(&desktop);

    Monitor primary;
    primary.width = 1920;
    primary.height = 1080;
    primary.primary = true;
    desktop.layout = {primary};
    EXPECT_EQ(ask(procedure, COPYDATA_SCREEN_COUNT), 1);
    EXPECT_EQ(ask(procedure, COPYDATA_VICE_SCREEN), 0);

    // A customer screen left of the primary (X puts the origin at its corner).
    Monitor customer;
    customer.width = 1280;
    customer.height = 1024;
    // Moves the primary monitor to the right of the customer screen, which stays at the origin.
    desktop.layout[0].x = 1280;
    desktop.layout.push_back(customer);
    EXPECT_EQ(ask(procedure, COPYDATA_SCREEN_COUNT), 2);
    // The region comes packed into the one integer result. Its position is relative to the
    // primary's corner: 0 - 1280 gives x = -1280, while the size is unchanged.
    const ScreenRegion r = unpackScreenRegion(ask(procedure, COPYDATA_VICE_SCREEN));
    EXPECT_EQ((std::vector<int32_t>{r.x, r.y, r.width, r.height}),
              (std::vector<int32_t>{-1280, 0, 1280, 1024}));
}

// The answer is 1 only when the desktop took the text; a missing desktop, a refusal and an
// unreadable block all give 0.
TEST_F(Procedure, ClipboardTextGoesToTheDesktopAsUtf8) {
    FakeDesktop desktop;
    const auto block = encodeClipboardText(u"中文");
    EXPECT_EQ(ask(procedure, COPYDATA_CLIPBOARD_TEXT, block), 0) << "no desktop attached";
    procedure.attachDesktop(&desktop);
    EXPECT_EQ(ask(procedure, COPYDATA_CLIPBOARD_TEXT, block), 1);
    // Empty text is a valid copy and reaches the desktop, unlike a block that cannot be read.
    EXPECT_EQ(ask(procedure, COPYDATA_CLIPBOARD_TEXT, encodeClipboardText(u"")), 1);
    desktop.clipboardTakes = false;
    EXPECT_EQ(ask(procedure, COPYDATA_CLIPBOARD_TEXT, block), 0);
    // A block without its zero unit is not read, and nothing is copied.
    EXPECT_EQ(ask(procedure, COPYDATA_CLIPBOARD_TEXT, {'a', 0}), 0);
    // The third entry is the text the desktop refused. Neither the block sent before a desktop was
    // attached nor the unterminated one appears.
    EXPECT_EQ(desktop.copied, (std::vector<std::string>{"中文", "", "中文"}));
    // The blocks are recognised by both numbers.
    EXPECT_EQ(
        procedure.handleCopyData(COPYDATA_CLIPBOARD_TEXT.tag, 3243, block.data(), block.size()), 0);
    EXPECT_EQ(desktop.copied.size(), 3u);
}

// The percentage arrives in lParam. Values above 100 are shown as 100, so 250 gives "upgrade
// progress 100"; 0 and negative values do not touch the dialog at all.
TEST_F(Procedure, UpgradeProgressIsClampedAndNothingBelowOne) {
    struct Case {
        intptr_t percent;
        std::vector<std::string> view;
    };
    const Case cases[] = {
        {40, {"upgrade progress 40"}},
        {1, {"upgrade progress 1"}},
        {100, {"upgrade progress 100"}},
        {250, {"upgrade progress 100"}},
        {0, {}},
        {-5, {}},
    };
    for (const Case& c : cases) {
        view.calls.clear();
        procedure.handlePost(WM_COMMAND, CMD_UPGRADE_PROGRESS, c.percent);
        EXPECT_EQ(view.calls, c.view) << c.percent;
    }
    EXPECT_TRUE(services.calls.empty());
}

// The path comes from the view's lastDownloadPath and goes to runUpgradePackage. The window closes
// only when the outcome says the installer started, and the check dialog is hidden before that.
TEST_F(Procedure, StartedInstallerClosesTheWindow) {
    view.downloadPath = "/home/shop/Downloads/app-setup.exe";
    procedure.handlePost(WM_COMMAND, CMD_UPGRADE_READY, 0);
    EXPECT_EQ(services.calls,
              (std::vector<std::string>{"upgrade /home/shop/Downloads/app-setup.exe"}));
    // The window goes on while the package is checked.
    EXPECT_EQ(view.calls, (std::vector<std::string>{"upgrade check"}));
    // Calling an empty std::function throws, so the test ends here if the procedure passed no
    // callback.
    ASSERT_TRUE(services.upgradeDone);
    services.upgradeDone({true, false, ""});
    EXPECT_EQ(view.calls, (std::vector<std::string>{"upgrade check", "upgrade hidden", "close"}));
}

TEST_F(Procedure, RefusedPackageShowsHowToUpgradeByHand) {
    TempDir dir;
    // The failure text quotes the web site from this file, which is found through the executable
    // folder set next.
    writeFile(dir.file("service.ini"), "[Service]\nwebSite=https://www.shop.example\n");
    setExecutableFolder(dir.path());
    // The fixed advice is followed by the reason from the upgrade's outcome, so the last line
    // changes with what the check reported.
    const std::u16string expected =
        u"\t\t\t此次软件升级失败\n\n"
        u"（提示：若在升级过程中出现操作系统的提示框，为了避免升级失败，请点击 运行 按钮）\n\n"
        u"对于升级失败的处理办法：\n"
        u"1.在下次登录软件时，再升级\n"
        u"2.在 电脑上的下载文件夹中 找到 Marvix发单商户端 "
        u",然后双击它进行升级安装（安装前请关闭运行的此软件）\n"
        u"3.上官网下载最新版本（官网网址：https://www.shop.example），"
        u"下载完后进行手动升级安装（安装前请关闭运行的此软件）\n"
        u"\n原因：refused: package already run\n";

    // A refused package, and a completed download the window has no path for.
    for (const std::string& path : {std::string("/tmp/app-setup.exe"), std::string()}) {
        view.calls.clear();
        view.messages.clear();
        services.calls.clear();
        view.downloadPath = path;
        // A cancel request from before must not silence the failure message, and must be gone once
        // the run has ended.
        setDownloadCancel(true);
        procedure.handlePost(WM_COMMAND, CMD_UPGRADE_READY, 0);
        // An empty path is passed on like any other; the refusal comes back through the same
        // callback, so both cases show the same message.
        EXPECT_EQ(services.calls, (std::vector<std::string>{"upgrade " + path}));
        ASSERT_TRUE(services.upgradeDone);
        services.upgradeDone({false, false, "refused: package already run"});
        EXPECT_EQ(view.calls,
                  (std::vector<std::string>{"upgrade check", "upgrade hidden", "message"}))
            << "the window stays open";
        ASSERT_EQ(view.messages.size(), 1u);
        EXPECT_EQ(toUtf8(view.messages[0]), toUtf8(expected));
        EXPECT_FALSE(downloadCancelRequested());
    }
    // Cancelled during the check: the dialog goes, no box.
    view.calls.clear();
    view.messages.clear();
    procedure.handlePost(WM_COMMAND, CMD_UPGRADE_READY, 0);
    // Set after the check began, as when the user cancels while it runs. The outcome reports the
    // cancel in its second field, and its reason text is then not shown.
    setDownloadCancel(true);
    services.upgradeDone({false, true, "refused: cancelled"});
    EXPECT_EQ(view.calls, (std::vector<std::string>{"upgrade check", "upgrade hidden"}));
    EXPECT_TRUE(view.messages.empty());
    // The flag is process-wide and has to be cleared on this path too, or it would still be set
    // for the next download.
    EXPECT_FALSE(downloadCancelRequested());

    // The next upgrade download shows the hidden dialog again.
    view.calls.clear();
    procedure.handlePost(WM_COMMAND, CMD_UPGRADE_PROGRESS, 3);
    EXPECT_EQ(view.calls, (std::vector<std::string>{"upgrade progress 3"}));
    setExecutableFolder("");
}

// The token reaches the view unchanged, and a start without one still presents the window.
TEST_F(Procedure, SecondStartPresentsTheWindow) {
    procedure.handleActivate("");
    procedure.handleActivate("_TIME1234");
    EXPECT_EQ(view.calls, (std::vector<std::string>{"present", "present _TIME1234"}));
}

TEST_F(Procedure, MessageLogRecordsWhatWasHandled) {
    TempDir dir;
    ASSERT_TRUE(procedure.setMessageLog(dir.file("messages.log")));
    procedure.handlePost(MSG_SET_FULL_SCREEN, 2, 0);
    PrintRequest request;
    request.orderNumber = u"A7";
    request.templateText = u"x";
    const std::vector<uint8_t> block = encodePrintRequest(request);
    procedure.handleCopyData(6326, 6326, block.data(), block.size());
    // An empty path ends the logging before the file is read.
    ASSERT_TRUE(procedure.setMessageLog(""));
    // A post line holds message, wParam and lParam. The width of 58 and the single copy are the
    // request's defaults, as the test sets neither, and the template u"x" is logged as 1, not by
    // its text.
    EXPECT_EQ(marvix::test::readFile(dir.file("messages.log")),
              "post 32609 2 0\ncopydata print width=58 copies=1 order=A7 template=1\n");

    // Other windows' procedures share the file, each line marked.
    HostWindowProcedure other(services);
    // Opening the file again must add to it, since the two earlier lines are expected to remain.
    // This procedure has no view attached, yet its message is logged all the same, after the given
    // prefix.
    ASSERT_TRUE(other.setMessageLog(dir.file("messages.log"), "tab "));
    other.handlePost(WM_COMMAND, kCommandBack, 0);
    ASSERT_TRUE(other.setMessageLog(""));
    EXPECT_EQ(marvix::test::readFile(dir.file("messages.log")),
              "post 32609 2 0\ncopydata print width=58 copies=1 order=A7 template=1\n"
              "tab post 273 200 0\n");
}

} // namespace
