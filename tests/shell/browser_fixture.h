// What the browser tests that drive windows share: a screen of the test's
// own for each test, small page helpers, and the host window once its page
// has loaded.
#pragma once

#include "common/product.h"
#include "common/text.h"
#include "tests/shell/host_process.h"
#include "tests/shell/screen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace marvix::test {

inline HttpResponse html(const std::string& body) {
    HttpResponse response;
    response.contentType = "text/html; charset=utf-8";
    response.body = body;
    return response;
}

inline int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

inline int reportsNamed(const HostProcess& host, const std::string& name) {
    int n = 0;
    for (const std::string& r : host.reports())
        n += r.compare(0, name.size() + 1, name + "=") == 0;
    return n;
}

// Sends one line to the simulated caller-ID box and returns its answer.
inline std::string boxControl(const std::string& socketPath, const std::string& line) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        write(fd, (line + "\n").data(), line.size() + 1) == static_cast<ssize_t>(line.size() + 1)) {
        char c;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 5000) > 0 && read(fd, &c, 1) == 1 && c != '\n')
            answer += c;
    }
    close(fd);
    return answer;
}

// Sends `line` to the box until it answers "ok" (the box may still be
// starting), for up to 10 s; its last answer.
inline std::string tellBox(const std::string& socketPath, const std::string& line) {
    std::string answer;
    for (int i = 0; i < 100 && answer != "ok"; ++i) {
        answer = boxControl(socketPath, line);
        if (answer != "ok")
            usleep(100 * 1000);
    }
    return answer;
}

inline const std::string kHostTitle = toUtf8(hostWindowTitle());
inline const std::string kPopupTitle = toUtf8(popupWindowTitle());

class BrowserScreen : public ::testing::Test {
protected:
    void SetUp() override {
        if (screen.missing())
            GTEST_SKIP() << "no Xvfb to give the test a screen of its own";
        ASSERT_TRUE(screen.ok()) << screen.failure();
    }

    // The host window once its page has loaded and nothing else is shown.
    ScreenWindow loadedHostWindow(HostProcess& host) {
        EXPECT_TRUE(host.waitMessage("post 273 32006")) << host.output();
        std::vector<ScreenWindow> windows;
        EXPECT_TRUE(eventually([&] {
            windows = visibleWindows(host.pid());
            return windows.size() == 1 && windows[0].title == kHostTitle;
        })) << host.output();
        return windows.empty() ? ScreenWindow{} : windows[0];
    }

    // The first window of the host that is neither the host window nor a
    // window of its own without decorations (a dialog, such as the save
    // dialog), waited for.
    bool waitForDialog(const HostProcess& host, ScreenWindow& dialog) {
        return eventually([&] {
            for (const ScreenWindow& w : visibleWindows(host.pid()))
                if (w.title != kHostTitle && !w.overrideRedirect) {
                    dialog = w;
                    return true;
                }
            return false;
        });
    }

    PrivateScreen screen;
};

} // namespace marvix::test
