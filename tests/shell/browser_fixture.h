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

    PrivateScreen screen;
};

} // namespace marvix::test
