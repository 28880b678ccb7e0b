/*
 * Shows a message at once when called on the constructing thread; any other caller queues a
 * request to the default GTK main context and blocks until the callback marks it finished or
 * close() is called. m_lock guards m_closed and the finished flag of each request. All waiting
 * callers share m_done, so each one rechecks its own request after a wake-up.
 */
#include "host/message_box_gtk.h"

#include "browser/modal_box_gtk.h"
#include "common/text.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace marvix {

struct GtkMessageBoxes::Request {
    GtkMessageBoxes* owner;
    std::string text;
    MessageCaption caption;
    bool finished = false;
};

namespace {

void runDialog(const std::string& text, MessageCaption caption) {
    // The text is an argument of "%s", so a percent sign in it is shown as it stands and not read
    // as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", text.c_str());
    if (caption == MessageCaption::Prompt)
        gtk_window_set_title(GTK_WINDOW(dialog), toUtf8(kMessageBoxCaption).c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    runModalBox(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

} // namespace

GtkMessageBoxes::GtkMessageBoxes() : m_mainThread(std::this_thread::get_id()) {}

int GtkMessageBoxes::showOnMainThread(void* data) {
    auto* request = static_cast<std::shared_ptr<Request>*>(data);
    // Taking a share before the delete keeps the request alive even when close() has released the
    // waiting caller and its own share is gone.
    std::shared_ptr<Request> r = *request;
    delete request;
    bool closed;
    {
        // m_closed is copied out so that the dialog runs without the lock; holding it would block
        // other show() calls and close() until the user answers.
        std::lock_guard<std::mutex> lock(r->owner->m_lock);
        closed = r->owner->m_closed;
    }
    if (!closed)
        runDialog(r->text, r->caption);
    {
        std::lock_guard<std::mutex> lock(r->owner->m_lock);
        r->finished = true;
    }
    r->owner->m_done.notify_all();
    return G_SOURCE_REMOVE;
}

void GtkMessageBoxes::show(std::u16string_view text, MessageCaption caption) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_closed)
            return;
    }
    if (std::this_thread::get_id() == m_mainThread) {
        runDialog(toUtf8(text), caption);
        return;
    }
    auto request = std::make_shared<Request>(Request{this, toUtf8(text), caption});
    g_main_context_invoke(nullptr, showOnMainThread, new std::shared_ptr<Request>(request));
    std::unique_lock<std::mutex> lock(m_lock);
    m_done.wait(lock, [&] { return request->finished || m_closed; });
}

void GtkMessageBoxes::close() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_closed = true;
    }
    m_done.notify_all();
}

} // namespace marvix
