/*
 * Turns each report of a running download into one answer, what to post and whether to cancel, and
 * updates the window's DownloadClient on the way. beginDownload() must come before the reports, as
 * it sets the flag and limit they are judged by. The cancel flag is one per process, not per
 * window.
 */
#include "browser/download_progress.h"

#include "mailbox/messages.h"

namespace marvix {

namespace {
std::atomic<bool> g_downloadCancel{false};
} // namespace

bool downloadCancelRequested() {
    return g_downloadCancel;
}

void setDownloadCancel(bool requested) {
    g_downloadCancel = requested;
}

const std::atomic<bool>& downloadCancelFlag() {
    return g_downloadCancel;
}

void beginDownload(DownloadClient& client, bool upgradePackage, int64_t limit) {
    setDownloadCancel(false);
    client.upgradeDownload = upgradePackage;
    client.upgradeLimit = upgradePackage ? limit : 0;
}

DownloadAnswer onDownloadReport(DownloadClient& client, const DownloadReport& report) {
    DownloadAnswer answer;
    switch (report.state) {
    case DownloadReport::State::InProgress:
        // The limit itself is still allowed: with 1000, a report of 1000 bytes passes and 1001
        // cancels.
        if (client.upgradeDownload && client.upgradeLimit > 0 &&
            report.receivedBytes > client.upgradeLimit) {
            client.upgradeDownload = false;
            answer.cancel = answer.tooLarge = true;
            g_downloadCancel = false;
            return answer;
        }
        // A pending cancel suppresses progress, so one answer never carries both.
        if (report.receivedBytes > 0 && client.upgradeDownload && !g_downloadCancel) {
            answer.command = CMD_UPGRADE_PROGRESS;
            answer.lParam = report.percent;
        }
        break;
    case DownloadReport::State::Complete:
        client.lastDownloadPath = report.fullPath;
        if (client.upgradeDownload) {
            client.upgradeDownload = false;
            // Cleared before the check at the end, which would otherwise mark a finished upgrade
            // as cancelled.
            g_downloadCancel = false;
            answer.command = CMD_UPGRADE_READY;
        } else {
            answer.command = CMD_DOWNLOAD_DONE;
        }
        break;
    case DownloadReport::State::Failed:
        client.upgradeDownload = false;
        answer.command = CMD_DOWNLOAD_FAILED;
        break;
    }
    if (g_downloadCancel) {
        answer.cancel = true;
        g_downloadCancel = false;
    }
    return answer;
}

} // namespace marvix
