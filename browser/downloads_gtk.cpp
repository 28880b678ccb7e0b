// Downloads: an upgrade package (".exe" in its name, from the service's own
// page and origin) goes to the downloads folder without asking and is
// followed for the upgrade; any other file is
// saved where the user says in a save dialog. Every report of the download
// is answered by browser/download_progress.h and posted to the window whose
// page started it.
#include "browser/shell_gtk.h"

#include "browser/download_rules.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/service_settings.h"
#include "mailbox/messages.h"
#include "upgrade/package_check.h"

#include <cmath>
#include <libsoup/soup.h>

namespace marvix {

namespace {

// What one download keeps between its signals.
struct Download {
    BrowserShell::Impl* shell;
    bool failed = false; // "finished" follows "failed": only one answer
    bool cancelled = false;
};

Download& stateOf(gpointer data) {
    return *static_cast<Download*>(data);
}

// The window whose page started the download; the host window when that
// window is gone (or WebKit started the download itself).
ShellWindow* ownerOf(WebKitDownload* download, BrowserShell::Impl& shell) {
    if (WebKitWebView* view = webkit_download_get_web_view(download))
        if (ShellWindow* window = shell.windowOf(view))
            return window;
    return shell.host && shell.host->alive() ? shell.host : nullptr;
}

void report(WebKitDownload* download, Download& state, DownloadReport::State kind) {
    ShellWindow* window = ownerOf(download, *state.shell);
    if (!window)
        return;
    DownloadReport report;
    report.state = kind;
    report.receivedBytes = static_cast<int64_t>(webkit_download_get_received_data_length(download));
    report.percent =
        static_cast<int>(std::lround(webkit_download_get_estimated_progress(download) * 100));
    if (const gchar* destination = webkit_download_get_destination(download))
        report.fullPath = destination;
    const int64_t limit = window->downloads().upgradeLimit;
    const DownloadAnswer answer = onDownloadReport(window->downloads(), report);
    if (answer.tooLarge) {
        writeSoftwareLogWith("upgrade package download stopped: more than [Upgrade] "
                             "maxPackageBytes (" +
                                 std::to_string(limit) + " bytes): ",
                             report.fullPath);
        window->hideUpgradeProgress();
    }
    if (answer.command)
        window->link().post(WM_COMMAND, answer.command, answer.lParam);
    if (answer.cancel && kind == DownloadReport::State::InProgress) {
        state.cancelled = true;
        webkit_download_cancel(download);
    }
}

void saveTo(WebKitDownload* download, const std::string& path) {
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, path.c_str());
}

// The user refused the save dialog: the cancel flag is set, and since WebKit
// holds a download back until it has a destination (no report would ever
// come), it takes effect now.
void refuse(WebKitDownload* download, Download& state) {
    setDownloadCancel(true);
    report(download, state, DownloadReport::State::InProgress);
    if (!state.cancelled) {
        state.cancelled = true;
        webkit_download_cancel(download);
    }
}

struct SaveQuestion {
    WebKitDownload* download; // a reference while the dialog is open
    Download* state;
    SaveDialogFilter filter;
};

void onSaveResponse(GtkDialog* dialog, gint response, gpointer data) noexcept {
    auto* question = static_cast<SaveQuestion*>(data);
    std::string chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (file)
            chosen = file;
        g_free(file);
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
    try {
        if (chosen.empty())
            refuse(question->download, *question->state);
        else
            saveTo(question->download, withDefaultExtension(chosen, question->filter));
    } catch (...) {
    }
    g_object_unref(question->download);
    delete question;
}

void askWhereToSave(WebKitDownload* download, Download& state, const std::string& name) {
    const SaveDialogFilter filter = saveDialogFilter(name);
    // No owner: the dialog stands on its own, as it always has.
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const std::string desktop = desktopFolder();
    if (!desktop.empty())
        gtk_file_chooser_set_current_folder(chooser, desktop.c_str());
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    GtkFileFilter* fileFilter = gtk_file_filter_new();
    gtk_file_filter_set_name(fileFilter, filter.name.c_str());
    gtk_file_filter_add_pattern(fileFilter, filter.pattern.c_str());
    gtk_file_chooser_add_filter(chooser, fileFilter);

    auto* question = new SaveQuestion{WEBKIT_DOWNLOAD(g_object_ref(download)), &state, filter};
    g_signal_connect(dialog, "response", G_CALLBACK(onSaveResponse), question);
    gtk_widget_show_all(dialog);
}

std::string_view headerOf(WebKitURIRequest* request, const char* name) {
    SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? value : "";
}

// An upgrade package comes from the service alone: its address (as asked
// for and as answered, after redirects) is of a trusted origin, the
// document that started it is of a trusted origin (a frame of another site
// may make a frame of the service's address), and the window that asked
// shows a page of the service in its main frame.
bool fromTheService(WebKitDownload* download, ShellWindow* window,
                    const BrowserShell::Impl& shell) {
    if (!window || !window->mainFrameTrusted())
        return false;
    WebKitURIRequest* request = webkit_download_get_request(download);
    const gchar* asked = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!asked ||
        !downloadStartedByTrustedDocument(shell.trust, asked, headerOf(request, "Referer"),
                                          headerOf(request, "Sec-Fetch-Site")))
        return false;
    WebKitURIResponse* response = webkit_download_get_response(download);
    const gchar* answered = response ? webkit_uri_response_get_uri(response) : nullptr;
    return !answered || shell.trust.trusts(std::string_view(answered));
}

gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) noexcept {
    Download& state = stateOf(data);
    try {
        const std::string name = safeDownloadName(suggested ? suggested : "");
        ShellWindow* window = ownerOf(download, *state.shell);
        const bool serviceDownload = fromTheService(download, window, *state.shell);
        // A page that is not the service's gets a download only for a click
        // or key of the user's (WebKit's user-gesture flag on the navigation
        // that became the download).
        WebKitURIRequest* request = webkit_download_get_request(download);
        const gchar* asked = request ? webkit_uri_request_get_uri(request) : nullptr;
        const std::optional<bool> gesture =
            window && asked ? window->navigationGesture(asked) : std::nullopt;
        // Every navigation is noted before it is decided; one no longer
        // remembered was pushed out by many after it (a frame can make them
        // by the hundred), and counts as made without a click.
        if (!serviceDownload && !(gesture && *gesture)) {
            writeSoftwareLogWith("download refused: asked for without a click by a page that is "
                                 "not the service's: ",
                                 name);
            state.cancelled = true;
            webkit_download_cancel(download);
            return TRUE;
        }
        bool upgrade = isUpgradePackageName(suggested ? suggested : "");
        if (upgrade && !serviceDownload) {
            writeSoftwareLogWith("download named like an upgrade package, not from the service: "
                                 "saved as an ordinary file: ",
                                 name);
            upgrade = false;
        }
        DownloadClient fallback;
        beginDownload(window ? window->downloads() : fallback, upgrade,
                      upgrade ? loadMaxDownloadBytes(serviceIniPath()) : 0);
        if (!upgrade) {
            askWhereToSave(download, state, name);
            return TRUE; // the destination follows when the dialog closes
        }
        const std::string folder = downloadsFolder();
        const std::string target = downloadTargetPath(folder, suggested ? suggested : "");
        if (target.empty() || g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
            writeSoftwareLogWith("download: no downloads folder for ", name);
            webkit_download_cancel(download);
            return TRUE;
        }
        saveTo(download, target);
    } catch (...) {
        state.cancelled = true;
        webkit_download_cancel(download);
    }
    return TRUE;
}

void onReceivedData(WebKitDownload* download, guint64, gpointer data) noexcept {
    try {
        report(download, stateOf(data), DownloadReport::State::InProgress);
    } catch (...) {
    }
}

void onFailed(WebKitDownload* download, GError* error, gpointer data) noexcept {
    Download& state = stateOf(data);
    state.failed = true;
    // A download the user or the cancel flag stopped did not fail.
    if (state.cancelled ||
        g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
        return;
    try {
        writeSoftwareLogWith("download failed: ", error ? error->message : "");
        report(download, state, DownloadReport::State::Failed);
    } catch (...) {
    }
}

void onFinished(WebKitDownload* download, gpointer data) noexcept {
    Download& state = stateOf(data);
    if (state.failed || state.cancelled)
        return;
    try {
        report(download, state, DownloadReport::State::Complete);
    } catch (...) {
    }
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) noexcept {
    auto* state = new Download{static_cast<BrowserShell::Impl*>(data)};
    g_object_set_data_full(G_OBJECT(download), "marvix-download", state,
                           [](gpointer p) { delete static_cast<Download*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), state);
    g_signal_connect(download, "received-data", G_CALLBACK(onReceivedData), state);
    g_signal_connect(download, "failed", G_CALLBACK(onFailed), state);
    g_signal_connect(download, "finished", G_CALLBACK(onFinished), state);
}

} // namespace

void connectDownloads(BrowserShell::Impl& shell) {
    g_signal_connect(shell.context, "download-started", G_CALLBACK(onDownloadStarted), &shell);
}

} // namespace marvix
