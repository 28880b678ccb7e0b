// Full screen for the host window on GTK, with or without a window manager.
// GTK's main thread only.
#pragma once

#include "browser/full_screen.h"
#include "browser/host_window_procedure.h"
#include "browser/window_placement.h"

#include <optional>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace marvix {

// Lays `window` out for `step`. Enter: keeps the window's place and size in
// `before`, then no decorations, the whole primary monitor, raised above the
// other windows. Leave: decorations back, exactly the place and size kept in
// `before` (the normal placement on the current primary monitor when nothing
// was kept), not maximised, not minimised, shown and raised. A window
// manager is asked for its full-screen state as well; a bare X server
// honours no such request, so on X11 the window is always moved and sized
// by the client itself too. On Wayland the compositor alone places windows:
// the client asks for full screen and back and gives the size it had.
// Once the window is out of full screen its size is checked for about a
// second and asked for again while it differs from what was kept.
// When the window leaves full screen while an element of `view`'s page is
// in the page's own full screen, that ends too, so the page never shows a
// full-screen element in the narrow window.
void layOutFullScreen(GtkWindow* window, FullScreenStep step, WebKitWebView* view,
                      std::optional<WindowRect>& before);

// The page's own Fullscreen API (element.requestFullscreen(),
// document.exitFullscreen()) enters and leaves through `shell`'s
// applyFullScreenRequest, like setFullScreen and F11, so the three share one
// flag. `shell` must outlive `view`'s signal handlers.
void routePageFullScreen(WebKitWebView* view, ShellView& shell);

} // namespace marvix
