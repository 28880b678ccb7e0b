#include "devices/scale_reader.h"

#include "common/logging.h"
#include "common/text.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace marvix {

namespace {

using Clock = std::chrono::steady_clock;

// Where the fields of a frame lie, counted from its LF CR pair.
constexpr size_t kLastFrameStart = kScaleReadSize - 22;
constexpr size_t kWeightAt = 2, kWeightDigits = 2, kWeightDecimals = 3;
constexpr size_t kPriceAt = 9, kPriceDigits = 3, kPriceDecimals = 2;
constexpr size_t kTotalAt = 16, kTotalDigits = 4, kTotalDecimals = 2;
constexpr size_t kSpaces[] = {7, 8, 14, 15};
constexpr int kBadFramesBeforeReport = 5;

char16_t lowerAscii(char16_t c) {
    return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c;
}

bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

// Integer positions without their padding spaces, a full stop, then the
// decimals exactly as they stand.
std::string decodeNumber(const ScaleBuffer& buffer, size_t at, size_t digits, size_t decimals) {
    std::string text;
    for (size_t k = 0; k < digits; ++k) {
        if (buffer[at + k] != ' ')
            text += buffer[at + k];
    }
    text += '.';
    text.append(buffer.data() + at + digits, decimals);
    return text;
}

// Opens the port for this process alone, the way a serial port is held on
// the counter: a second reader (another web process) gets a failure and
// reports SCALE_OPEN_FAILED instead of stealing half of the bytes. The lock
// also holds against root, which TIOCEXCL does not stop.
UniqueFd openPort(const std::string& path) {
    if (path.empty())
        return {};
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return {};
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return {};
    ::ioctl(fd.get(), TIOCEXCL);
    return fd;
}

void closePort(UniqueFd& fd) {
    // The exclusive flag stays on the tty while anyone else holds it open;
    // clear it so that this reader can open the port again.
    ::ioctl(fd.get(), TIOCNXCL);
    fd.reset();
}

// Raw bytes at 9600 baud, 8 data bits, no parity, one stop bit, no flow
// control, modem lines DTR and RTS off. Reads are timed with poll, so the
// driver returns whatever it has at once.
bool configurePort(int fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0)
        return false;
    ::cfmakeraw(&settings);
    settings.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    settings.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    ::cfsetispeed(&settings, B9600);
    ::cfsetospeed(&settings, B9600);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0)
        return false;
    // Pseudo-terminals and some adapters have no modem lines; that is no
    // reason to give up the port.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &lines);
    return true;
}

} // namespace

bool ParseScaleFrame(const ScaleBuffer& buffer, ScaleFrameTexts& texts) {
    size_t start = 0;
    while (start + 1 < buffer.size() && !(buffer[start] == '\n' && buffer[start + 1] == '\r'))
        ++start;
    if (start + 1 >= buffer.size() || start > kLastFrameStart)
        return false;
    for (size_t offset : kSpaces) {
        if (buffer[start + offset] != ' ')
            return false;
    }
    texts.weight = decodeNumber(buffer, start + kWeightAt, kWeightDigits, kWeightDecimals);
    texts.price = decodeNumber(buffer, start + kPriceAt, kPriceDigits, kPriceDecimals);
    texts.total = decodeNumber(buffer, start + kTotalAt, kTotalDigits, kTotalDecimals);
    return true;
}

bool IsScalePortName(std::u16string_view text) {
    return text.size() > 3 && equalsIgnoringCase(text.substr(0, 3), u"com");
}

ScaleReader::ScaleReader(ScaleReaderOptions options)
    : m_options(std::move(options)), m_port(DetectScalePort(m_options.ports)),
      m_stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ScaleReader::~ScaleReader() {
    stop();
}

std::u16string ScaleReader::port() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_port;
}

ScaleInfo ScaleReader::query(const std::u16string& port) {
    std::u16string path = port.empty() ? DetectScalePort(m_options.ports) : port;
    if (path.empty())
        return ScaleInfo{SCALE_NO_PORT, {}, {}, {}};
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!equalsIgnoringCase(path, m_port)) {
            m_port = path;
            m_restart = true;
            m_wake.notify_all();
        }
    }
    {
        std::lock_guard<std::mutex> threadLock(m_threadLock);
        if (!m_running.load()) {
            if (m_thread.joinable())
                m_thread.join();
            uint64_t pending = 0;
            if (m_stopEvent)
                (void)!::read(m_stopEvent.get(), &pending, sizeof pending);
            m_stop = false;
            m_running = true;
            try {
                m_thread = std::thread([this] { run(); });
            } catch (...) {
                m_running = false;
                writeSoftwareLog(u"获取电子秤数据线程启动失败");
            }
        }
    }
    std::lock_guard<std::mutex> lock(m_lock);
    return ScaleInfo{m_state, m_weight, m_price, m_total};
}

void ScaleReader::stop() {
    std::lock_guard<std::mutex> threadLock(m_threadLock);
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_stopEvent) {
        uint64_t one = 1;
        (void)!::write(m_stopEvent.get(), &one, sizeof one);
    }
    m_thread.join();
}

void ScaleReader::run() noexcept {
    try {
        // The texts of the last good frame; they survive reopening the port.
        ScaleFrameTexts texts;
        while (!stopping()) {
            std::u16string port;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                port = m_port;
                // The port is taken afresh here, so a change noticed while
                // the port was closed needs no second reopening.
                m_restart = false;
            }
            readPort(port, texts);
        }
    } catch (...) {
        writeSoftwareLog(u"scale reader stopped by an error");
    }
    m_running = false;
}

void ScaleReader::readPort(const std::u16string& port, ScaleFrameTexts& texts) {
    UniqueFd fd = openPort(resolveComPort(port, m_options.ports));
    int state = SCALE_OPEN_FAILED;
    bool failed = true;
    if (fd) {
        state = SCALE_READ_ERROR;
        if (configurePort(fd.get())) {
            ScaleBuffer buffer;
            for (;;) {
                ::tcflush(fd.get(), TCIOFLUSH);
                buffer.fill(0);
                size_t count = 0;
                bool readOk = readFully(fd.get(), buffer, count);
                // Leave through closePort: the exclusive mark must go with us.
                if (stopping())
                    break;
                if (!readOk) {
                    state = SCALE_READ_ERROR;
                    break;
                }
                ScaleFrameTexts decoded;
                if (count < kScaleReadSize) {
                    state = SCALE_READ_ERROR;
                    m_failures = 0;
                } else if (ParseScaleFrame(buffer, decoded)) {
                    state = SCALE_OK;
                    m_failures = 0;
                    m_readingPort = port;
                    texts = std::move(decoded);
                } else {
                    ++m_failures;
                    const bool reading = equalsIgnoringCase(m_readingPort, port);
                    state = m_failures >= kBadFramesBeforeReport ? SCALE_BAD_FRAMES
                            : reading                            ? SCALE_OK
                                                                 : SCALE_NOT_STARTED;
                }
                publish(state, texts);
                bool restart;
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    restart = std::exchange(m_restart, false);
                }
                if (restart) {
                    failed = false;
                    break;
                }
            }
        }
        closePort(fd);
    }
    if (stopping())
        return;
    publish(state, texts);
    if (failed)
        pauseBeforeRetry();
}

// Reads `buffer` full or until the time for it is up. False when the port
// failed (an error, a hang-up) or the reader is stopping; `count` says how
// many bytes came.
bool ScaleReader::readFully(int fd, ScaleBuffer& buffer, size_t& count) {
    const auto deadline = Clock::now() +
                          m_options.perByteTimeout * static_cast<int>(buffer.size()) +
                          m_options.constantTimeout;
    count = 0;
    while (count < buffer.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return true;
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopEvent.get(), POLLIN, 0}};
        int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
        if (stopping())
            return false;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (ready == 0)
            continue;
        if (fds[0].revents & POLLIN) {
            ssize_t n = ::read(fd, buffer.data() + count, buffer.size() - count);
            if (n > 0) {
                count += static_cast<size_t>(n);
            } else if (n == 0) {
                return false; // the device hung up (an adapter pulled out)
            } else if (errno != EAGAIN && errno != EINTR) {
                return false;
            }
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            return false;
        }
    }
    return true;
}

void ScaleReader::publish(int state, const ScaleFrameTexts& texts) {
    ScaleInfo stored;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_state = state;
        if (state == SCALE_OK) {
            m_weight = ToWide(texts.weight);
            m_price = ToWide(texts.price);
            m_total = ToWide(texts.total);
        }
        stored = ScaleInfo{m_state, m_weight, m_price, m_total};
    }
    if (m_options.onPublish)
        m_options.onPublish(stored);
}

void ScaleReader::pauseBeforeRetry() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_wake.wait_for(lock, m_options.retryPause, [this] { return stopping() || m_restart; });
}

ScaleReader& processScaleReader() {
    static ScaleReader reader([] {
        ScaleReaderOptions options;
        options.ports = loadSerialPortConfig();
        return options;
    }());
    return reader;
}

ScaleInfo queryScale(const std::u16string& port) {
    return processScaleReader().query(IsScalePortName(port) ? port : std::u16string());
}

} // namespace marvix
