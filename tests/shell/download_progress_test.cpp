// A download's reports, one by one: what the window posts, what it
// remembers, and when the cancel asked for takes effect.
#include "browser/download_progress.h"
#include "browser/find_state.h"
#include "mailbox/messages.h"

#include <gtest/gtest.h>

using namespace marvix;

namespace {

using State = DownloadReport::State;

// Each test gets a new client, but the cancel flag is set and read through free functions and
// outlives it. TearDown clears it so that a cancel left set by one test cannot stop a download in
// the next.
struct DownloadSteps : ::testing::Test {
    DownloadClient client;
    void TearDown() override { setDownloadCancel(false); }
};

TEST_F(DownloadSteps, UpgradePackageReportsProgressThenReady) {
    setDownloadCancel(true); // left over from an earlier download
    beginDownload(client, true);
    EXPECT_FALSE(downloadCancelRequested());
    struct Case {
        DownloadReport report;
        uint32_t command;
        intptr_t lParam;
    };
    // The rows are successive reports to one client, so their order matters: Complete ends the
    // upgrade and has to come last. Command 0 means there is nothing to post. While bytes arrive,
    // lParam carries the percentage, so 100 bytes at 10 % gives 10; the ready message carries 0,
    // not 100.
    const Case cases[] = {
        {{State::InProgress, 0, 0, ""}, 0, 0}, // nothing received yet
        {{State::InProgress, 100, 10, ""}, CMD_UPGRADE_PROGRESS, 10},
        {{State::InProgress, 1000, 100, ""}, CMD_UPGRADE_PROGRESS, 100},
        {{State::Complete, 1000, 100, "/d/app-setup.exe"}, CMD_UPGRADE_READY, 0},
    };
    for (const Case& c : cases) {
        const DownloadAnswer answer = onDownloadReport(client, c.report);
        EXPECT_EQ(answer.command, c.command) << c.report.receivedBytes;
        EXPECT_EQ(answer.lParam, c.lParam);
        EXPECT_FALSE(answer.cancel);
    }
    EXPECT_FALSE(client.upgradeDownload);
    EXPECT_EQ(client.lastDownloadPath, "/d/app-setup.exe");
}

TEST_F(DownloadSteps, OtherFilesOnlyAnnounceCompletion) {
    client.upgradeDownload = true; // from an earlier package
    // Starting an ordinary download has to overwrite the flag set above. Otherwise the report at
    // 50 % would be answered with upgrade progress instead of 0.
    beginDownload(client, false);
    EXPECT_EQ(onDownloadReport(client, {State::InProgress, 500, 50, ""}).command, 0u);
    EXPECT_EQ(onDownloadReport(client, {State::Complete, 900, 100, "/d/r.xlsx"}).command,
              CMD_DOWNLOAD_DONE);
    EXPECT_EQ(client.lastDownloadPath, "/d/r.xlsx");
}

TEST_F(DownloadSteps, CancelTakesEffectAtTheNextReportAndIsClearedThen) {
    beginDownload(client, true);
    setDownloadCancel(true); // the upgrade dialog's cancel button
    // The request is only picked up when a report comes in. That report answers with the cancel in
    // place of its 5 % progress and clears the flag, so one request cancels once.
    DownloadAnswer answer = onDownloadReport(client, {State::InProgress, 100, 5, ""});
    EXPECT_EQ(answer.command, 0u) << "no progress once a cancel is asked for";
    EXPECT_TRUE(answer.cancel);
    EXPECT_FALSE(downloadCancelRequested());
    answer = onDownloadReport(client, {State::InProgress, 200, 6, ""});
    EXPECT_FALSE(answer.cancel);
}

// [Upgrade] maxPackageBytes: an upgrade download stops at the first report
// past it, with nothing more posted; other downloads have no such limit.
TEST_F(DownloadSteps, UpgradePackagePastItsLimitIsStopped) {
    beginDownload(client, true, 1000);
    // The limit is compared strictly: 1000 bytes of 1000 still count as progress, 1001 stop the
    // download.
    DownloadAnswer answer = onDownloadReport(client, {State::InProgress, 1000, 50, ""});
    EXPECT_EQ(answer.command, CMD_UPGRADE_PROGRESS) << "the limit itself is allowed";
    EXPECT_FALSE(answer.cancel);
    answer = onDownloadReport(client, {State::InProgress, 1001, 51, ""});
    EXPECT_EQ(answer.command, 0u);
    EXPECT_TRUE(answer.cancel);
    EXPECT_TRUE(answer.tooLarge);
    EXPECT_FALSE(client.upgradeDownload) << "no longer an upgrade";
    // A late report after the stop finds no upgrade under way, so 2000 bytes bring neither a
    // second cancel nor progress.
    answer = onDownloadReport(client, {State::InProgress, 2000, 60, ""});
    EXPECT_FALSE(answer.cancel);
    EXPECT_EQ(answer.command, 0u);

    beginDownload(client, false, 1000);
    // The 1000 passed in is dropped for an ordinary file and 0 stands for no limit, which is why
    // 5000 bytes go through below.
    EXPECT_EQ(client.upgradeLimit, 0) << "ordinary files have no limit";
    EXPECT_FALSE(onDownloadReport(client, {State::InProgress, 5000, 50, ""}).cancel);
}

TEST_F(DownloadSteps, FailureIsReportedAndEndsTheUpgrade) {
    beginDownload(client, true);
    const DownloadAnswer answer = onDownloadReport(client, {State::Failed, 10, 1, ""});
    EXPECT_EQ(answer.command, CMD_DOWNLOAD_FAILED);
    EXPECT_FALSE(client.upgradeDownload);
    EXPECT_TRUE(client.lastDownloadPath.empty());
}

TEST(FindDialogState, SearchGoesOnUntilTextOrCaseChanges) {
    FindState state;
    struct Case {
        std::u16string text;
        bool matchCase, forward, stopFirst, continuing;
    };
    // Each row is judged against the text and case of the row before it, so the rows cannot be
    // reordered. A changed search needs the running one stopped first; the first row has none to
    // stop.
    const Case cases[] = {
        {u"订单", false, true, false, false}, // the first search starts afresh
        {u"订单", false, false, false, true}, // direction alone: goes on
        {u"订单", true, true, true, false},   // match case changed
        {u"订单号", true, true, true, false}, // text changed
        {u"订单号", true, true, false, true},
    };
    for (const Case& c : cases) {
        const FindStep step = state.next(c.text, c.matchCase, c.forward);
        EXPECT_EQ(step.stopFirst, c.stopFirst);
        EXPECT_EQ(step.continuing, c.continuing);
        EXPECT_EQ(step.forward, c.forward);
        EXPECT_EQ(step.matchCase, c.matchCase);
    }
    // True tells that a search was open and is now ended; the second call finds none.
    EXPECT_TRUE(state.close());
    EXPECT_FALSE(state.close());
    // Same text and case as the last row, which continued: only the close in between makes this a
    // first search again.
    const FindStep afresh = state.next(u"订单号", true, true);
    EXPECT_FALSE(afresh.stopFirst);
    EXPECT_FALSE(afresh.continuing);
}

} // namespace
