#include "printing/printer_output.h"

#include "common/logging.h"
#include "common/text.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace marvix {

namespace {

void logWithCode(std::u16string text, int code) {
    text += toUtf16(std::to_string(code));
    writeSoftwareLog(text);
}

} // namespace

UniqueFd openPrinterDevice(const std::string& path, int& error) {
    errno = 0;
    error = 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = errno;
        return {};
    }
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (S_ISFIFO(st.st_mode))
        flags |= O_WRONLY; // read-write would make us our own reader
    else if (S_ISREG(st.st_mode))
        flags |= O_RDWR | O_APPEND;
    else
        flags |= O_RDWR;
    // Opened non-blocking so that a FIFO without a reader or a serial line
    // waiting for its carrier fails or returns at once instead of hanging the
    // print thread; writes below block again.
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) {
        error = errno;
        return {};
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        return {};
    }
    int current = ::fcntl(fd.get(), F_GETFL);
    if (current < 0 || ::fcntl(fd.get(), F_SETFL, current & ~O_NONBLOCK) != 0) {
        error = errno;
        return {};
    }
    return fd;
}

UniqueFd openFirstPrinter(const DevicePathList& devices, int& error) {
    if (devices.empty()) {
        writeSoftwareLog(u"无驱打印时，没有打印机连接电脑");
        error = ENODEV;
        return {};
    }
    UniqueFd fd = openPrinterDevice(devices.front(), error);
    if (!fd)
        logWithCode(toUtf16(devices.front()) + u"  打开打印机设备名失败，错误码：", error);
    return fd;
}

namespace {

// A FIFO whose reader went away raises SIGPIPE, which would end the whole
// client. The signal is held back on this thread while writing and a pending
// one is discarded, so the write just fails with EPIPE.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_alreadyPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
    }
    ~SigpipeBlock() {
        if (m_raised && !m_alreadyPending) {
            const timespec zero{0, 0};
            while (sigtimedwait(&m_pipe, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    void raised() { m_raised = true; }

private:
    sigset_t m_pipe{};
    sigset_t m_old{};
    bool m_alreadyPending = false;
    bool m_raised = false;
};

} // namespace

bool writeCopy(int fd, const std::string& bytes, int& error) {
    error = 0;
    SigpipeBlock pipeGuard;
    // A serial printer may still hold bytes of an abandoned job.
    if (::isatty(fd))
        ::tcflush(fd, TCOFLUSH);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        // A device that accepts nothing without saying why is as good as gone.
        error = n < 0 ? errno : EIO;
        if (error == EPIPE)
            pipeGuard.raised();
        return false;
    }
    return true;
}

void logWriteFailure(const std::string& path, int error) {
    std::u16string text = toUtf16(path) + u"  写入打印机失败，错误码：" +
                          toUtf16(std::to_string(error)) + u" " +
                          toUtf16(std::generic_category().message(error));
    writeSoftwareLog(text);
}

bool openCashDrawer(const DevicePathList& devices) {
    std::string path;
    if (devices.empty())
        writeSoftwareLog(u"无驱打印时，没有打印机连接电脑");
    else
        path = devices.front();
    int error = 0;
    UniqueFd fd = openPrinterDevice(path, error);
    if (!fd) {
        logWithCode(u"发送打开收银箱指令时，打开打印机设备名失败,错误码：", error);
        return false;
    }
    if (!writeCopy(fd.get(), std::string(kCashDrawerPulse, kCashDrawerPulseSize), error)) {
        logWriteFailure(path, error);
        return false;
    }
    return true;
}

} // namespace marvix
