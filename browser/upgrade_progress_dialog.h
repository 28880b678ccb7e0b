// UpgradeProgressDialog: the progress of an upgrade package's download, with
// the text "升级包正在下载，即将升级软件，请稍等..." and the button "取消升级".
// At most one exists in the process, owned by no window and kept above the
// others. The first progress report makes it; "取消升级" (or closing it) asks
// for the download to be cancelled (the process-wide download-cancel flag)
// and destroys it, so a report that was already on its way makes a new one.
// When the download is complete it says the package is being checked, its
// bar moving, until the check ends (a dialog the download never showed is
// not shown for the check); then it is hidden, not destroyed, and
// the next upgrade download's first report shows it again. Its cancel
// button works all along, until the installation service starts installing.
//
// GTK main thread only. The header needs no GTK; the implementation is in
// upgrade_progress_dialog_gtk.cpp.
#pragma once

typedef struct _GtkWidget GtkWidget;

namespace marvix {

// The dialog's title.
inline constexpr char kUpgradeDialogTitle[] = "软件升级";

class UpgradeProgressDialog {
public:
    // The bar at `percent` (0..100; values outside are clamped), making the
    // dialog when none exists and showing it without taking the focus.
    static void showProgress(int percent);
    // The package is being checked: the dialog, when it shows, says
    // "升级包正在校验，请稍等..." and its bar moves by itself until the next
    // showProgress() or hide(). Without a dialog on screen nothing shows.
    static void showChecking();
    // True while the dialog exists and shows the check (for tests).
    static bool checking();
    // The installation service installs the package: the dialog (made when
    // there is none) says "正在安装新版本，请稍等..." with the bar at
    // `percent`, and can no longer be cancelled: an installation stopped
    // halfway would leave the program broken. Until hide().
    static void showInstalling(int percent);
    // True while the dialog exists and shows the installation (for tests).
    static bool installing();
    // Hides the dialog when it exists.
    static void hide();
    // Destroys the dialog when it exists, without cancelling anything (the
    // host shuts down).
    static void destroy();

    UpgradeProgressDialog(const UpgradeProgressDialog&) = delete;
    UpgradeProgressDialog& operator=(const UpgradeProgressDialog&) = delete;

private:
    UpgradeProgressDialog();
    // The object deletes itself when its window is destroyed.
    ~UpgradeProgressDialog() = default;
    void cancel();
    void setChecking(bool checking);
    void setInstalling(bool installing);
    // The bar at `percent`, the dialog made and shown when needed.
    static void showBar(int percent, bool installing);

    struct Callbacks;
    // The one dialog of the process; empty while none exists.
    static UpgradeProgressDialog* s_current;

    GtkWidget* m_window = nullptr;
    GtkWidget* m_bar = nullptr;
    GtkWidget* m_text = nullptr;
    GtkWidget* m_cancel = nullptr;
    bool m_installing = false;
    unsigned m_pulse = 0; // the timer that moves the bar during the check
};

} // namespace marvix
