// What a user at the screen sees and does, for the browser tests: the
// visible windows of a process (X11), their pixels, and mouse and keys
// through xdotool. Needs $DISPLAY.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace marvix::test {

// A screen of the test's own (an Xvfb server started for it, 1920 x 1080),
// so that pointer, keys and pixels meet no other test's windows. It becomes
// this process's $DISPLAY (and so the host's) until it is destroyed. Only
// one per process at a time.
class PrivateScreen {
public:
    PrivateScreen();
    ~PrivateScreen();
    PrivateScreen(const PrivateScreen&) = delete;
    PrivateScreen& operator=(const PrivateScreen&) = delete;
    // False when no Xvfb could be started.
    bool ok() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    std::string m_previousDisplay;
};

// The web processes WebKit started for the host `pid`.
std::vector<pid_t> webProcessesOf(pid_t pid);

struct ScreenWindow {
    unsigned long id = 0;
    std::string title;
    int x = 0, y = 0, width = 0, height = 0;
    bool overrideRedirect = false; // menus, tooltips, the loading dialog
    bool decorated = true;         // false when Motif hints ask for no decorations
};

// The mapped top-level windows of process `pid`, bottom to top.
std::vector<ScreenWindow> visibleWindows(pid_t pid);
// Those titled `title`.
std::vector<ScreenWindow> visibleWindows(pid_t pid, const std::string& title);

// The screen's pixels (0xRRGGBB) inside the window's rectangle, row by row.
std::vector<uint32_t> capture(const ScreenWindow& window);

// Runs xdotool with `arguments` (a shell word list); true when it succeeded.
bool xdotool(const std::string& arguments);
// Moves the pointer to (x, y) on the screen and clicks `button`, with the
// modifier keys `modifiers` (xdotool names: "ctrl", "shift") held.
bool clickScreen(int x, int y, int button = 1, const std::string& modifiers = {});
// Presses a key combination ("F5", "ctrl+shift+F12") in the window under
// the pointer, after moving the pointer to (x, y).
bool keyAt(int x, int y, const std::string& keys);

// Polls `done` every 50 ms until it is true or `timeout` passed.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace marvix::test
