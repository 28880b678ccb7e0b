// Landline caller-ID capture: opens the box, registers the event callback on
// each channel, turns incoming numbers into MSG_INCOMING_CALL (lParam 3) and
// follows the box when it is unplugged and plugged in again.
//
// Threads:
// - the host window's thread calls everything public except handleEvent();
// - the box calls the event callback on a thread of its own;
// - a re-scan thread, started by each unplug event, SENDS MSG_LANDLINE_DEVICE
//   once a second (wParam 3 first, then 2) while the box stays unplugged; the
//   host answers it by calling rescanStep() on its own thread.
//
// Only one LandlineCapture may exist at a time: the box library calls a plain
// function, which hands the event to the capture that exists.
#pragma once

#include "callerid/landline_box.h"
#include "callerid/number_ring.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace marvix {

class HostLink;
class MessageBoxes;

// Landline device states.
inline constexpr int32_t kLandlineDeviceNormal = 1;
inline constexpr int32_t kLandlineDeviceUnplugged = 2;
// wParam values of MSG_LANDLINE_DEVICE.
inline constexpr uintptr_t kLandlineRescanStop = 3;
inline constexpr uintptr_t kLandlineRescanReopen = 2;
// lParam of MSG_INCOMING_CALL for a number in the landline ring.
inline constexpr intptr_t kLandlineRingSelector = 3;
// The most channels the capture drives. Caller-ID boxes have one to a few
// lines; a count beyond this comes from a faulty box or module, and taking it
// at its word would register a callback and show a warning per channel.
inline constexpr int32_t kLandlineMaxChannels = 64;

// The event as the callback copies it before handling it.
struct LandlineEvent {
    uint16_t channel = 0;
    int32_t type = 0;
    int32_t handle = 0;
    int32_t result = 0;
    int32_t parameter = 0;
    char text[kLandlineTextBytes] = {};
    unsigned char block[kLandlineBlockBytes] = {};
};

// The number a caller-ID text stands for: spaces and "-" removed; a text of
// exactly 12 characters beginning with "01" loses its first character; a
// leading "+86" is dropped. The ring cuts it to 35 bytes. Reads `text` up to
// its first zero byte, never more than 600 bytes.
std::string cleanLandlineNumber(const char* text);

class LandlineCapture {
public:
    // `box`, `host` and `boxes` must outlive the capture. `rescanInterval` is
    // the pause between two re-scan rounds.
    LandlineCapture(LandlineBox& box, HostLink& host, MessageBoxes& boxes,
                    std::chrono::milliseconds rescanInterval = std::chrono::milliseconds(1000));
    // Sets the device state to 1 and waits for the re-scan threads, which end
    // once their current send has returned. The host link must therefore
    // answer sends (or return 0 for them) until the capture is gone.
    ~LandlineCapture();
    LandlineCapture(const LandlineCapture&) = delete;
    LandlineCapture& operator=(const LandlineCapture&) = delete;

    // MSG_START_LANDLINE_CAPTURE: device state 1, then startCapture().
    bool onStartRequest();
    // MSG_STOP_LANDLINE_CAPTURE, and shutdown: device state 1, then stopCapture().
    void onStopRequest();

    // Opens the box and registers the event callback on every channel. True
    // when at least one channel has the callback or capture was already open.
    // Failures are shown to the user in a message box.
    bool startCapture();
    // Removes the callbacks and closes the box; nothing when capture is off,
    // and nothing either while the box reports no channel.
    void stopCapture();
    // MSG_LANDLINE_DEVICE: 3 stops capture, 2 tries to reopen the box and
    // resume capture; nothing while the device state is 1.
    void rescanStep(uintptr_t wParam);

    // The number in landline ring slot `slot`; empty outside 0..7.
    std::string number(int64_t slot) const { return m_ring.number(slot); }
    const LandlineNumberRing& ring() const { return m_ring; }
    int32_t deviceState() const { return m_deviceState.load(); }
    bool captureOpen() const { return m_captureOpen.load(); }
    // True while a re-scan thread has not yet ended.
    bool rescanRunning() const;

    // Handles one event; the box's thread, through the event callback.
    void handleEvent(const LandlineEvent& event);
    // The function registered with the box: copies the arguments into an
    // event record and hands it to the capture. Always returns 1.
    static int32_t eventCallback(int32_t channel, int32_t user, int32_t type, int32_t handle,
                                 int32_t result, int32_t param, const char* text,
                                 const void* block) noexcept;

private:
    struct Rescan {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void setDeviceState(int32_t state);
    void onNumber(const LandlineEvent& event);
    void startRescan();
    void rescanLoop();
    // Waits `m_rescanInterval`, less when the device state leaves 2.
    void pause();
    void showFailure();
    // The box's channel count, at most kLandlineMaxChannels.
    int32_t channelCount();

    LandlineBox& m_box;
    HostLink& m_host;
    MessageBoxes& m_boxes;
    const std::chrono::milliseconds m_rescanInterval;
    LandlineNumberRing m_ring;
    std::atomic<int32_t> m_deviceState{kLandlineDeviceNormal};
    std::atomic<bool> m_captureOpen{false};

    mutable std::mutex m_rescanLock;
    std::condition_variable m_rescanWake;
    std::vector<Rescan> m_rescans;
    bool m_closing = false;
};

} // namespace marvix
