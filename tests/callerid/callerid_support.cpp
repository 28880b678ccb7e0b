/*
 * Implements the helpers the caller-ID tests use to steer a simulated box and to wait for other
 * threads or processes. A control line goes out over a Unix socket and one reply line comes back,
 * with an empty string standing for failure. Since a box may not be listening yet, callers can
 * wrap that exchange in the polling wait.
 */
#include "tests/callerid/callerid_support.h"

#include "common/unique_fd.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace marvix::test {

std::string boxControl(const std::string& socketPath, const std::string& line) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the array keeps the final zero from the initialisation above.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return {};
    std::string out = line + "\n";
    if (write(fd.get(), out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        return {};
    std::string reply;
    char c;
    // Reads byte by byte up to the line end, so a closed connection also ends the loop and returns
    // what has arrived.
    while (read(fd.get(), &c, 1) == 1 && c != '\n')
        reply += c;
    return reply;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // The condition is tested before the clock, so it is tried at least once even with a zero
        // timeout.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

uint16_t freeUdpPort() {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which asks the kernel to pick a free one; getsockname then tells
    // which. The socket closes on return, leaving the port for the caller to bind.
    bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

} // namespace marvix::test
