// The X side of the browser tests: an X server of the test's own, what a
// user at that screen sees (the visible windows of a process, their pixels,
// the clipboard) and does (pointer and keys through xdotool).
#pragma once

#include "tests/support/ready_process.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace marvix::test {

// An X server started for one test, so that pointer, keys, pixels and the
// clipboard meet no other test's windows. While it lives it is this
// process's $DISPLAY (and so that of the hosts the test starts); only one
// per process at a time. The server picks a free display number itself
// (-displayfd), and it never resets (-noreset): a server that resets when
// its last client leaves turns the next client away for a moment, and that
// client is often the next host of the test.
class PrivateScreen {
public:
    // Xvfb with one 1920 x 1080 screen.
    PrivateScreen();
    // `program` ("Xvfb", or "Xephyr", which opens its window on the current
    // display) with its arguments (screens, extensions).
    PrivateScreen(const std::string& program, const std::vector<std::string>& arguments);
    ~PrivateScreen();
    PrivateScreen(const PrivateScreen&) = delete;
    PrivateScreen& operator=(const PrivateScreen&) = delete;

    // True once the server accepts clients.
    bool ok() const { return !m_display.empty(); }
    // The program is not installed (the test skips).
    bool missing() const { return m_missing; }
    // ":N", empty when the server did not start.
    const std::string& display() const { return m_display; }
    // Why the server did not start.
    const std::string& failure() const { return m_failure; }

private:
    std::unique_ptr<ReadyProcess> m_server;
    bool m_missing = false;
    std::string m_display;
    std::string m_failure;
    std::optional<std::string> m_previousDisplay;
};

// Connects to $DISPLAY and keeps the connection for the rest of the process,
// for tests that use the display they were given (xvfb-run's): an X server
// started without -noreset resets whenever its last client leaves and turns
// clients away while it does, so the first connection is retried for up to
// `timeout`, and the one kept stops the server from resetting under the
// test. False when there is no $DISPLAY or it could not be reached.
bool holdDisplay(std::chrono::seconds timeout = std::chrono::seconds(30));

// The web processes WebKit started for the host `pid`.
std::vector<pid_t> webProcessesOf(pid_t pid);

struct ScreenWindow {
    unsigned long id = 0;
    std::string title;
    int x = 0, y = 0, width = 0, height = 0;
    bool overrideRedirect = false; // menus, tooltips, the loading dialog
    bool decorated = true;         // false when Motif hints ask for no decorations
};

// "X,Y WIDTHxHEIGHT", for failure messages.
std::string describe(const ScreenWindow& window);
// Whether the window has exactly this place and size.
bool placedAt(const ScreenWindow& window, int x, int y, int width, int height);

// The size of the screen ($DISPLAY's root window); 0 x 0 without a display.
ScreenWindow screenSize();

// The mapped top-level windows of process `pid`, bottom to top.
std::vector<ScreenWindow> visibleWindows(pid_t pid);
// Those titled `title`.
std::vector<ScreenWindow> visibleWindows(pid_t pid, const std::string& title);

// The screen's pixels (0xRRGGBB) inside the window's rectangle, row by row.
std::vector<uint32_t> capture(const ScreenWindow& window);

// The CLIPBOARD selection as text, read by `xclip -o`, another X client;
// nullopt when xclip could not read it.
std::optional<std::string> readClipboard();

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
