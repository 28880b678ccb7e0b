#include "tests/shell/screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <fcntl.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace marvix::test {

namespace {

struct Display_ {
    Display* display = XOpenDisplay(nullptr);
    ~Display_() {
        if (display)
            XCloseDisplay(display);
    }
};

bool cardinal(Display* display, Window window, Atom property, std::vector<unsigned long>& out) {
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
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024,
                           False, XInternAtom(display, "UTF8_STRING", False), &type, &format,
                           &items, &after, &data) == Success &&
        data) {
        title = reinterpret_cast<char*>(data);
        XFree(data);
    }
    return title;
}

} // namespace

namespace {

// Starts Xvfb on display `number`, listening on the abstract socket only:
// that name is shared by every process of the machine, so a number another
// server holds makes this one fail at once, instead of a client of ours
// reaching the other server. The pid when the server came up, else -1.
pid_t startXvfb(int number) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // Xvfb writes the display number to the descriptor once it is ready.
        const int out = dup(fds[1]);
        const std::string fd = std::to_string(out);
        const std::string display = ":" + std::to_string(number);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0",
               "1920x1080x24", "-nolisten", "tcp", "-nolisten", "unix",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string written;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (pid > 0 && poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        written += c;
    close(fds[0]);
    if (pid <= 0)
        return -1;
    if (written != std::to_string(number)) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

} // namespace

PrivateScreen::PrivateScreen() {
    if (const char* display = std::getenv("DISPLAY"))
        m_previousDisplay = display;
    std::srand(static_cast<unsigned>(getpid() ^ time(nullptr)));
    for (int attempt = 0; attempt < 20 && m_pid <= 0; ++attempt) {
        const int number = 400 + std::rand() % 3000;
        m_pid = startXvfb(number);
        if (m_pid > 0)
            setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
    }
    // Ready when a client gets through.
    if (m_pid > 0)
        eventually(
            [] {
                Display* display = XOpenDisplay(nullptr);
                if (display)
                    XCloseDisplay(display);
                return display != nullptr;
            },
            std::chrono::seconds(10));
}

PrivateScreen::~PrivateScreen() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_previousDisplay.empty())
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", m_previousDisplay.c_str(), 1);
}

std::vector<pid_t> webProcessesOf(pid_t pid) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    while (dirent* entry = readdir(proc)) {
        const pid_t child = static_cast<pid_t>(std::atoi(entry->d_name));
        if (child <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        int parent = 0;
        char state = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == pid && comm.rfind("WebKitWebProces", 0) == 0)
            found.push_back(child);
    }
    closedir(proc);
    return found;
}

std::vector<ScreenWindow> visibleWindows(pid_t pid) {
    std::vector<ScreenWindow> found;
    Display_ d;
    if (!d.display)
        return found;
    Display* display = d.display;
    const Atom netWmPid = XInternAtom(display, "_NET_WM_PID", False);
    const Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return found;
    for (unsigned i = 0; i < count; ++i) {
        std::vector<unsigned long> owner;
        if (!cardinal(display, children[i], netWmPid, owner) || owner.size() != 1 ||
            static_cast<pid_t>(owner[0]) != pid)
            continue;
        XWindowAttributes attributes;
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
        if (cardinal(display, children[i], motif, hints) && hints.size() >= 3 && (hints[0] & 2))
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
    Display_ d;
    if (!d.display || window.width <= 0 || window.height <= 0)
        return pixels;
    XImage* image = XGetImage(d.display, DefaultRootWindow(d.display), window.x, window.y,
                              static_cast<unsigned>(window.width),
                              static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
    if (!image)
        return pixels;
    pixels.reserve(static_cast<size_t>(window.width) * window.height);
    for (int y = 0; y < window.height; ++y)
        for (int x = 0; x < window.width; ++x)
            pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
    XDestroyImage(image);
    return pixels;
}

bool xdotool(const std::string& arguments) {
    const std::string command = "xdotool " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

bool clickScreen(int x, int y, int button, const std::string& modifiers) {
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
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace marvix::test
