// The client's side of the installation service (install_service.h).
#include "common/settings.h"
#include "common/unique_fd.h"
#include "upgrade/install_service.h"
#include "upgrade/line_channel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace marvix {

namespace {

using upgrade_internal::Clock;
using upgrade_internal::LineReader;
using upgrade_internal::oneLine;
using upgrade_internal::startsWith;
using upgrade_internal::systemError;

// Both requests are eight bytes with their newline, and the service compares all eight, so a
// changed word or a lost newline gets the request refused.
constexpr char kInstallRequest[] = "install\n";
constexpr char kOutcomeRequest[] = "outcome\n";
// A line of the conversation is never longer; a longer one ends it.
constexpr size_t kLongestLine = 4096;

InstallAnswer unreachable(std::string why) {
    InstallAnswer answer;
    answer.kind = InstallAnswer::Kind::Unreachable;
    answer.text = std::move(why);
    return answer;
}

// A connection to the service with the request sent; invalid with `error`
// set when there is none.
UniqueFd sendRequest(const std::string& socketPath, const char* request, int packageFd,
                     std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte of sun_path must stay zero to end the path: with Linux's 108 bytes, a path of 107
    // fits and one of 108 is refused. An empty path would not name a socket file.
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
        error = "no usable socket path";
        return {};
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = systemError(errno);
        return {};
    }
    // The request and the package's descriptor in one message.
    iovec part{const_cast<char*>(request), std::strlen(request)};
    // Aligned as a cmsghdr because the header is written straight into this buffer. CMSG_SPACE
    // counts the trailing padding and CMSG_LEN does not: on 64-bit Linux, 24 bytes of room hold a
    // 20-byte message.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // The outcome request passes -1 and so goes without control data; the service refuses it when
    // a descriptor comes along.
    if (packageFd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &packageFd, sizeof(int));
    }
    // MSG_NOSIGNAL turns a connection the service has closed into an error here instead of a
    // SIGPIPE that would end the client.
    ssize_t sent;
    do
        sent = ::sendmsg(fd.get(), &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(part.iov_len)) {
        error = "the request could not be sent: " + systemError(errno);
        return {};
    }
    return fd;
}

// The service's answer on `fd`: progress lines to `progress` (and
// `sawProgress` set), then the last line. Unreachable when the connection
// ends, or stays silent, before the last line.
InstallAnswer readAnswer(int fd, const std::function<void(int percent)>& progress,
                         std::chrono::milliseconds silence, bool& sawProgress) {
    // Each word keeps its trailing space, so cutting off its length leaves only the text:
    // "installed 2.6.0" loses ten characters and gives "2.6.0".
    static const struct {
        const char* word;
        InstallAnswer::Kind kind;
    } kEnds[] = {{"installed ", InstallAnswer::Kind::Installed},
                 {"refused ", InstallAnswer::Kind::Refused},
                 {"failed ", InstallAnswer::Kind::Failed},
                 {"interrupted ", InstallAnswer::Kind::Interrupted}};
    LineReader reader = LineReader::withSilence(fd, kLongestLine, silence);
    while (std::optional<std::string> line = reader.line()) {
        if (startsWith(*line, "progress ")) {
            // Set before the number is parsed, so even a malformed progress line counts as proof
            // that the installation began.
            sawProgress = true;
            int percent = 0;
            // The number starts after the nine characters of "progress ". "progress 40 unpacking"
            // reports 40, and a value of 150 is reported as 100.
            if (std::sscanf(line->c_str() + 9, "%d", &percent) == 1 && progress)
                progress(std::clamp(percent, 0, 100));
            continue;
        }
        if (*line == "busy") {
            InstallAnswer answer;
            answer.kind = InstallAnswer::Kind::Busy;
            answer.text = "the installation service is busy with other requests";
            return answer;
        }
        for (const auto& end : kEnds)
            if (startsWith(*line, end.word)) {
                InstallAnswer answer;
                answer.kind = end.kind;
                answer.text = line->substr(std::strlen(end.word));
                return answer;
            }
        // An unknown line ends the reading as Unreachable; if progress came before it,
        // askInstallService goes on to ask for the outcome.
        return unreachable("an answer it does not know: " + oneLine(*line, 80));
    }
    return unreachable("no answer");
}

} // namespace

std::string installServiceSocket(const std::string& serviceIni) {
    return readIniString(serviceIni, "Upgrade", "installService", "");
}

// Makes a single attempt; the repeating on Busy or Unreachable is left to askInstallService.
InstallAnswer askInstallOutcome(const std::string& socketPath, std::chrono::milliseconds silence) {
    std::string error;
    UniqueFd fd = sendRequest(socketPath, kOutcomeRequest, -1, error);
    if (!fd)
        return unreachable(error);
    bool sawProgress = false;
    return readAnswer(fd.get(), {}, silence, sawProgress);
}

// Works in two phases: it repeats the install request while the service is busy, then, only if
// progress was seen and the final answer was lost, asks for the outcome. The install request is
// not sent again after progress, as the first installation may still have finished.
InstallAnswer askInstallService(const std::string& socketPath, int packageFd,
                                const std::function<void(int percent)>& progress,
                                const InstallRequestTimes& times) {
    const Clock::time_point askUntil = Clock::now() + times.busyRetry;
    InstallAnswer answer;
    bool sawProgress = false;
    for (;;) {
        std::string error;
        // Every try needs a new connection, as the service takes one request on each. Passing a
        // descriptor gives the receiver a duplicate, so packageFd stays open here for the next
        // try.
        UniqueFd fd = sendRequest(socketPath, kInstallRequest, packageFd, error);
        if (!fd)
            return unreachable(error);
        answer = readAnswer(fd.get(), progress, times.silence, sawProgress);
        // The deadline is tested only after an answer, so the service is asked at least once. With
        // the default times, a busy answer at 29.5 s still leads to one more try at about 30.5 s.
        if (answer.kind != InstallAnswer::Kind::Busy || Clock::now() >= askUntil)
            break;
        std::this_thread::sleep_for(times.askAgainAfter);
    }
    // Without a progress line, Unreachable stands as the result; any other kind is the service's
    // own word and is final.
    if (answer.kind != InstallAnswer::Kind::Unreachable || !sawProgress)
        return answer;

    // The installation began and the connection ended before its outcome:
    // the service was stopped or killed meanwhile. Whether dpkg finished or
    // not, the next service process knows; it is asked until it answers.
    const std::string lost = answer.text;
    // Counted from the loss of the connection, not from the start of the request, so a long
    // installation does not use up this time.
    const Clock::time_point reconnectUntil = Clock::now() + times.reconnect;
    InstallAnswer outcome;
    for (;;) {
        outcome = askInstallOutcome(socketPath, times.silence);
        // Neither kind says anything about the installation, so both are worth another try. The
        // deadline is checked only between tries, and one silent connection can outlast it by up
        // to times.silence.
        const bool again = outcome.kind == InstallAnswer::Kind::Unreachable ||
                           outcome.kind == InstallAnswer::Kind::Busy;
        if (!again || Clock::now() >= reconnectUntil)
            break;
        std::this_thread::sleep_for(times.askAgainAfter);
    }
    switch (outcome.kind) {
    case InstallAnswer::Kind::Installed:
    case InstallAnswer::Kind::Failed:
    case InstallAnswer::Kind::Interrupted:
        outcome.afterInterruption = true;
        return outcome;
    // Refused would tell the caller that nothing was installed, which cannot be claimed once
    // progress was seen; it therefore becomes Interrupted, with the service's reason kept in the
    // text.
    case InstallAnswer::Kind::Refused:
        answer.text = "the connection ended during the installation (" + lost +
                      "), and the service could not say what became of it: " + outcome.text;
        break;
    case InstallAnswer::Kind::Busy:
    case InstallAnswer::Kind::Unreachable:
        answer.text = "the connection ended during the installation (" + lost +
                      "), and the service could not be reached again: " + outcome.text;
        break;
    }
    // Here answer still holds Unreachable from the first phase, which also stands for nothing
    // installed, so the kind must be replaced before it is returned.
    answer.kind = InstallAnswer::Kind::Interrupted;
    answer.afterInterruption = true;
    return answer;
}

} // namespace marvix
