#include "browser/desktop_gtk.h"

#include "common/logging.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace marvix {

namespace {

// The heads of an X server that joins several screens with Xinerama. GTK 3
// reads monitors from RandR only, and such a server's RandR (where it has
// one) describes its first screen alone. Empty when Xinerama is off.
std::vector<Monitor> xineramaHeads(GdkDisplay* display) {
    std::vector<Monitor> heads;
    if (!GDK_IS_X11_DISPLAY(display))
        return heads;
    Display* x = gdk_x11_display_get_xdisplay(display);
    int eventBase = 0, errorBase = 0;
    if (!XineramaQueryExtension(x, &eventBase, &errorBase) || !XineramaIsActive(x))
        return heads;
    int count = 0;
    XineramaScreenInfo* screens = XineramaQueryScreens(x, &count);
    for (int i = 0; screens && i < count; ++i) {
        Monitor m;
        m.x = screens[i].x_org;
        m.y = screens[i].y_org;
        m.width = screens[i].width;
        m.height = screens[i].height;
        heads.push_back(m);
    }
    if (screens)
        XFree(screens);
    return heads;
}

} // namespace

std::vector<Monitor> gdkMonitors() {
    std::vector<Monitor> monitors;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return monitors;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (!monitor)
            continue;
        GdkRectangle geometry;
        gdk_monitor_get_geometry(monitor, &geometry);
        Monitor m;
        m.x = geometry.x;
        m.y = geometry.y;
        m.width = geometry.width;
        m.height = geometry.height;
        m.primary = gdk_monitor_is_primary(monitor);
        monitors.push_back(m);
    }
    // Where Xinerama sees more of the desktop than RandR, its heads are the
    // desktop's monitors; the primary stays the one RandR names, when a head
    // matches it, else the first head.
    std::vector<Monitor> heads = xineramaHeads(display);
    if (heads.size() > monitors.size()) {
        const Monitor* primary = primaryMonitor(monitors);
        bool marked = false;
        for (Monitor& head : heads) {
            if (!marked && primary && primary->primary && head.x == primary->x &&
                head.y == primary->y && head.width == primary->width &&
                head.height == primary->height)
                head.primary = marked = true;
        }
        if (!marked)
            heads.front().primary = true;
        return heads;
    }
    return monitors;
}

GdkDesktop::GdkDesktop(const std::string& summaryPath) {
    m_display = gdk_display_get_default();
    m_screen = m_display ? gdk_display_get_default_screen(m_display) : nullptr;
    m_monitors = gdkMonitors();
    if (!summaryPath.empty())
        m_summary =
            std::make_unique<ScreenSummaryWriter>(summaryPath, summarizeScreens(m_monitors));
    if (m_display) {
        g_object_ref(m_display);
        m_added = g_signal_connect(m_display, "monitor-added", G_CALLBACK(onMonitorAdded), this);
        m_removed =
            g_signal_connect(m_display, "monitor-removed", G_CALLBACK(onMonitorRemoved), this);
    }
    // A monitor moved, resized or made primary changes the second screen's
    // region without adding or removing one.
    if (m_screen) {
        g_object_ref(m_screen);
        m_changed =
            g_signal_connect(m_screen, "monitors-changed", G_CALLBACK(onMonitorsChanged), this);
    }
}

GdkDesktop::~GdkDesktop() {
    if (m_screen) {
        g_signal_handler_disconnect(m_screen, m_changed);
        g_object_unref(m_screen);
    }
    if (m_display) {
        g_signal_handler_disconnect(m_display, m_added);
        g_signal_handler_disconnect(m_display, m_removed);
        g_object_unref(m_display);
    }
}

void GdkDesktop::onMonitorAdded(GdkDisplay*, GdkMonitor*, gpointer self) {
    static_cast<GdkDesktop*>(self)->refresh();
}

void GdkDesktop::onMonitorRemoved(GdkDisplay*, GdkMonitor*, gpointer self) {
    static_cast<GdkDesktop*>(self)->refresh();
}

void GdkDesktop::onMonitorsChanged(GdkScreen*, gpointer self) {
    static_cast<GdkDesktop*>(self)->refresh();
}

void GdkDesktop::refresh() {
    // Called from GDK's signal emission: nothing may leave here.
    try {
        m_monitors = gdkMonitors();
        if (m_summary)
            m_summary->publish(summarizeScreens(m_monitors));
    } catch (...) {
    }
}

std::vector<Monitor> GdkDesktop::monitors() {
    return m_monitors;
}

namespace {

void giveText(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
    const auto* text = static_cast<const std::string*>(data);
    gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

void dropText(GtkClipboard*, gpointer data) {
    delete static_cast<std::string*>(data);
}

// Hands the clipboard's contents to a clipboard manager, if the desktop
// runs one, so the text stays after the client has gone. It runs after the
// page has had its answer: waiting for the manager is no business of the
// page's script.
gboolean storeForManagers(gpointer) {
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    return G_SOURCE_REMOVE;
}

} // namespace

bool GdkDesktop::setClipboardText(const std::string& text) {
    // The clipboard belongs to a seat, and on Wayland taking it needs the
    // seat's keyboard: a compositor without one (a kiosk, a headless
    // compositor) gives GTK nothing to hold the selection with, and GTK
    // would crash trying.
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    if (!seat) {
        writeSoftwareLogUtf8("clipboard: the display has no seat, text not copied");
        return false;
    }
#ifdef GDK_WINDOWING_WAYLAND
    // GDK always gives a Wayland seat a keyboard device of its own (and
    // counts it among the seat's capabilities); whether the compositor's
    // seat has a keyboard shows in the devices GDK made for what the
    // compositor announced. An X server keeps the selection without any
    // keyboard, so X11 needs no such check.
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        GList* keyboards = gdk_seat_get_slaves(seat, GDK_SEAT_CAPABILITY_KEYBOARD);
        const bool hasKeyboard = keyboards != nullptr;
        g_list_free(keyboards);
        if (!hasKeyboard) {
            writeSoftwareLogUtf8("clipboard: the seat has no keyboard, text not copied");
            return false;
        }
    }
#endif
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard)
        return false;
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    auto* owned = new std::string(text);
    // True once the X server made us the owner of the CLIPBOARD selection;
    // from then on every reader gets the text from dropText's string.
    const gboolean taken =
        gtk_clipboard_set_with_data(clipboard, targets, count, giveText, dropText, owned);
    if (!taken)
        delete owned;
    gtk_target_table_free(targets, count);
    gtk_target_list_unref(list);
    if (taken) {
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        g_idle_add(storeForManagers, nullptr);
    }
    return taken;
}

} // namespace marvix
