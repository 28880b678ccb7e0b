// The price-computing electronic scale on a serial port.
//
// The scale sends 22-byte text frames (weight, unit price, total) at 9600
// baud, 8N1, over and over; nothing is ever written to it. A `ScaleReader`
// owns a thread that reads the port continuously and publishes the latest
// reading; the page polls with getElectronicWeigherInfo, which never waits
// for the scale. Each web process has one reader (processScaleReader()).
#pragma once

#include "common/unique_fd.h"
#include "devices/serial_ports.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace marvix {

// The `state` given to the page.
enum ScaleState : int {
    SCALE_OK = 0,          // the texts are those of the last good frame
    SCALE_NO_PORT = 1,     // no port given and none detected (never stored)
    SCALE_BAD_FRAMES = 2,  // five or more complete reads in a row without a valid frame
    SCALE_READ_ERROR = 3,  // configuring failed, a read failed or came back short
    SCALE_NOT_STARTED = 4, // nothing read yet
    SCALE_OPEN_FAILED = 5, // the port could not be opened (or another process holds it)
};

// What getElectronicWeigherInfo returns. When the state is not SCALE_OK the
// texts are those of the last good frame (empty if there never was one).
struct ScaleInfo {
    int state = SCALE_NOT_STARTED;
    std::u16string weight; // "12.345"
    std::u16string price;  // "123.45"
    std::u16string total;  // "1234.56"
};

// One read is two frames long, so that a whole frame lies inside it
// wherever the read starts.
inline constexpr size_t kScaleReadSize = 44;
using ScaleBuffer = std::array<char, kScaleReadSize>;

// The texts of one frame, in the scale's own single-byte characters.
struct ScaleFrameTexts {
    std::string weight;
    std::string price;
    std::string total;
};

// Decodes the frame that starts at the first LF CR pair of `buffer`. Fails
// when there is no pair, when the pair starts after index 22 (the frame would
// not end inside the buffer) or when the separators are not two spaces each;
// a later pair is never tried. `texts` is changed only on success.
bool ParseScaleFrame(const ScaleBuffer& buffer, ScaleFrameTexts& texts);

// True for a port name as the page gives one: longer than three characters,
// the first three "COM" in any letter case ("com3"). getElectronicWeigherInfo
// passes its single string argument on only when this holds, else an empty
// name.
bool IsScalePortName(std::u16string_view text);

struct ScaleReaderOptions {
    // A read of n bytes gives up after n x perByteTimeout + constantTimeout:
    // 8.8 s for 44 bytes with the defaults.
    std::chrono::milliseconds perByteTimeout{100};
    std::chrono::milliseconds constantTimeout{4400};
    // Wait before opening again after the port could not be opened,
    // configured or read, so that a missing scale does not keep a processor
    // busy. A port change or stop() ends the wait at once.
    std::chrono::milliseconds retryPause{1000};
    // Detection and COM names.
    SerialPortConfig ports;
    // Called on the reading thread after every publish, with the stored
    // values, outside the lock. Must not call back into the reader.
    std::function<void(const ScaleInfo&)> onPublish;
};

// query() and stop() may be called from any thread, concurrently. The lock
// guards the state, the texts, the port and the restart flag; it is never
// held across device input or output.
class ScaleReader {
public:
    // Runs DetectScalePort once to fill the port; does not start reading.
    explicit ScaleReader(ScaleReaderOptions options);
    // Stops and joins a running reading thread.
    ~ScaleReader();
    ScaleReader(const ScaleReader&) = delete;
    ScaleReader& operator=(const ScaleReader&) = delete;

    // What getElectronicWeigherInfo does. `port` is a COM name, a device
    // path, or empty for detection. Returns SCALE_NO_PORT with empty texts
    // when neither gives a port; otherwise a port that differs from the
    // current one (letter case ignored) makes the thread reopen after its
    // current read, the thread is started if it is not running, and the
    // stored values are returned at once.
    ScaleInfo query(const std::u16string& port);

    // Ends the reading thread, interrupting a read in progress, and waits
    // for it. A later query starts it again.
    void stop();

    bool running() const { return m_running.load(); }
    // The port the thread opens (or will open next).
    std::u16string port() const;

private:
    void run() noexcept;
    void readPort(const std::u16string& port, ScaleFrameTexts& texts);
    bool readFully(int fd, ScaleBuffer& buffer, size_t& count);
    void publish(int state, const ScaleFrameTexts& texts);
    void pauseBeforeRetry();
    bool stopping() const { return m_stop.load(); }

    const ScaleReaderOptions m_options;

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    int m_state = SCALE_NOT_STARTED;
    std::u16string m_weight, m_price, m_total;
    std::u16string m_port;
    bool m_restart = false;

    // Consecutive complete reads without a valid frame; reading thread only.
    // It outlives a reopening of the port.
    int m_failures = 0;
    // The port that has given a good frame since it was last chosen; until
    // then a bad frame is no reading at all (SCALE_NOT_STARTED), not a
    // reading of empty texts.
    std::u16string m_readingPort;

    std::mutex m_threadLock; // starting and joining the thread
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false};
    UniqueFd m_stopEvent; // eventfd that interrupts a read
};

// The reader of this process, created on first use with the settings of
// service.ini, stopped and joined at process exit.
ScaleReader& processScaleReader();

// getElectronicWeigherInfo: processScaleReader().query(port), where `port`
// is the page's argument when IsScalePortName holds, else empty.
ScaleInfo queryScale(const std::u16string& port);

} // namespace marvix
