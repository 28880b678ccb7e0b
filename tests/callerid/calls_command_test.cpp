// marvixshop-devices calls, run as an installer runs it, with a simulated box
// and a datagram on loopback.
#include "callerid/phone_listener.h"
#include "common/unique_fd.h"
#include "tests/callerid/callerid_support.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace marvix {
namespace {

using test::eventually;
using test::freeUdpPort;

// Runs the real tool as a child process and reads its standard output through a pipe. The box is
// rung before the datagram is sent, so the landline line is expected first, and "--count 2" makes
// the tool finish after both.
TEST(CallsCommand, PrintsPhoneAndLandlineNumbers) {
    test::TempDir dir;
    std::string socketPath = dir.file("box.sock");
    uint16_t port = freeUdpPort();
    std::string landline = "sim:" + socketPath;
    std::string portText = std::to_string(port);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(DEVICES_TOOL, DEVICES_TOOL, "calls", "--landline", landline.c_str(), "--phone-port",
              portText.c_str(), "--count", "2", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and buffered output
        // inherited from the test process.
        _exit(127);
    }
    // The parent must give up its write end, or the read loop below would never see the end of the
    // output.
    close(out[1]);
    UniqueFd output(out[0]);
    // Ends and collects the child on every way out, including an early return from a failed
    // ASSERT.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    };
    // Has to come before the Reaper: with a failed fork pid is -1, and kill(-1) would signal every
    // process the user may signal.
    ASSERT_GT(pid, 0);
    Reaper reaper{pid};

    ASSERT_TRUE(eventually([&] { return test::boxControl(socketPath, "plug") == "ok"; }));
    // UDP does not keep a datagram for a port nobody holds, so the test waits until the tool has
    // bound it.
    ASSERT_TRUE(eventually([&] { return !findPortHolders(port).empty(); }));
    ASSERT_TRUE(
        eventually([&] { return test::boxControl(socketPath, "ring 010-6552 8899") == "ok"; }));

    UniqueFd sender(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string datagram = "tel:+8613800138000";
    ASSERT_GT(sendto(sender.get(), datagram.data(), datagram.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              0);

    std::string text;
    pollfd p{output.get(), POLLIN, 0};
    // The ten seconds apply to each wait, not to the whole loop. The normal way out is a read of 0
    // when the child has exited.
    while (poll(&p, 1, 10000) > 0) {
        char buffer[256];
        ssize_t n = read(output.get(), buffer, sizeof(buffer));
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(text, "landline 01065528899\nphone 13800138000\n");
}

} // namespace
} // namespace marvix
