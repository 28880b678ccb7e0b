// X displays for the browser tests: a private X server started by the test
// itself (so its screen layout is the test's own), the host window's
// rectangle as the X server has it, the clipboard as another X client reads
// it, and clicks.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace marvix::test {

// An X server (Xvfb, or Xephyr inside the current display) on a display
// number it picks itself (-displayfd), stopped when the object goes.
class PrivateXServer {
public:
    // `program` "Xvfb" or "Xephyr", then its arguments (screens, extensions).
    PrivateXServer(const std::string& program, const std::vector<std::string>& arguments);
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // ":N", or empty when the server did not start (then the test skips).
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

struct XRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const XRect& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};
std::string describe(const XRect& r);

// The root window's size on `display` (empty: $DISPLAY).
XRect rootRect(const std::string& display = {});

// The client rectangle, in root coordinates, of the mapped window titled
// `title` that process `pid` owns; nullopt when there is none.
std::optional<XRect> windowRect(const std::string& title, pid_t pid,
                                const std::string& display = {});

// Waits up to 20 s until the window's rectangle is `wanted`; the last one
// seen (for the failure message) otherwise.
std::optional<XRect> waitWindowRect(const std::string& title, pid_t pid, const XRect& wanted,
                                    const std::string& display = {});

// The CLIPBOARD selection as text, read by `xclip -o`, another X client;
// nullopt when xclip could not read it.
std::optional<std::string> readClipboard(const std::string& display = {});

// A left click at root position x, y (xdotool); false when it failed.
bool clickAt(int x, int y, const std::string& display = {});

} // namespace marvix::test
