// What the page may ask of the desktop, answered by the host (the one
// process with a display connection): the monitors and the clipboard.
// Implemented with GDK (desktop_gtk.h); fakes in the tests. Host window's
// thread only; nothing throws.
#pragma once

#include "devices/screens.h"

#include <string>
#include <vector>

namespace marvix {

class Desktop {
public:
    virtual ~Desktop() = default;
    // The display server's monitors, in its order.
    virtual std::vector<Monitor> monitors() = 0;
    // Puts `text` (UTF-8) on the desktop's clipboard (the CLIPBOARD
    // selection), kept for clipboard managers so it outlives the client.
    // True when the clipboard took it.
    virtual bool setClipboardText(const std::string& text) = 0;
};

} // namespace marvix
