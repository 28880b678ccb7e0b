#include "browser/full_screen_gtk.h"

#include "browser/desktop_gtk.h"
#include "browser/window_placement.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <webkit2/webkit2.h>

namespace marvix {

namespace {

// The index GDK gives the primary monitor, for the window manager's
// full-screen request; -1 when there is none.
int primaryMonitorIndex() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return -1;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
        if (gdk_display_get_monitor(display, i) == primary)
            return i;
    return gdk_display_get_n_monitors(display) > 0 ? 0 : -1;
}

bool onWayland(GtkWindow* window) {
#ifdef GDK_WINDOWING_WAYLAND
    return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)));
#else
    (void)window;
    return false;
#endif
}

void place(GtkWindow* window, const WindowRect& rect) {
    gtk_window_move(window, rect.x, rect.y);
    gtk_window_resize(window, rect.width, rect.height);
}

// The size asked for while the window is still in full screen does not
// always stick: on Wayland GTK counts it without its own title bar, which
// comes back once the compositor has taken the window out of full screen
// (on weston the window lost the title bar's height at each exit). So the
// size is looked at for about a second after leaving, once the window is
// out of full screen, and asked for again while it differs.
struct SizeCheck {
    GtkWindow* window;
    int width, height;
    int ticks = 0;
};

constexpr char kSizeCheck[] = "marvix-size-check";
constexpr unsigned kCheckIntervalMs = 100;
constexpr int kCheckTicks = 12;

void stopSizeCheck(GtkWindow* window) {
    g_object_set_data(G_OBJECT(window), kSizeCheck, nullptr);
}

gboolean checkSize(gpointer data) noexcept {
    auto* check = static_cast<SizeCheck*>(data);
    GtkWindow* window = check->window;
    GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window));
    if (++check->ticks > kCheckTicks || !shown) {
        stopSizeCheck(window);
        return G_SOURCE_REMOVE;
    }
    // Not out of full screen yet.
    if (gdk_window_get_state(shown) & GDK_WINDOW_STATE_FULLSCREEN)
        return G_SOURCE_CONTINUE;
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    if (width != check->width || height != check->height)
        gtk_window_resize(window, check->width, check->height);
    return G_SOURCE_CONTINUE;
}

void startSizeCheck(GtkWindow* window, const WindowRect& kept) {
    auto* check = new SizeCheck{window, kept.width, kept.height};
    const guint source =
        g_timeout_add_full(G_PRIORITY_DEFAULT, kCheckIntervalMs, checkSize, check,
                           [](gpointer data) { delete static_cast<SizeCheck*>(data); });
    // Stopped with the window, or by the next request.
    g_object_set_data_full(G_OBJECT(window), kSizeCheck, GUINT_TO_POINTER(source),
                           [](gpointer source) { g_source_remove(GPOINTER_TO_UINT(source)); });
}

// Set on the view while an element of its page is in the page's own full
// screen (between WebKit's enter-fullscreen and leave-fullscreen).
constexpr char kPageFullScreen[] = "marvix-page-full-screen";

// Ends the page's own full screen from a script world of our own: the page's
// script cannot have replaced document.exitFullscreen there.
void endPageFullScreen(WebKitWebView* view) {
    if (!view || !g_object_get_data(G_OBJECT(view), kPageFullScreen))
        return;
    static const char script[] = "if (document.fullscreenElement) document.exitFullscreen();";
    webkit_web_view_evaluate_javascript(view, script, -1, "marvix-full-screen", nullptr, nullptr,
                                        nullptr, nullptr);
}

} // namespace

void layOutFullScreen(GtkWindow* window, FullScreenStep step, WebKitWebView* view,
                      std::optional<WindowRect>& before) {
    if (!window || step == FullScreenStep::None)
        return;
    const std::vector<Monitor> monitors = gdkMonitors();
    const Monitor* primary = primaryMonitor(monitors);
    // A Wayland client knows neither where its window is nor may it say
    // where it goes; and its decorations are its own (drawn by GTK), which
    // full screen hides by itself. Taking them away and back would change
    // the size GTK asks the compositor for on the way back.
    const bool placedByClient = !onWayland(window);
    // A check still running from an earlier exit has nothing to put right
    // any more.
    stopSizeCheck(window);
    if (step == FullScreenStep::Enter) {
        WindowRect kept;
        gtk_window_get_position(window, &kept.x, &kept.y);
        gtk_window_get_size(window, &kept.width, &kept.height);
        before = kept;
        if (placedByClient)
            gtk_window_set_decorated(window, FALSE);
        gtk_window_deiconify(window);
        const int index = primaryMonitorIndex();
        if (index >= 0)
            gtk_window_fullscreen_on_monitor(window, gtk_window_get_screen(window), index);
        else
            gtk_window_fullscreen(window);
        if (placedByClient)
            place(window, fullScreenPlacementOn(primary));
    } else {
        const WindowRect back = before ? *before : normalPlacementOn(primary);
        before.reset();
        gtk_window_unfullscreen(window);
        if (placedByClient)
            gtk_window_set_decorated(window, TRUE);
        gtk_window_unmaximize(window);
        gtk_window_deiconify(window);
        if (placedByClient)
            place(window, back);
        else
            gtk_window_resize(window, back.width, back.height);
        startSizeCheck(window, back);
        endPageFullScreen(view);
    }
    gtk_window_present(window);
}

namespace {

gboolean onEnterFullscreen(WebKitWebView* view, gpointer data) noexcept {
    g_object_set_data(G_OBJECT(view), kPageFullScreen, GINT_TO_POINTER(1));
    try {
        static_cast<ShellView*>(data)->applyFullScreenRequest(1);
    } catch (...) {
    }
    // WebKit goes on to put the element in full screen inside the page.
    return FALSE;
}

gboolean onLeaveFullscreen(WebKitWebView* view, gpointer data) noexcept {
    g_object_set_data(G_OBJECT(view), kPageFullScreen, nullptr);
    try {
        static_cast<ShellView*>(data)->applyFullScreenRequest(0);
    } catch (...) {
    }
    return FALSE;
}

} // namespace

void routePageFullScreen(WebKitWebView* view, ShellView& shell) {
    g_signal_connect(view, "enter-fullscreen", G_CALLBACK(onEnterFullscreen), &shell);
    g_signal_connect(view, "leave-fullscreen", G_CALLBACK(onLeaveFullscreen), &shell);
}

} // namespace marvix
