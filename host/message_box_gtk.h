// Message boxes with GTK: modal dialogs with an OK button, always shown on
// the GTK main thread. A worker thread that shows one waits until the user
// has closed it; after close() (shutdown) show() returns at once.
#pragma once

#include "common/message_box.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace marvix {

class GtkMessageBoxes : public MessageBoxes {
public:
    // Create on the GTK main thread.
    GtkMessageBoxes();
    void show(std::u16string_view text, MessageCaption caption) override;
    // No more boxes; waiting callers are released. Main thread, after the loop.
    void close();

private:
    struct Request;
    static int showOnMainThread(void* request);

    std::thread::id m_mainThread;
    std::mutex m_lock;
    std::condition_variable m_done;
    bool m_closed = false;
};

} // namespace marvix
