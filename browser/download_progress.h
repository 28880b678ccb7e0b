// What the window does while a download runs, report by report: upgrade
// progress to the window, completion (an upgrade package to the upgrade
// code, any other file to the download-done box), and the cancel a refused
// save dialog or the upgrade dialog's cancel button asked for.
//
// Main thread only: the download's signals, the save dialog and the upgrade
// dialog all run there. The cancel flag alone is also read by the worker
// that checks a downloaded upgrade package (it is atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace marvix {

// The process-wide download-cancel flag: when set, the next report of the
// running download cancels it. Set by a cancelled save dialog and by the
// upgrade progress dialog's cancel button; cleared by the download code.
bool downloadCancelRequested();
void setDownloadCancel(bool requested);
// The flag itself, for a worker to watch.
const std::atomic<bool>& downloadCancelFlag();

// What a window remembers about the downloads its page started.
struct DownloadClient {
    // True while an upgrade package (".exe" in the name) this window started
    // is on its way.
    bool upgradeDownload = false;
    // The most bytes the running upgrade download may bring; 0: no limit.
    int64_t upgradeLimit = 0;
    // The full path of the last completed download (UTF-8), for the upgrade
    // code to run.
    std::string lastDownloadPath;
};

// One report of the engine about the running download.
struct DownloadReport {
    enum class State { InProgress, Complete, Failed } state = State::InProgress;
    int64_t receivedBytes = 0;
    int percent = 0;      // the engine's estimate, 0..100
    std::string fullPath; // where it is saved (UTF-8)
};

// What the window does for one report.
struct DownloadAnswer {
    uint32_t command = 0; // a WM_COMMAND identifier to post, 0 for none
    intptr_t lParam = 0;
    bool cancel = false;   // cancel the download now
    bool tooLarge = false; // ... as an upgrade package past its limit
};

// A new download is about to start: the cancel flag is cleared, and the
// client's upgrade flag is set for an upgrade package and cleared otherwise.
// An upgrade package may bring `limit` bytes at most (0: no limit).
void beginDownload(DownloadClient& client, bool upgradePackage, int64_t limit = 0);

// The answer to one report:
//  - in progress, an upgrade download that received more than its limit: the download is cancelled
//  (tooLarge), its upgrade flag
//    cleared, nothing posted;
//  - in progress with bytes received, an upgrade download and no cancel
//    asked for: CMD_UPGRADE_PROGRESS with the percent;
//  - complete: the path is remembered; an upgrade download clears its flag
//    and the cancel flag and gives CMD_UPGRADE_READY, any other
//    CMD_DOWNLOAD_DONE;
//  - failed: the upgrade flag is cleared and CMD_DOWNLOAD_FAILED is given;
// then, when the cancel flag is (still) set, the download is cancelled and
// the flag cleared.
DownloadAnswer onDownloadReport(DownloadClient& client, const DownloadReport& report);

} // namespace marvix
