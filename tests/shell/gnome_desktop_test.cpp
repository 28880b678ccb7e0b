// The client on the GNOME desktop as Debian 12 ships it: the real host
// under GNOME's compositor (mutter, headless, with virtual monitors and
// Xwayland, on a session bus of the test's own), with WAYLAND_DISPLAY and
// DISPLAY both set as GNOME sets them.
#include "browser/window_placement.h"
#include "common/product.h"
#include "common/text.h"
#include "tests/shell/browser_fixture.h"
#include "tests/shell/mutter_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <gtest/gtest.h>

#include <thread>

using namespace marvix;
using namespace marvix::test;

namespace {

const std::string kTitle = toUtf8(hostWindowTitle());

// A window as the window manager shows it: the client area and the frame
// around it.
struct Placed {
    unsigned long id = 0;
    int x = 0, y = 0, width = 0, height = 0;       // the client area
    long left = 0, right = 0, top = 0, bottom = 0; // the frame's edges
    std::string text() const {
        return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) + "x" +
               std::to_string(height) + " frame " + std::to_string(left) + "," +
               std::to_string(top) + "," + std::to_string(right) + "," + std::to_string(bottom);
    }
    int frameX() const { return x - static_cast<int>(left); }
    int frameY() const { return y - static_cast<int>(top); }
};

// The X side of the session, through the window manager's own lists
// (EWMH): a reparenting window manager puts every client in a frame of its
// own, so the root's children are frames, not the clients.
class Wm {
public:
    Wm() : m_display(XOpenDisplay(nullptr)) {}
    ~Wm() {
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool ok() const { return m_display; }
    Display* display() const { return m_display; }

    std::vector<unsigned long> windowList(const char* property) {
        std::vector<unsigned long> ids;
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, DefaultRootWindow(m_display), atom(property), 0, 4096,
                               False, XA_WINDOW, &type, &format, &count, &after,
                               &data) == Success &&
            data && format == 32) {
            auto* windows = reinterpret_cast<unsigned long*>(data);
            ids.assign(windows, windows + count);
        }
        if (data)
            XFree(data);
        return ids;
    }

    std::optional<Placed> hostWindow(pid_t pid) {
        for (unsigned long id : windowList("_NET_CLIENT_LIST")) {
            if (cardinal(id, "_NET_WM_PID") != static_cast<long>(pid) || name(id) != kTitle)
                continue;
            return placed(id);
        }
        return std::nullopt;
    }

    std::optional<Placed> placed(unsigned long id) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(m_display, id, &attributes) || attributes.map_state != IsViewable)
            return std::nullopt;
        Placed p;
        p.id = id;
        Window child;
        XTranslateCoordinates(m_display, id, DefaultRootWindow(m_display), 0, 0, &p.x, &p.y,
                              &child);
        p.width = attributes.width;
        p.height = attributes.height;
        std::vector<long> extents = cardinals(id, "_NET_FRAME_EXTENTS");
        if (extents.size() == 4) {
            p.left = extents[0];
            p.right = extents[1];
            p.top = extents[2];
            p.bottom = extents[3];
        }
        return p;
    }

    unsigned long activeWindow() {
        std::vector<unsigned long> active = windowList("_NET_ACTIVE_WINDOW");
        return active.empty() ? 0 : active[0];
    }

    // Index in the window manager's stacking order, bottom first; -1 when
    // it does not list the window.
    int stackingIndex(unsigned long id) {
        std::vector<unsigned long> order = windowList("_NET_CLIENT_LIST_STACKING");
        for (size_t i = 0; i < order.size(); ++i)
            if (order[i] == id)
                return static_cast<int>(i);
        return -1;
    }

    // Asks the window manager to activate `id`, as a pager (a task bar) does,
    // which GNOME grants without looking at the time.
    void activate(unsigned long id) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = id;
        event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2; // a pager
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_display, DefaultRootWindow(m_display), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(m_display);
    }

    // A plain window over the whole first monitor, titled `title`.
    unsigned long cover(const std::string& title) {
        const Window w = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1920,
                                             1080, 0, 0, 0x808080);
        XStoreName(m_display, w, title.c_str());
        XMapRaised(m_display, w);
        XFlush(m_display);
        return w;
    }

private:
    Atom atom(const char* name) { return XInternAtom(m_display, name, False); }

    std::vector<long> cardinals(unsigned long id, const char* property) {
        std::vector<long> values;
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, id, atom(property), 0, 16, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data) == Success &&
            data && format == 32) {
            auto* v = reinterpret_cast<long*>(data);
            values.assign(v, v + count);
        }
        if (data)
            XFree(data);
        return values;
    }
    long cardinal(unsigned long id, const char* property) {
        std::vector<long> v = cardinals(id, property);
        return v.empty() ? -1 : v[0];
    }
    std::string name(unsigned long id) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string text;
        if (XGetWindowProperty(m_display, id, atom("_NET_WM_NAME"), 0, 1024, False,
                               atom("UTF8_STRING"), &type, &format, &count, &after,
                               &data) == Success &&
            data)
            text.assign(reinterpret_cast<char*>(data), count);
        if (data)
            XFree(data);
        return text;
    }

    Display* m_display;
};

class GnomeDesktop : public ::testing::Test {
protected:
    void startSession(const std::vector<std::string>& monitors) {
        session.emplace(monitors);
        if (session->missing())
            GTEST_SKIP() << "mutter is not installed (Debian: apt-get install mutter xwayland): "
                         << session->failure();
        ASSERT_TRUE(session->ok()) << session->failure();
    }
    // The host window once the window manager shows it, waited for.
    Placed waitHostWindow(Wm& wm, HostProcess& host) {
        std::optional<Placed> placed;
        EXPECT_TRUE(eventually([&] { return (placed = wm.hostWindow(host.pid())).has_value(); }))
            << host.output();
        return placed.value_or(Placed{});
    }
    // Waits until the host window sits as `wanted` says (frame position,
    // client size); empty then, else what it showed last.
    std::string waitPlacement(Wm& wm, HostProcess& host, int frameX, int frameY, int width,
                              int height) {
        std::string seen;
        if (eventually([&] {
                std::optional<Placed> p = wm.hostWindow(host.pid());
                seen = p ? p->text() : "no host window";
                return p && p->frameX() == frameX && p->frameY() == frameY && p->width == width &&
                       p->height == height;
            }))
            return {};
        return seen;
    }

    std::optional<MutterSession> session;
};

// As a GNOME user meets it: the client runs through Xwayland, sits at the
// right edge of the primary monitor, sees both monitors, copies for other
// programs, comes back from full screen exactly where it was, and a second
// start brings it forward.
TEST_F(GnomeDesktop, XwaylandPlacesScreensClipboardFullScreenAndSecondStart) {
    startSession({"1920x1080", "1280x1024"});
    Wm wm;
    ASSERT_TRUE(wm.ok()) << "cannot reach Xwayland at " << session->xDisplay();
    HostProcess host;
    host.start("desktop.html");
    EXPECT_EQ(host.waitReport("screens"), R"({"count":2,"region":[1920,0,1280,1024]})")
        << host.output();
    waitHostWindow(wm, host);
    const WindowRect normal = normalPlacement(1920, 1080);
    EXPECT_EQ(waitPlacement(wm, host, normal.x, normal.y, normal.width, normal.height), "")
        << "the narrow window at the right edge of the primary monitor";
    // xdotool walks every window of the server and gives up when one goes
    // away under it (the window manager's own come and go), so it may take
    // more than one try.
    EXPECT_TRUE(
        eventually([] { return xdotool("search --class CEFCLIENT"); }, std::chrono::seconds(5)))
        << "X11 tools find the window";
    EXPECT_NE(host.softwareLog().find("display backend x11 (auto: X display " +
                                      session->xDisplay() + " reachable)"),
              std::string::npos)
        << host.softwareLog();

    // Another X client reads what the page copied.
    host.raiseFlag("copy");
    EXPECT_EQ(host.waitReport("copy"), "true");
    EXPECT_EQ(readClipboard(), "中文");

    // Full screen covers the primary monitor; leaving gives back exactly the
    // place and size of before, each time.
    const Placed before = *wm.hostWindow(host.pid());
    for (const char* round : {"1", "2"}) {
        host.raiseFlag(std::string("enter") + round);
        EXPECT_EQ(host.waitReport(std::string("enter") + round), "0");
        // Full screen has no frame: the client area is the whole monitor.
        std::string seen;
        EXPECT_TRUE(eventually([&] {
            std::optional<Placed> p = wm.hostWindow(host.pid());
            seen = p ? p->text() : "no host window";
            return p && p->x == 0 && p->y == 0 && p->width == 1920 && p->height == 1080;
        })) << "full screen "
            << round << ": " << seen;
        host.raiseFlag(std::string("leave") + round);
        EXPECT_EQ(host.waitReport(std::string("leave") + round), "0");
        EXPECT_EQ(
            waitPlacement(wm, host, before.frameX(), before.frameY(), before.width, before.height),
            "")
            << "back from full screen " << round << ", before: " << before.text();
    }

    // Something else covers the window and has the focus; a second start
    // brings the window forward and makes it the active one.
    Wm other;
    const unsigned long cover = other.cover("cover");
    ASSERT_TRUE(eventually([&] { return other.stackingIndex(cover) >= 0; }));
    other.activate(cover);
    ASSERT_TRUE(eventually([&] { return wm.activeWindow() == cover; }))
        << "the cover never became active";
    const unsigned long hostId = wm.hostWindow(host.pid())->id;
    EXPECT_LT(wm.stackingIndex(hostId), wm.stackingIndex(cover));
    EXPECT_EQ(host.runAgain(), 0);
    EXPECT_TRUE(eventually([&] { return wm.activeWindow() == hostId; }))
        << "active: " << wm.activeWindow() << ", host window " << hostId;
    EXPECT_GT(wm.stackingIndex(hostId), wm.stackingIndex(cover));
    EXPECT_EQ(host.stop(), 0);
}

// The size the page saw last; empty before any.
std::string lastSize(const HostProcess& host) {
    std::string size;
    for (const std::string& r : host.reports())
        if (r.rfind("size=", 0) == 0)
            size = r.substr(5);
    return size;
}

// Natively on Wayland (asked for in service.ini): a compositor without a
// keyboard (mutter headless has none) has no clipboard to give; the page
// learns so, the log says why, and the client goes on. Full screen covers
// the monitor and gives back the size of before, each time.
TEST_F(GnomeDesktop, NativeWaylandCopyWithoutAKeyboardIsFalseAndTheClientGoesOn) {
    startSession({"1920x1080"});
    HostProcess host;
    writeFile(host.appDir() + "service.ini", "[Service]\n[Shell]\ndisplayBackend=wayland\n");
    host.start("desktop.html");
    EXPECT_EQ(host.waitReport("screens"), R"({"count":1,"region":[0,0,0,0]})") << host.output();
    host.raiseFlag("copy");
    EXPECT_EQ(host.waitReport("copy"), "false");
    host.raiseFlag("copyUnicode");
    EXPECT_EQ(host.waitReport("copyUnicode"), "false");
    host.raiseFlag("alive");
    EXPECT_EQ(host.waitReport("alive"), "yes") << "the client went on";

    std::string before;
    ASSERT_TRUE(eventually([&] { return !(before = lastSize(host)).empty(); }));
    for (const char* round : {"1", "2"}) {
        host.raiseFlag(std::string("enter") + round);
        EXPECT_EQ(host.waitReport(std::string("enter") + round), "0");
        EXPECT_TRUE(eventually([&] { return lastSize(host) == "1920x1080"; }))
            << "full screen " << round << ": " << lastSize(host);
        host.raiseFlag(std::string("leave") + round);
        EXPECT_EQ(host.waitReport(std::string("leave") + round), "0");
        EXPECT_TRUE(eventually([&] { return lastSize(host) == before; }))
            << "back from full screen " << round << ": " << lastSize(host) << ", before " << before;
    }
    const std::string log = host.softwareLog();
    EXPECT_NE(log.find("display backend wayland ([Shell] displayBackend=wayland)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("on Wayland the compositor places every window"), std::string::npos) << log;
    EXPECT_EQ(count(log, "clipboard: the seat has no keyboard, text not copied"), 2) << log;
    EXPECT_EQ(host.stop(), 0);
}

// The counter's two monitors mirrored; "扩展副屏" puts the customer's
// monitor right of the primary through GNOME's own display configuration,
// and the page's answer is what the desktop shows afterwards.
TEST_F(GnomeDesktop, ExtendDualviewThroughTheDisplayConfiguration) {
    startSession({"1920x1080", "1920x1080"});
    const std::string call = "org.gnome.Mutter.DisplayConfig.";
    const std::vector<std::string> gdbus = {"gdbus",
                                            "call",
                                            "--session",
                                            "--dest",
                                            "org.gnome.Mutter.DisplayConfig",
                                            "--object-path",
                                            "/org/gnome/Mutter/DisplayConfig",
                                            "--method"};
    auto method = [&](const std::string& name, std::vector<std::string> args = {}) {
        std::vector<std::string> command = gdbus;
        command.push_back(call + name);
        command.insert(command.end(), args.begin(), args.end());
        return session->run(command);
    };
    const std::optional<std::string> state = method("GetCurrentState");
    ASSERT_TRUE(state) << session->log();
    const std::string serial = state->substr(8, state->find(',') - 8); // "(uint32 N, ..."
    ASSERT_TRUE(method("ApplyMonitorsConfig",
                       {serial, "1",
                        "[(0, 0, 1.0, 0, true, [('Meta-0', '1920x1080@60.000', @a{sv} {}), "
                        "('Meta-1', '1920x1080@60.000', @a{sv} {})])]",
                        "@a{sv} {}"}))
        << "mirroring the two monitors: " << session->log();
    const std::string mirrored = method("GetCurrentState").value_or("");
    ASSERT_NE(mirrored.find("[(0, 0, 1.0, uint32 0, true, [('Meta-0', 'MetaVendor', "
                            "'MetaVirtualMonitor', '0x00'), ('Meta-1',"),
              std::string::npos)
        << mirrored;

    HostProcess host;
    host.start("desktop.html");
    ASSERT_TRUE(host.waitReport("screens")) << host.output();
    host.raiseFlag("extend");
    EXPECT_EQ(host.waitReport("extend"), "true") << host.output() << host.softwareLog();
    const std::string after = method("GetCurrentState").value_or("");
    EXPECT_NE(after.find("[(0, 0, 1.0, uint32 0, true, [('Meta-0', 'MetaVendor', "
                         "'MetaVirtualMonitor', '0x00')], @a{sv} {}), (1920, 0, 1.0, 0, false, "
                         "[('Meta-1', 'MetaVendor', 'MetaVirtualMonitor', '0x01')]"),
              std::string::npos)
        << after;
    EXPECT_EQ(host.stop(), 0);
}

} // namespace
