/*
 * Runs a throwaway X server and looks at windows, clipboard and pointer on it, or on $DISPLAY when
 * the display string is empty. The constructor learns the server's number through a pipe and turns
 * it into the ":N" string that the free functions accept. Those functions keep no state: the
 * rectangle queries open and close an Xlib connection per call, while clipboard and clicks run an
 * external program through runX with DISPLAY set in the child's environment.
 */
#include "tests/shell/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <glib.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace marvix::test {

PrivateXServer::PrivateXServer(const std::string& program,
                               const std::vector<std::string>& arguments) {
    int ready[2];
    if (pipe(ready) != 0)
        return;
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // The server inherits the pipe's write end across the exec, so the pipe is made without
    // close-on-exec and the descriptor's number is passed as text.
    args.insert(args.end(), {"-displayfd", std::to_string(ready[1]), "-nolisten", "tcp"});
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change between here and the exec.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        close(ready[0]);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // If the parent kept this write end open, read would never report end of file when the child
    // exits early.
    close(ready[1]);
    // The server writes its display number once it accepts connections.
    std::string number;
    pollfd entry{ready[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A failed fork skips the loop. Each poll lasts at most 200 ms so the deadline is checked
    // again. "7\n" gives ":7"; end of file before any digit leaves the display empty.
    while (m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(&entry, 1, 200) > 0) {
            char c;
            const ssize_t got = read(ready[0], &c, 1);
            if (got != 1 || c == '\n')
                break;
            number += c;
        }
    }
    close(ready[0]);
    if (!number.empty())
        m_display = ":" + number;
}

PrivateXServer::~PrivateXServer() {
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status = 0;
    // Allows about 100 x 50 ms = 5 s for a normal exit. waitpid returns 0 while the server runs;
    // once it has been reaped, the next call returns -1, so the SIGKILL branch is skipped.
    for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(m_pid, &status, WNOHANG) == 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
}

std::string describe(const XRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

namespace {

Display* open(const std::string& display) {
    return XOpenDisplay(display.empty() ? nullptr : display.c_str());
}

// Fills text from a format 8 property or number from a format 32 one and leaves the other output
// alone. At most 1024 four-byte units (4096 bytes) are fetched.
bool property(Display* d, Window w, Atom name, Atom type, std::string& text, long& number) {
    Atom actual;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, name, 0, 1024, False, type, &actual, &format, &items, &after,
                           &data) != Success ||
        !data)
        return false;
    // Xlib delivers format 32 items as C longs, even where long has 64 bits, hence the cast to
    // long rather than to a 32-bit type.
    if (format == 8)
        text.assign(reinterpret_cast<char*>(data), items);
    else if (format == 32 && items >= 1)
        number = *reinterpret_cast<long*>(data);
    XFree(data);
    return true;
}

} // namespace

XRect rootRect(const std::string& display) {
    XRect r;
    // When the display cannot be opened, the rectangle stays all zero.
    if (Display* d = open(display)) {
        r.width = DisplayWidth(d, DefaultScreen(d));
        r.height = DisplayHeight(d, DefaultScreen(d));
        XCloseDisplay(d);
    }
    return r;
}

std::optional<XRect> windowRect(const std::string& title, pid_t pid, const std::string& display) {
    Display* d = open(display);
    if (!d)
        return std::nullopt;
    const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom wmPid = XInternAtom(d, "_NET_WM_PID", False);
    const Window root = DefaultRootWindow(d);
    std::optional<XRect> found;
    // A window manager puts the client window inside a frame: look down the
    // whole tree.
    std::function<void(Window)> visit = [&](Window w) {
        std::string text;
        long owner = 0;
        std::string unused;
        long none = 0;
        XWindowAttributes a;
        if (!found && property(d, w, name, utf8, text, none) && text == title &&
            property(d, w, wmPid, XA_CARDINAL, unused, owner) && owner == pid &&
            XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
            // The attributes give a position relative to the parent, which may be a frame.
            // Translating the window's own 0,0 gives root coordinates: a client at 4,24 in a frame
            // at 100,50 yields 104,74.
            int x = 0, y = 0;
            Window child;
            XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
            found = XRect{x, y, a.width, a.height};
            return;
        }
        Window r, parent, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(d, w, &r, &parent, &children, &count)) {
            // The walk is depth first and stops at the first match, since found is tested before
            // each child.
            for (unsigned i = 0; i < count && !found; ++i)
                visit(children[i]);
            if (children)
                XFree(children);
        }
    };
    visit(root);
    XCloseDisplay(d);
    return found;
}

std::optional<XRect> waitWindowRect(const std::string& title, pid_t pid, const XRect& wanted,
                                    const std::string& display) {
    std::optional<XRect> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Looks at least once, and the result is from the latest look: nullopt if the window had gone
    // by then, even if an earlier look found it.
    do {
        seen = windowRect(title, pid, display);
        if (seen && *seen == wanted)
            return seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return seen;
}

namespace {

bool runX(std::vector<std::string> args, const std::string& display, std::string* out) {
    gchar** inherited = g_get_environ();
    // g_environ_setenv may reallocate the array, so its return value replaces the old pointer.
    // Only this copy changes, not the test's own environment.
    if (!display.empty())
        inherited = g_environ_setenv(inherited, "DISPLAY", display.c_str(), TRUE);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar* text = nullptr;
    gint status = -1;
    const gboolean ran = g_spawn_sync(nullptr, argv.data(), inherited, G_SPAWN_SEARCH_PATH, nullptr,
                                      nullptr, out ? &text : nullptr, nullptr, &status, nullptr);
    g_strfreev(inherited);
    if (out && text)
        *out = text;
    g_free(text);
    // True only if the program could be started and also exited with status 0.
    return ran && g_spawn_check_wait_status(status, nullptr);
}

} // namespace

std::optional<std::string> readClipboard(const std::string& display) {
    std::string text;
    if (!runX({"xclip", "-o", "-selection", "clipboard"}, display, &text))
        return std::nullopt;
    return text;
}

bool clickAt(int x, int y, const std::string& display) {
    return runX({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"},
                display, nullptr);
}

} // namespace marvix::test
