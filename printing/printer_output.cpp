#include "printing/printer_output.h"

#include "common/logging.h"
#include "common/service_settings.h"
#include "common/text.h"
#include "printing/network_printer.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace marvix {

namespace {

// The character-device major number of usblp's printer nodes.
constexpr unsigned kUsbPrinterMajor = 180;

void logWithCode(std::u16string text, int code) {
    text += toUtf16(std::to_string(code));
    writeSoftwareLog(text);
}

// A serial printer gets the receipt's bytes as they are: without this, the
// line discipline turns every 0A (in text and in image columns alike) into
// 0D 0A and waits for a line end before it hands back a status byte. Speed,
// character size, parity and flow control stay as the installer set them.
void makeSerialLineRaw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        return;
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_iflag &= ~tcflag_t(INLCR | IGNCR | ICRNL | ISTRIP | IGNBRK | BRKINT | PARMRK);
    t.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &t);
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
    if (S_ISCHR(st.st_mode) && ::isatty(fd.get()))
        makeSerialLineRaw(fd.get());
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

// Writes all of `bytes`, completing what the kernel takes only in part.
bool writeBytes(int fd, const std::string& bytes, int& error) {
    error = 0;
    SigpipeBlock pipeGuard;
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

} // namespace

bool writeCopy(int fd, const std::string& bytes, int& error) {
    // A serial printer may still hold bytes of an abandoned job.
    if (::isatty(fd))
        ::tcflush(fd, TCOFLUSH);
    return writeBytes(fd, bytes, error);
}

void logWriteFailure(const std::string& path, int error) {
    // A network printer's EPIPE is its own doing: it closed the connection.
    const std::string reason = error == EPIPE && isNetworkPrinter(path)
                                   ? "the printer closed the connection"
                                   : std::generic_category().message(error);
    std::u16string text = toUtf16(path) + u"  写入打印机失败，错误码：" +
                          toUtf16(std::to_string(error)) + u" " + toUtf16(reason);
    writeSoftwareLog(text);
}

PrinterLink PrinterLink::open(const std::string& device, const NetworkPrinterLimits& limits,
                              int& error, std::string& reason) {
    PrinterLink link;
    error = 0;
    reason.clear();
    if (isNetworkPrinter(device)) {
        const std::optional<NetworkPrinterAddress> address = parseNetworkPrinter(device);
        if (!address) {
            error = EINVAL;
            reason = "not a printer address (tcp://HOST[:PORT])";
            return link;
        }
        NetworkConnection connection = connectNetworkPrinter(*address, limits.connect);
        if (!connection.fd) {
            error = connection.error;
            reason = connection.reason + " (" + connection.peer + ")";
            return link;
        }
        link.m_fd = std::move(connection.fd);
        link.m_kind = Kind::Network;
    } else {
        UniqueFd fd = openPrinterDevice(device, error);
        if (!fd) {
            reason = std::generic_category().message(error);
            return link;
        }
        struct stat st {};
        ::fstat(fd.get(), &st);
        link.m_kind = S_ISREG(st.st_mode)    ? Kind::File
                      : S_ISFIFO(st.st_mode) ? Kind::Pipe
                      : ::isatty(fd.get())   ? Kind::Serial
                      : S_ISCHR(st.st_mode) && ::major(st.st_rdev) == kUsbPrinterMajor
                          ? Kind::UsbPrinter
                          : Kind::Device;
        link.m_fd = std::move(fd);
        // A serial line may still hold bytes of an abandoned job, and
        // answers nobody read. They go once, here: purging again before a
        // later copy would throw away the part of the previous copy the
        // line has not sent yet.
        if (link.m_kind == Kind::Serial)
            ::tcflush(link.m_fd.get(), TCIOFLUSH);
    }
    link.m_device = device;
    link.m_limits = limits;
    return link;
}

bool PrinterLink::answersStatus() const {
    return m_kind == Kind::Network || m_kind == Kind::Serial || m_kind == Kind::UsbPrinter;
}

bool PrinterLink::write(const std::string& bytes, int& error) {
    if (m_kind == Kind::Network)
        return sendAllToPrinter(m_fd.get(), bytes, m_limits.write, m_limits.closeWait, error);
    if (m_kind == Kind::Serial)
        return writeBytes(m_fd.get(), bytes, error);
    return writeCopy(m_fd.get(), bytes, error);
}

bool PrinterLink::finish(int& error) {
    error = 0;
    if (m_kind == Kind::Network)
        return finishNetworkJob(m_fd.get(), m_limits, error);
    return true;
}

PrinterLink openFirstPrinterLink(const DevicePathList& devices, const NetworkPrinterLimits& limits,
                                 int& error) {
    if (devices.empty()) {
        writeSoftwareLog(u"无驱打印时，没有打印机连接电脑");
        error = ENODEV;
        return {};
    }
    std::string reason;
    PrinterLink link = PrinterLink::open(devices.front(), limits, error, reason);
    if (!link) {
        std::u16string line = toUtf16(devices.front()) + u"  打开打印机设备名失败，错误码：" +
                              toUtf16(std::to_string(error));
        if (isNetworkPrinter(devices.front()))
            line += u" " + toUtf16(reason);
        writeSoftwareLog(line);
    }
    return link;
}

std::optional<DrawerPulse> drawerPulseFromWord(std::string_view word) {
    if (word == "auto")
        return DrawerPulse::Auto;
    if (word == "esc-p")
        return DrawerPulse::EscP;
    if (word == "realtime")
        return DrawerPulse::Realtime;
    return std::nullopt;
}

DrawerPulse drawerPulseSetting() {
    const std::string word = serviceSetting("Printing", "drawerPulse");
    if (word.empty())
        return DrawerPulse::Auto;
    if (const std::optional<DrawerPulse> mode = drawerPulseFromWord(word))
        return *mode;
    writeSoftwareLogUtf8("[Printing] drawerPulse=" + word +
                         " is none of auto, esc-p, realtime: auto is used");
    return DrawerPulse::Auto;
}

bool holdsCommands(const PrinterStatus& status) {
    return status.offline() || status.coverOpen() || status.paperEnd() || status.error();
}

DrawerResult openCashDrawer(const DevicePathList& devices, DrawerPulse mode) {
    DrawerResult result;
    std::string path;
    if (devices.empty())
        writeSoftwareLog(u"无驱打印时，没有打印机连接电脑");
    else
        path = devices.front();
    int error = 0;
    std::string reason;
    PrinterLink link = PrinterLink::open(path, loadNetworkPrinterLimits(), error, reason);
    if (!link) {
        std::u16string line =
            u"发送打开收银箱指令时，打开打印机设备名失败,错误码：" + toUtf16(std::to_string(error));
        if (isNetworkPrinter(path))
            line += u" " + toUtf16(reason) + u" " + toUtf16(path);
        writeSoftwareLog(line);
        result.outcome =
            devices.empty() ? DrawerResult::Outcome::NoPrinter : DrawerResult::Outcome::NotOpened;
        return result;
    }
    // The printer's own word first, where it can give one: an offline printer
    // holds ESC p until the paper is back, the counter needs its change now.
    const std::chrono::milliseconds limit = loadStatusLimit();
    if (link.answersStatus() && limit.count() > 0)
        result.status = queryPrinterStatus(link, limit);
    else
        result.status.cannotReadBack = true;
    const bool offline = holdsCommands(result.status);
    result.realtime = mode == DrawerPulse::Realtime || (mode == DrawerPulse::Auto && offline);
    const std::string pulse = result.realtime
                                  ? std::string(kRealtimeDrawerPulse, kRealtimeDrawerPulseSize)
                                  : std::string(kCashDrawerPulse, kCashDrawerPulseSize);
    if (!link.write(pulse, error) || !link.finish(error)) {
        logWriteFailure(path, error);
        result.outcome = DrawerResult::Outcome::NotOpened;
        return result;
    }
    result.outcome = !result.realtime && offline ? DrawerResult::Outcome::HeldByPrinter
                                                 : DrawerResult::Outcome::Sent;
    std::u16string line =
        u"打开收银箱：发送 " + std::u16string(result.realtime ? u"DLE DC4" : u"ESC p") +
        u"，打印机状态：" + describeStatus(result.status) + u"  设备：" + toUtf16(path);
    if (result.outcome == DrawerResult::Outcome::HeldByPrinter)
        line += u"（打印机脱机，故障排除后才开箱）";
    writeSoftwareLog(line);
    return result;
}

bool openCashDrawer(const DevicePathList& devices) {
    const DrawerResult result = openCashDrawer(devices, drawerPulseSetting());
    return result.outcome == DrawerResult::Outcome::Sent ||
           result.outcome == DrawerResult::Outcome::HeldByPrinter;
}

} // namespace marvix
