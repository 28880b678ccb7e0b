/*
 * Drives one GTK window through the download, check and installation of an upgrade. The static
 * calls reach the object through s_current; showBar() makes it on demand, settles the mode through
 * setChecking() and setInstalling(), then sets the bar and shows the window. The cancel button,
 * the close button and destroy() end in gtk_widget_destroy(), whose "destroy" signal frees the
 * object, so nothing may touch it afterwards. hide() keeps the object and returns it to the
 * download state.
 */
#include "browser/upgrade_progress_dialog.h"

#include "browser/download_progress.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace marvix {

namespace {
// 293 x 95 dialog units at the usual font.
constexpr int kWidth = 440, kHeight = 143;
constexpr char kDownloadingText[] = "升级包正在下载，即将升级软件，请稍等...";
constexpr char kCheckingText[] = "升级包正在校验，请稍等...";
constexpr char kInstallingText[] = "正在安装新版本，请稍等...";
constexpr unsigned kPulseMs = 100;
} // namespace

UpgradeProgressDialog* UpgradeProgressDialog::s_current = nullptr;

// The C signal handlers: one noexcept boundary each.
struct UpgradeProgressDialog::Callbacks {
    static void onCancelClicked(GtkButton*, gpointer data) noexcept {
        auto* self = static_cast<UpgradeProgressDialog*>(data);
        // setInstalling() also greys the button, but this test refuses the click whatever the
        // widget's state. cancel() deletes self, so nothing may use it after the call.
        if (!self->m_installing)
            self->cancel();
    }
    // The window's own close button means the same as "取消升级".
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
        auto* self = static_cast<UpgradeProgressDialog*>(data);
        if (!self->m_installing)
            self->cancel();
        // TRUE stops GTK's default handling, which would destroy the window: during an
        // installation it must stay, and otherwise cancel() has already destroyed it.
        return TRUE;
    }
    static gboolean onPulse(gpointer data) noexcept {
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(static_cast<UpgradeProgressDialog*>(data)->m_bar));
        return G_SOURCE_CONTINUE;
    }
    static void onDestroyed(GtkWidget*, gpointer data) noexcept {
        auto* self = static_cast<UpgradeProgressDialog*>(data);
        if (self->m_pulse) // the bar goes with the window: only the timer is left
            g_source_remove(self->m_pulse);
        // cancel() and destroy() clear s_current beforehand; this covers a window destroyed by
        // another route, and the comparison spares the pointer to a different dialog.
        if (s_current == self)
            s_current = nullptr;
        delete self;
    }
};

UpgradeProgressDialog::UpgradeProgressDialog() {
    // No owner: it stays when the page's window is minimised, and above the
    // other windows.
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(m_window);
    // A title of its own: popups carry the product title alone.
    gtk_window_set_title(window, kUpgradeDialogTitle);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_default_size(window, kWidth, kHeight);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 16);
    GtkWidget* text = gtk_label_new(kDownloadingText);
    gtk_label_set_xalign(GTK_LABEL(text), 0.0f);
    m_text = text;
    m_bar = gtk_progress_bar_new();
    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    GtkWidget* cancelButton = gtk_button_new_with_label("取消升级");
    m_cancel = cancelButton;
    gtk_container_add(GTK_CONTAINER(buttons), cancelButton);
    gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), m_bar, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(m_window), box);

    g_signal_connect(cancelButton, "clicked", G_CALLBACK(Callbacks::onCancelClicked), this);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(Callbacks::onDelete), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(Callbacks::onDestroyed), this);
    // Shows the contents but not the window, which showBar() shows once the mode and the bar are
    // set.
    gtk_widget_show_all(box);
}

void UpgradeProgressDialog::cancel() {
    // The download stops at its next report; no further progress is posted
    // while the flag is set.
    setDownloadCancel(true);
    if (s_current == this)
        s_current = nullptr;
    gtk_widget_destroy(m_window); // Callbacks::onDestroyed deletes this
}

void UpgradeProgressDialog::setChecking(bool checking) {
    // m_pulse doubles as the mode flag, since g_timeout_add() returns ids above zero. Leaving when
    // nothing changes prevents a second timer, whose id would overwrite the first and leave that
    // one running.
    if (checking == (m_pulse != 0))
        return;
    if (checking) {
        m_pulse = g_timeout_add(kPulseMs, &Callbacks::onPulse, this);
    } else {
        g_source_remove(m_pulse);
        // Back to zero, or onDestroyed() would remove a source that no longer exists and
        // checking() would stay true.
        m_pulse = 0;
    }
    gtk_label_set_text(GTK_LABEL(m_text), checking ? kCheckingText : kDownloadingText);
}

void UpgradeProgressDialog::setInstalling(bool installing) {
    if (installing == m_installing)
        return;
    // Set along with the widgets because both cancel handlers read it: the window manager may
    // still send a close request to a window marked as not deletable.
    m_installing = installing;
    gtk_widget_set_sensitive(m_cancel, !installing);
    gtk_window_set_deletable(GTK_WINDOW(m_window), !installing);
    gtk_label_set_text(GTK_LABEL(m_text), installing ? kInstallingText : kDownloadingText);
}

void UpgradeProgressDialog::showBar(int percent, bool installing) {
    if (!s_current)
        s_current = new UpgradeProgressDialog;
    // The check ends first because setChecking(false) puts the download text back;
    // setInstalling(true) then replaces it when a check leads straight to the installation.
    s_current->setChecking(false);
    s_current->setInstalling(installing);
    // The bar takes a fraction from 0.0 to 1.0: 45 gives 0.45, 150 gives 1.0 and -5 gives 0.0.
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(s_current->m_bar),
                                  std::clamp(percent, 0, 100) / 100.0);
    if (!gtk_widget_get_visible(s_current->m_window))
        gtk_widget_show(s_current->m_window);
}

void UpgradeProgressDialog::showInstalling(int percent) {
    showBar(percent, true);
}

bool UpgradeProgressDialog::installing() {
    return s_current && s_current->m_installing;
}

void UpgradeProgressDialog::showChecking() {
    // A download that showed no progress (no length announced) showed no
    // dialog, and the check shows none either.
    if (s_current && gtk_widget_get_visible(s_current->m_window))
        s_current->setChecking(true);
}

bool UpgradeProgressDialog::checking() {
    return s_current && s_current->m_pulse != 0;
}

void UpgradeProgressDialog::showProgress(int percent) {
    showBar(percent, false);
}

void UpgradeProgressDialog::hide() {
    if (s_current) {
        // Resetting both modes stops the timer, which would otherwise keep firing for a hidden
        // window, and makes the cancel button usable for the next download.
        s_current->setChecking(false);
        s_current->setInstalling(false);
        gtk_widget_hide(s_current->m_window);
    }
}

void UpgradeProgressDialog::destroy() {
    if (UpgradeProgressDialog* dialog = s_current) {
        // Cleared before the destruction, so s_current never points to the object while
        // onDestroyed() deletes it.
        s_current = nullptr;
        gtk_widget_destroy(dialog->m_window);
    }
}

} // namespace marvix
