// The windows' dialogs: the LoadingDialog, the DownloadDoneDialog, message
// boxes (the client's own and the page's alert and confirm), the About box
// and the Find dialog.
#include "browser/shell_gtk.h"

#include "browser/modal_box_gtk.h"
#include "common/message_box.h"
#include "common/product.h"
#include "common/text.h"

#include <algorithm>

namespace marvix {

namespace {

// Dialog sizes in pixels for the dialog units of the original layout
// (LoadingDialog 204 x 80, DownloadDoneDialog 121 x 52) at the usual font.
constexpr int kLoadingWidth = 306, kLoadingHeight = 120;
constexpr int kDownloadDoneWidth = 182, kDownloadDoneHeight = 84;

constexpr unsigned kLoadingTickMs = 100;
constexpr int kLoadingStep = 2;

// Places `dialog` (width x height) over `owner`: centred across, and down
// by (free space) / verticalDivisor.
void placeOver(GtkWindow* owner, GtkWidget* dialog, int width, int height, int verticalDivisor) {
    int x = 0, y = 0, w = width, h = height;
    if (owner) {
        gtk_window_get_position(owner, &x, &y);
        gtk_window_get_size(owner, &w, &h);
    }
    gtk_window_move(GTK_WINDOW(dialog), x + (w - width) / 2, y + (h - height) / verticalDivisor);
}

GtkWidget* messageBox(GtkWindow* owner, GtkMessageType icon, GtkButtonsType buttons,
                      const std::string& text) {
    GtkWidget* dialog = gtk_message_dialog_new(
        owner, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), icon, buttons,
        "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), toUtf8(kMessageBoxCaption).c_str());
    // Enter answers OK, as the first button of a message box always has.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // GTK 3 no longer draws the icon of the message type by itself.
    const char* iconName = icon == GTK_MESSAGE_INFO       ? "dialog-information-symbolic"
                           : icon == GTK_MESSAGE_QUESTION ? "dialog-question-symbolic"
                                                          : nullptr;
    if (iconName) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog),
                                     gtk_image_new_from_icon_name(iconName, GTK_ICON_SIZE_DIALOG));
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    return dialog;
}

struct LoadingBar {
    GtkWidget* bar;
    int position = 0;
    guint timer = 0;
};

gboolean onLoadingTick(gpointer data) noexcept {
    auto* loading = static_cast<LoadingBar*>(data);
    loading->position += kLoadingStep;
    if (loading->position >= 100)
        loading->position = 0;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(loading->bar), loading->position / 100.0);
    return G_SOURCE_CONTINUE;
}

} // namespace

GtkWidget* createLoadingDialog(GtkWindow* owner) {
    // A pop-up without caption above its owner that takes no input: it only
    // says that the page is on its way.
    GtkWidget* dialog = gtk_window_new(GTK_WINDOW_POPUP);
    GtkWindow* window = GTK_WINDOW(dialog);
    gtk_window_set_transient_for(window, owner);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_default_size(window, kLoadingWidth, kLoadingHeight);
    gtk_widget_set_size_request(dialog, kLoadingWidth, kLoadingHeight);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 20);
    GtkWidget* label = gtk_label_new("加载中，请稍候...");
    auto* loading = new LoadingBar{gtk_progress_bar_new()};
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), loading->bar, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(dialog), box);
    // Its contents stay sensitive: an insensitive bar is drawn without its
    // filled part, so it would never seem to move. A label and a bar take
    // no input anyway.
    placeOver(owner, dialog, kLoadingWidth, kLoadingHeight, 3);
    loading->timer = g_timeout_add(kLoadingTickMs, onLoadingTick, loading);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) noexcept {
                         auto* loading = static_cast<LoadingBar*>(data);
                         g_source_remove(loading->timer);
                         delete loading;
                     }),
                     loading);
    gtk_widget_show_all(dialog);
    return dialog;
}

void showDownloadDoneDialog(GtkWindow* owner) {
    GtkWidget* dialog = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(dialog);
    gtk_window_set_title(window, "文件下载");
    gtk_window_set_transient_for(window, owner);
    gtk_window_set_destroy_with_parent(window, TRUE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_default_size(window, kDownloadDoneWidth, kDownloadDoneHeight);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    GtkWidget* button = gtk_button_new_with_label("确定");
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new("文件下载完成"), TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(dialog), box);
    g_signal_connect_swapped(button, "clicked", G_CALLBACK(gtk_widget_destroy), dialog);

    placeOver(owner, dialog, kDownloadDoneWidth, kDownloadDoneHeight, 2);
    gtk_widget_show_all(dialog);
}

void showInfoBox(GtkWindow* owner, std::u16string_view text) {
    GtkWidget* dialog = messageBox(owner, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, toUtf8(text));
    runModalBox(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

bool askClearCache(GtkWindow* owner) {
    GtkWidget* dialog =
        messageBox(owner, GTK_MESSAGE_OTHER, GTK_BUTTONS_OK_CANCEL, "确定删除缓存吗？");
    const bool ok = runModalBox(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
    gtk_widget_destroy(dialog);
    return ok;
}

void showAboutBox(GtkWindow* owner) {
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        "About", owner, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "确定",
        GTK_RESPONSE_OK, nullptr);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 16);
    const std::string text =
        toUtf8(kProductTitle) + "\n" + toUtf8(u"版本") + " " + toUtf8(kProductVersion);
    gtk_box_pack_start(GTK_BOX(area), gtk_label_new(text.c_str()), TRUE, TRUE, 8);
    gtk_widget_show_all(dialog);
    runModalBox(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

namespace {

// The page's picture while its process waits for a box. WebKit keeps its
// own copy of the page's picture only a few seconds after the last paint;
// after that every repaint of the view (the window uncovered, raised or
// focused) asks the page's process, which paints nothing while its script
// waits for the box, so the view would show no page until the box is
// answered. The picture taken when the box opens is drawn under WebKit's
// own drawing, which covers it wherever WebKit has something to draw.
struct HeldPicture {
    cairo_surface_t* surface = nullptr;
    gulong handler = 0;
};

constexpr char kHeldPicture[] = "marvix-held-picture";

gboolean drawHeldPicture(GtkWidget*, cairo_t* cr, gpointer data) noexcept {
    auto* held = static_cast<HeldPicture*>(data);
    cairo_save(cr);
    cairo_set_source_surface(cr, held->surface, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE; // WebKit draws next, over it
}

void releaseHeldPicture(GtkWidget* view) {
    auto* held = static_cast<HeldPicture*>(g_object_get_data(G_OBJECT(view), kHeldPicture));
    if (!held)
        return;
    g_signal_handler_disconnect(view, held->handler);
    cairo_surface_destroy(held->surface);
    delete held;
    g_object_set_data(G_OBJECT(view), kHeldPicture, nullptr);
}

// Takes the view's picture as it shows now; the boxes of one page come one
// after the other, so a view holds one picture at most.
void holdPicture(GtkWidget* view) {
    releaseHeldPicture(view);
    const int width = gtk_widget_get_allocated_width(view);
    const int height = gtk_widget_get_allocated_height(view);
    if (!gtk_widget_get_mapped(view) || width <= 0 || height <= 0)
        return;
    // At the screen's own resolution, so the picture is as sharp as the page.
    const int scale = std::max(1, gtk_widget_get_scale_factor(view));
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
    cairo_surface_set_device_scale(surface, scale, scale);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(view, cr);
    cairo_destroy(cr);
    auto* held = new HeldPicture{surface, 0};
    held->handler = g_signal_connect(view, "draw", G_CALLBACK(drawHeldPicture), held);
    g_object_set_data(G_OBJECT(view), kHeldPicture, held);
}

} // namespace

void showScriptDialog(GtkWindow* owner, WebKitWebView* view, WebKitScriptDialog* script) {
    const bool confirm =
        webkit_script_dialog_get_dialog_type(script) == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    const gchar* message = webkit_script_dialog_get_message(script);
    GtkWidget* dialog =
        messageBox(owner, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                   confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, message ? message : "");
    // The page waits for the answer; the box does not hold up the loop.
    webkit_script_dialog_ref(script);
    if (view) {
        holdPicture(GTK_WIDGET(view));
        // The view may go before the box does (its window closed).
        g_object_set_data_full(G_OBJECT(dialog), "marvix-view", g_object_ref(view), g_object_unref);
    }
    g_signal_connect(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) noexcept {
            auto* script = static_cast<WebKitScriptDialog*>(data);
            if (webkit_script_dialog_get_dialog_type(script) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                webkit_script_dialog_confirm_set_confirmed(script, response == GTK_RESPONSE_OK);
            if (auto* view =
                    static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(dialog), "marvix-view")))
                releaseHeldPicture(view);
            gtk_widget_destroy(GTK_WIDGET(dialog));
            webkit_script_dialog_close(script);
            webkit_script_dialog_unref(script);
        }),
        script);
    gtk_widget_show_all(dialog);
}

// The Find dialog of a window with controls: find-what, match case, up or
// down; "Find Next" searches, closing stops the search.
struct FindDialog {
    enum { kFindNext = 1 };

    static void onResponse(GtkDialog* dialog, gint response, gpointer data) noexcept {
        auto* window = static_cast<ShellWindow*>(data);
        WebKitWebView* view = window->view();
        if (response != kFindNext) {
            if (window->m_find.close() && view) {
                // Stopped with the last match no longer selected.
                webkit_find_controller_search_finish(webkit_web_view_get_find_controller(view));
                webkit_web_view_execute_editing_command(view, "Unselect");
            }
            gtk_widget_destroy(GTK_WIDGET(dialog));
            return;
        }
        auto* entry = GTK_ENTRY(g_object_get_data(G_OBJECT(dialog), "text"));
        auto* matchCase = GTK_TOGGLE_BUTTON(g_object_get_data(G_OBJECT(dialog), "case"));
        auto* down = GTK_TOGGLE_BUTTON(g_object_get_data(G_OBJECT(dialog), "down"));
        const std::string text = gtk_entry_get_text(entry);
        if (text.empty() || !view)
            return;
        const FindStep step =
            window->m_find.next(toUtf16(text), gtk_toggle_button_get_active(matchCase),
                                gtk_toggle_button_get_active(down));
        WebKitFindController* find = webkit_web_view_get_find_controller(view);
        if (step.stopFirst)
            webkit_find_controller_search_finish(find);
        if (step.continuing) {
            if (step.forward == window->m_lastFindForward)
                webkit_find_controller_search_next(find);
            else
                webkit_find_controller_search_previous(find);
            return;
        }
        guint32 options = WEBKIT_FIND_OPTIONS_WRAP_AROUND;
        if (!step.matchCase)
            options |= WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE;
        if (!step.forward)
            options |= WEBKIT_FIND_OPTIONS_BACKWARDS;
        window->m_lastFindForward = step.forward;
        webkit_find_controller_search(find, text.c_str(), options, G_MAXUINT);
    }

    static GtkWidget* create(ShellWindow& window) {
        GtkWidget* dialog = gtk_dialog_new_with_buttons(
            "查找", window.window(), GTK_DIALOG_DESTROY_WITH_PARENT, "查找下一个(_F)", kFindNext,
            "取消", GTK_RESPONSE_CANCEL, nullptr);
        gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
        GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
        gtk_container_set_border_width(GTK_CONTAINER(area), 8);

        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        GtkWidget* entry = gtk_entry_new();
        gtk_entry_set_max_length(GTK_ENTRY(entry), kFindTextMaxUnits);
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_box_pack_start(GTK_BOX(row), gtk_label_new_with_mnemonic("查找内容(_N):"), FALSE, FALSE,
                           0);
        gtk_box_pack_start(GTK_BOX(row), entry, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(area), row, FALSE, FALSE, 4);

        GtkWidget* options = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
        GtkWidget* matchCase = gtk_check_button_new_with_mnemonic("区分大小写(_C)");
        GtkWidget* up = gtk_radio_button_new_with_mnemonic(nullptr, "向上(_U)");
        GtkWidget* down =
            gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(up), "向下(_D)");
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(down), TRUE);
        GtkWidget* direction = gtk_frame_new("方向");
        GtkWidget* radios = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_box_pack_start(GTK_BOX(radios), up, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(radios), down, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(direction), radios);
        gtk_box_pack_start(GTK_BOX(options), matchCase, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(options), direction, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(area), options, FALSE, FALSE, 4);

        g_object_set_data(G_OBJECT(dialog), "text", entry);
        g_object_set_data(G_OBJECT(dialog), "case", matchCase);
        g_object_set_data(G_OBJECT(dialog), "down", down);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), kFindNext);
        g_signal_connect(dialog, "response", G_CALLBACK(onResponse), &window);
        return dialog;
    }
};

void ShellWindow::showFindDialog() {
    if (m_kind != WindowKind::WithControls || !m_window)
        return;
    if (!m_findDialog) {
        m_findDialog = FindDialog::create(*this);
        g_signal_connect(m_findDialog, "destroy", G_CALLBACK(gtk_widget_destroyed), &m_findDialog);
    }
    gtk_widget_show_all(m_findDialog);
    gtk_window_present(GTK_WINDOW(m_findDialog));
}

} // namespace marvix
