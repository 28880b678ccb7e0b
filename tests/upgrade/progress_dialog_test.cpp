// The upgrade progress dialog on a real display: one per process, no owner,
// shown without the focus, the bar clamped; cancelling asks for the download
// to stop and destroys it, and the next report makes a new one.
#include "browser/download_progress.h"
#include "browser/upgrade_progress_dialog.h"
#include "tests/support/gtk_display.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

using namespace marvix;

namespace {

std::vector<GtkWindow*> dialogs() {
    std::vector<GtkWindow*> found;
    GList* all = gtk_window_list_toplevels();
    for (GList* item = all; item; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        const gchar* title = gtk_window_get_title(window);
        if (title && std::string(kUpgradeDialogTitle) == title)
            found.push_back(window);
    }
    g_list_free(all);
    return found;
}

// The first widget of `type` inside `widget`, depth first.
GtkWidget* findWidget(GtkWidget* widget, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type))
        return widget;
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* item = children; item && !found; item = item->next)
        found = findWidget(GTK_WIDGET(item->data), type);
    g_list_free(children);
    return found;
}

double fraction(GtkWindow* dialog) {
    return gtk_progress_bar_get_fraction(
        GTK_PROGRESS_BAR(findWidget(GTK_WIDGET(dialog), GTK_TYPE_PROGRESS_BAR)));
}

class ProgressDialog : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "no display: run the suite through scripts/test.sh (Xvfb)";
        ASSERT_TRUE(test::initGtkOnDisplay()) << "cannot open the display " << getenv("DISPLAY");
        setDownloadCancel(false);
    }
    void TearDown() override { UpgradeProgressDialog::destroy(); }
};

TEST_F(ProgressDialog, FirstReportMakesOneOwnerlessDialogWithoutTakingFocus) {
    EXPECT_TRUE(dialogs().empty());
    UpgradeProgressDialog::showProgress(40);
    ASSERT_EQ(dialogs().size(), 1u);
    GtkWindow* dialog = dialogs()[0];
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(dialog)));
    EXPECT_EQ(gtk_window_get_transient_for(dialog), nullptr);
    EXPECT_FALSE(gtk_window_get_focus_on_map(dialog));
    EXPECT_DOUBLE_EQ(fraction(dialog), 0.4);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(findWidget(GTK_WIDGET(dialog), GTK_TYPE_LABEL))),
                 "升级包正在下载，即将升级软件，请稍等...");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(findWidget(GTK_WIDGET(dialog), GTK_TYPE_BUTTON))),
                 "取消升级");

    UpgradeProgressDialog::showProgress(250);
    ASSERT_EQ(dialogs().size(), 1u) << "one dialog for the process";
    EXPECT_DOUBLE_EQ(fraction(dialogs()[0]), 1.0);
    EXPECT_FALSE(downloadCancelRequested());
}

TEST_F(ProgressDialog, CancelAsksForTheStopAndAQueuedReportMakesANewOne) {
    UpgradeProgressDialog::showProgress(40);
    ASSERT_EQ(dialogs().size(), 1u);
    gtk_button_clicked(GTK_BUTTON(findWidget(GTK_WIDGET(dialogs()[0]), GTK_TYPE_BUTTON)));
    EXPECT_TRUE(downloadCancelRequested());
    EXPECT_TRUE(dialogs().empty());

    UpgradeProgressDialog::showProgress(41);
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(dialogs()[0])));
    EXPECT_DOUBLE_EQ(fraction(dialogs()[0]), 0.41);

    // Its own close button cancels as well.
    setDownloadCancel(false);
    GdkEvent* close = gdk_event_new(GDK_DELETE);
    gtk_widget_event(GTK_WIDGET(dialogs()[0]), close);
    gdk_event_free(close);
    EXPECT_TRUE(downloadCancelRequested());
    EXPECT_TRUE(dialogs().empty());
}

TEST_F(ProgressDialog, HiddenAtCompletionAndShownAgainByTheNextDownload) {
    UpgradeProgressDialog::showProgress(100);
    GtkWindow* dialog = dialogs().at(0);
    UpgradeProgressDialog::hide();
    ASSERT_EQ(dialogs().size(), 1u) << "hidden, not destroyed";
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(dialog)));

    UpgradeProgressDialog::showProgress(5);
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0], dialog);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(dialog)));
    EXPECT_DOUBLE_EQ(fraction(dialog), 0.05);

    UpgradeProgressDialog::destroy();
    EXPECT_TRUE(dialogs().empty());
    EXPECT_FALSE(downloadCancelRequested()) << "shutting down cancels nothing";
    UpgradeProgressDialog::hide(); // nothing left to hide
}

// While the downloaded package is checked the dialog says so, its bar keeps
// moving, and its cancel button still asks for the stop.
TEST_F(ProgressDialog, CheckKeepsTheDialogAliveAndCancellable) {
    UpgradeProgressDialog::showChecking();
    EXPECT_TRUE(dialogs().empty()) << "a download that showed no dialog shows none for the check";

    UpgradeProgressDialog::showProgress(100);
    GtkWindow* dialog = dialogs().at(0);
    GtkLabel* label = GTK_LABEL(findWidget(GTK_WIDGET(dialog), GTK_TYPE_LABEL));
    UpgradeProgressDialog::showChecking();
    EXPECT_TRUE(UpgradeProgressDialog::checking());
    EXPECT_STREQ(gtk_label_get_text(label), "升级包正在校验，请稍等...");
    // The bar moves by itself: the window's main loop goes on.
    GtkProgressBar* bar = GTK_PROGRESS_BAR(findWidget(GTK_WIDGET(dialog), GTK_TYPE_PROGRESS_BAR));
    const double step = gtk_progress_bar_get_pulse_step(bar);
    EXPECT_GT(step, 0.0);
    for (int i = 0; i < 1000 && UpgradeProgressDialog::checking(); ++i) {
        if (g_main_context_iteration(nullptr, FALSE))
            continue;
        g_usleep(5000);
        if (i > 60)
            break; // several pulses have had their turn
    }
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(dialog)));

    // Hidden when the check ends; the next download's report shows progress.
    UpgradeProgressDialog::hide();
    EXPECT_FALSE(UpgradeProgressDialog::checking());
    UpgradeProgressDialog::showProgress(7);
    EXPECT_STREQ(gtk_label_get_text(label), "升级包正在下载，即将升级软件，请稍等...");
    EXPECT_DOUBLE_EQ(fraction(dialog), 0.07);

    // Cancel during the check.
    UpgradeProgressDialog::showChecking();
    gtk_button_clicked(GTK_BUTTON(findWidget(GTK_WIDGET(dialog), GTK_TYPE_BUTTON)));
    EXPECT_TRUE(downloadCancelRequested());
    EXPECT_TRUE(dialogs().empty());
    EXPECT_FALSE(UpgradeProgressDialog::checking());
    for (int i = 0; i < 20; ++i) { // no pulse of a dialog that is gone
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(10000);
    }
}

} // namespace

TEST_F(ProgressDialog, WhileInstallingNothingCancelsAndTheNextDownloadCancelsAgain) {
    UpgradeProgressDialog::showProgress(100);
    UpgradeProgressDialog::showInstalling(40);
    ASSERT_EQ(dialogs().size(), 1u);
    GtkWindow* dialog = dialogs()[0];
    EXPECT_TRUE(UpgradeProgressDialog::installing());
    EXPECT_DOUBLE_EQ(fraction(dialog), 0.4);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(findWidget(GTK_WIDGET(dialog), GTK_TYPE_LABEL))),
                 "正在安装新版本，请稍等...");
    GtkWidget* cancel = findWidget(GTK_WIDGET(dialog), GTK_TYPE_BUTTON);
    EXPECT_FALSE(gtk_widget_get_sensitive(cancel));
    // Neither the greyed button nor the window's close stops an installation.
    gtk_button_clicked(GTK_BUTTON(cancel));
    GdkEvent* close = gdk_event_new(GDK_DELETE);
    gtk_widget_event(GTK_WIDGET(dialog), close);
    gdk_event_free(close);
    EXPECT_FALSE(downloadCancelRequested());
    ASSERT_EQ(dialogs().size(), 1u);

    UpgradeProgressDialog::hide();
    EXPECT_FALSE(UpgradeProgressDialog::installing());
    UpgradeProgressDialog::showProgress(3);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(findWidget(GTK_WIDGET(dialog), GTK_TYPE_LABEL))),
                 "升级包正在下载，即将升级软件，请稍等...");
    EXPECT_TRUE(gtk_widget_get_sensitive(cancel));
    gtk_button_clicked(GTK_BUTTON(cancel));
    EXPECT_TRUE(downloadCancelRequested());
}
