// Modal message boxes for problems the user must act on. The host window
// implements it with GTK dialogs on the main thread; tests use a recorder.
//
// show() may be called from any thread. It returns once the user has closed
// the box (a box shown from a worker thread blocks that thread meanwhile), or
// at once when the host can no longer show boxes (shutdown). Never throws.
#pragma once

#include <string_view>

namespace marvix {

// The caption of the client's own boxes.
inline constexpr char16_t kMessageBoxCaption[] = u"提示";

enum class MessageCaption {
    Prompt, // "提示"
    None,   // no caption text of our own: the toolkit's default title
};

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // One modal box with `text`, an OK button and no owner window.
    virtual void show(std::u16string_view text, MessageCaption caption) = 0;
};

} // namespace marvix
