/*
 * Runs a private X server for a test and looks at or drives the screen named by $DISPLAY.
 * PrivateScreen sets that variable, and the functions that inspect windows or pixels each open a
 * short Connection to it, so they need no shared display handle. Pointer, keys and clipboard go
 * through external programs, which inherit the same variable. A server or display that cannot be
 * reached shows up as an empty, zero or false result instead of an exception, and eventually() is
 * there to wait for states that take time.
 */
#include "tests/shell/screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace marvix::test {

namespace {

// How long a server may take to come up on a loaded machine.
constexpr auto kServerStartLimit = std::chrono::seconds(60);

} // namespace

PrivateScreen::PrivateScreen() : PrivateScreen("Xvfb", {"-screen", "0", "1920x1080x24"}) {}

PrivateScreen::PrivateScreen(const std::string& program,
                             const std::vector<std::string>& arguments) {
    // The server writes its display number to this descriptor once it
    // accepts clients.
    const int readyFd = 100;
    // The caller's arguments come before the fixed ones, and -displayfd names the descriptor that
    // ReadyProcess is told to read.
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    args.insert(args.end(),
                {"-displayfd", std::to_string(readyFd), "-nolisten", "tcp", "-noreset"});
    m_server = std::make_unique<ReadyProcess>(std::move(args), readyFd, "", kServerStartLimit);
    if (!m_server->ok()) {
        m_missing = m_server->missing();
        m_failure = m_server->failure();
        return;
    }
    // The server reports a bare number, so "5" becomes ":5". m_display is filled only on this
    // path, which is why ok() can test it for being empty.
    m_display = ":" + m_server->line();
    if (const char* current = std::getenv("DISPLAY"))
        m_previousDisplay = current;
    setenv("DISPLAY", m_display.c_str(), 1);
}

PrivateScreen::~PrivateScreen() {
    // The server itself stops with m_server.
    if (!ok())
        return;
    // This runs before the members are destroyed, so $DISPLAY already names the earlier screen
    // when the server stops. After a failed start the variable was not changed, and the return
    // above leaves it alone.
    if (m_previousDisplay)
        setenv("DISPLAY", m_previousDisplay->c_str(), 1);
    else
        unsetenv("DISPLAY");
}

bool holdDisplay(std::chrono::seconds timeout) {
    // The mutex guards `held`, so threads calling together open one connection between them. Once
    // it is open, later calls return true without looking at $DISPLAY again.
    static std::mutex lock;
    static Display* held = nullptr;
    std::lock_guard<std::mutex> hold(lock);
    if (held)
        return true;
    if (!std::getenv("DISPLAY"))
        return false;
    eventually(
        [] {
            held = XOpenDisplay(nullptr);
            return held != nullptr;
        },
        timeout);
    // Kept open on purpose until the process ends.
    return held != nullptr;
}

namespace {

// Xlib ignores the return value of an error handler; returning at all is what keeps the process
// running.
int ignoreXErrors(Display*, XErrorEvent*) {
    return 0;
}

// A connection to $DISPLAY for one look at the screen. The hosts' windows
// come and go between two requests (a box closes, the LoadingDialog goes), so
// an error about a window that is gone is to be expected: the request then
// fails as usual instead of Xlib's default handler ending the test process.
struct Connection {
    Display* display = nullptr;
    Connection() {
        static std::once_flag once;
        // The handler belongs to the whole process, not to one display, so it is installed once,
        // before the first Connection opens.
        std::call_once(once, [] { XSetErrorHandler(ignoreXErrors); });
        display = XOpenDisplay(nullptr);
    }
    ~Connection() {
        if (display)
            XCloseDisplay(display);
    }
};

// Reads a property of 32-bit items, at most 16 of them. Xlib hands such items over as unsigned
// long, 8 bytes each on 64-bit Linux, hence the cast to that type and not to uint32_t. A property
// the window does not have leaves `data` null and gives false.
bool cardinals(Display* display, Window window, Atom property, std::vector<unsigned long>& out) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 16, False, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success ||
        !data)
        return false;
    auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + items);
    XFree(data);
    return format == 32;
}

std::string utf8Title(Display* display, Window window) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::string title;
    // The length counts 4-byte units, so up to 4096 bytes of title are read. A window without this
    // property gets an empty title.
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024,
                           False, XInternAtom(display, "UTF8_STRING", False), &type, &format,
                           &items, &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), items);
        XFree(data);
    }
    return title;
}

} // namespace

std::vector<pid_t> webProcessesOf(pid_t pid) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    while (dirent* entry = readdir(proc)) {
        // atoi gives 0 for names such as "self", so only the numbered process folders pass the
        // check.
        const pid_t child = static_cast<pid_t>(std::atoi(entry->d_name));
        if (child <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...
        const size_t open = line.find('('), close = line.rfind(')');
        // A process can end between readdir() and the read; its line is then empty and it is
        // skipped.
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        int parent = 0;
        char state = 0;
        // The kernel keeps 15 characters of a process name, so "WebKitWebProcess" appears here
        // without its last letter. Parsing starts after the last ')': from " S 790" it takes the
        // state S and the parent 790.
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == pid && comm.rfind("WebKitWebProces", 0) == 0)
            found.push_back(child);
    }
    closedir(proc);
    return found;
}

std::string describe(const ScreenWindow& window) {
    return std::to_string(window.x) + "," + std::to_string(window.y) + " " +
           std::to_string(window.width) + "x" + std::to_string(window.height);
}

bool placedAt(const ScreenWindow& window, int x, int y, int width, int height) {
    return window.x == x && window.y == y && window.width == width && window.height == height;
}

// Only width and height are filled in; x and y stay 0, so the result also works as the rectangle
// of a full-screen capture().
ScreenWindow screenSize() {
    ScreenWindow screen;
    Connection c;
    if (c.display) {
        screen.width = DisplayWidth(c.display, DefaultScreen(c.display));
        screen.height = DisplayHeight(c.display, DefaultScreen(c.display));
    }
    return screen;
}

std::vector<ScreenWindow> visibleWindows(pid_t pid) {
    std::vector<ScreenWindow> found;
    Connection c;
    if (!c.display)
        return found;
    Display* display = c.display;
    const Atom netWmPid = XInternAtom(display, "_NET_WM_PID", False);
    const Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    // Only direct children of the root window are listed, in stacking order from the bottom. That
    // also makes the x and y read below screen coordinates, as they are relative to the parent.
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return found;
    for (unsigned i = 0; i < count; ++i) {
        std::vector<unsigned long> owner;
        // The owner is what the window itself declares in _NET_WM_PID; a window without it matches
        // no process.
        if (!cardinals(display, children[i], netWmPid, owner) || owner.size() != 1 ||
            static_cast<pid_t>(owner[0]) != pid)
            continue;
        XWindowAttributes attributes;
        // A window may close after the query. The request then returns 0, thanks to
        // ignoreXErrors(), and the window is left out.
        if (!XGetWindowAttributes(display, children[i], &attributes) ||
            attributes.map_state != IsViewable)
            continue;
        ScreenWindow window;
        window.id = children[i];
        window.title = utf8Title(display, children[i]);
        window.x = attributes.x;
        window.y = attributes.y;
        window.width = attributes.width;
        window.height = attributes.height;
        window.overrideRedirect = attributes.override_redirect;
        // Motif hints: flags, functions, decorations, ...; bit 1 of the
        // flags says the decorations field counts.
        std::vector<unsigned long> hints;
        // Hints of 2, 0, 0 mean undecorated: bit 1 is set and the third value is 0. With flags of
        // 0 the third value is ignored and `decorated` keeps its default, true.
        if (cardinals(display, children[i], motif, hints) && hints.size() >= 3 && (hints[0] & 2))
            window.decorated = hints[2] != 0;
        found.push_back(window);
    }
    if (children)
        XFree(children);
    return found;
}

std::vector<ScreenWindow> visibleWindows(pid_t pid, const std::string& title) {
    std::vector<ScreenWindow> titled;
    for (const ScreenWindow& w : visibleWindows(pid))
        if (w.title == title)
            titled.push_back(w);
    return titled;
}

std::vector<uint32_t> capture(const ScreenWindow& window) {
    std::vector<uint32_t> pixels;
    Connection c;
    if (!c.display || window.width <= 0 || window.height <= 0)
        return pixels;
    // The image is taken from the root window, so whatever covers the window is in it too. A
    // rectangle reaching beyond the screen makes the request fail, which gives an empty vector.
    XImage* image = XGetImage(c.display, DefaultRootWindow(c.display), window.x, window.y,
                              static_cast<unsigned>(window.width),
                              static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
    if (!image)
        return pixels;
    pixels.reserve(static_cast<size_t>(window.width) * window.height);
    // The pixel at (x, y) of the rectangle ends up at index y * width + x; the mask removes bits
    // above the 24 of the colour.
    for (int y = 0; y < window.height; ++y)
        for (int x = 0; x < window.width; ++x)
            pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
    XDestroyImage(image);
    return pixels;
}

std::optional<std::string> readClipboard() {
    // xclip and xdotool are not ours: the ASan build's preloaded runtime
    // stays out of them too.
    FILE* pipe = popen("env -u LD_PRELOAD xclip -o -selection clipboard 2>/dev/null", "r");
    if (!pipe)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text.append(buffer, got);
    const int status = pclose(pipe);
    // The exit status separates a clipboard holding empty text, returned as an empty string, from
    // a failed xclip.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

bool xdotool(const std::string& arguments) {
    // The shell splits `arguments`, so special characters in them need quoting by the caller.
    const std::string command = "env -u LD_PRELOAD xdotool " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

bool clickScreen(int x, int y, int button, const std::string& modifiers) {
    // Everything goes into one xdotool run, in order: (10, 20), button 3 and "ctrl" give
    // "mousemove 10 20 keydown ctrl click 3 keyup ctrl". The keyup must come last, or the modifier
    // would stay pressed for later input.
    std::string command = "mousemove " + std::to_string(x) + " " + std::to_string(y);
    if (!modifiers.empty())
        command += " keydown " + modifiers;
    command += " click " + std::to_string(button);
    if (!modifiers.empty())
        command += " keyup " + modifiers;
    return xdotool(command);
}

bool keyAt(int x, int y, const std::string& keys) {
    return xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " key " + keys);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before the clock, so `done` runs at least once even with a timeout of 0, and once
        // more after the last sleep. The time spent in `done` itself is not cut short.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace marvix::test
