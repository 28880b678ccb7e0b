// Where a window opened by the page (window.open, a link or form with a
// target) appears, chosen from the target window name. A name of the form
// "no_X_Y_W_H" (or "yes_X_Y_W_H", or any other first field) places the
// popup's client area at X, Y in screen pixels with size W x H; a first field
// of "no" in any case makes it borderless. Every other name gets the default
// placement in the primary monitor's work area.
//
// Pure functions; any thread.
#pragma once

#include "browser/window_placement.h"

#include <string_view>

namespace marvix {

struct PopupPlacement {
    // True: no caption bar and no frame decorations beyond a thin border.
    bool borderless = false;
    // The client area (the page's part of the window) in screen pixels. Taken
    // from the name as it stands, so width and height may be 0 or negative;
    // the window code must make such a window at least 1 x 1.
    WindowRect clientArea;
};

// The placement for the target name `name` on a primary monitor whose work
// area (the monitor minus panels and docks, in screen pixels) is `workArea`.
//
// The name is split at underscores. With exactly four underscores the fifth
// field is the rest of the name; with exactly five the text after the fifth
// underscore is ignored; with four or five, field 1 equal to "no" (ASCII,
// any case) makes the popup borderless, and fields 2 to 5 are read the way
// strtol reads decimal numbers (leading blanks and a sign allowed, reading
// stops at the first non-digit, no digits give 0; values beyond the 32-bit
// range stop at its limits) as x, y, width and height.
//
// Any other name (empty, fewer than four or more than five underscores) gives
// the default: x = left + width * 20 / 100, y = top + height * 20 / 100,
// width * 60 / 100, height * 60 / 100 of the work area, integer division.
PopupPlacement popupPlacement(std::u16string_view name, const WindowRect& workArea);
// The same for the name as WebKit and the web-process extension give it
// (UTF-8; malformed bytes cannot match "no" and read as no digits).
PopupPlacement popupPlacement(std::string_view utf8Name, const WindowRect& workArea);

// The default placement alone (the name rule's fallback).
WindowRect defaultPopupClientArea(const WindowRect& workArea);

} // namespace marvix
