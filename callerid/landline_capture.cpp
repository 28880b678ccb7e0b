/*
 * Drives a landline caller-ID box and turns its events into messages for the host window. Starting
 * opens the box and registers one static callback per channel; the callback copies each event and
 * hands it to the capture in g_target. A number goes into the ring and its slot index is posted,
 * while an unplug sets the device state to 2 and starts a thread that sends re-scan steps to the
 * window's thread, where the box is closed and reopened. Setting the state back to 1 wakes that
 * thread and lets it end.
 */
#include "callerid/landline_capture.h"

#include "common/logging.h"
#include "common/message_box.h"
#include "common/text.h"
#include "mailbox/host_link.h"
#include "mailbox/messages.h"

#include <cstring>
#include <shared_mutex>

namespace marvix {

namespace {

constexpr char16_t kLibraryError[] = u"DLL出错";
constexpr char16_t kOpenFailed[] = u"打开设备失败,请检查设备是否已经插入并安装了驱动,"
                                   u"并且没有其它程序已经打开设备,错误代码：";
constexpr char16_t kNoCallerDisplay[] =
    u"没有来电显示，确定电话是否开通了来电显示的功能？检查驱动是否安装好？";
constexpr char16_t kStartCrashed[] = u"固话捕捉打开失败，请重启软件";

// The capture the box's events go to. The box library calls a plain function
// without a context pointer, so the one capture of the process registers
// itself here. Event handling holds the lock shared; the capture's destructor
// takes it exclusively, so no event is handled by a capture being destroyed.
std::shared_mutex g_targetLock;
LandlineCapture* g_target = nullptr;

} // namespace

// The order of the steps matters. Separators go first, so "0130-1234 5678" counts as 12 characters
// and becomes "13012345678". The length test runs before "+86" is dropped, so "+86 130 1234 5678",
// 14 characters once cleaned, skips it and loses only the country code. A number of 11 characters
// beginning with "01" is kept whole. Null gives an empty string.
std::string cleanLandlineNumber(const char* text) {
    std::string number;
    if (!text)
        return number;
    size_t length = strnlen(text, kLandlineTextBytes);
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != ' ' && text[i] != '-')
            number += text[i];
    }
    // A mobile number from another area arrives with the trunk prefix "0"
    // before its 11 digits; the page wants the mobile number alone.
    if (number.size() == 12 && number.compare(0, 2, "01") == 0)
        number.erase(0, 1);
    if (number.compare(0, 3, "+86") == 0)
        number.erase(0, 3);
    return number;
}

LandlineCapture::LandlineCapture(LandlineBox& box, HostLink& host, MessageBoxes& boxes,
                                 std::chrono::milliseconds rescanInterval)
    : m_box(box), m_host(host), m_boxes(boxes), m_rescanInterval(rescanInterval) {
    std::unique_lock<std::shared_mutex> lock(g_targetLock);
    g_target = this;
}

LandlineCapture::~LandlineCapture() {
    {
        // Waits for callbacks that are inside handleEvent(). Once the pointer is cleared, no event
        // from the box can start another re-scan thread behind the joins below.
        std::unique_lock<std::shared_mutex> lock(g_targetLock);
        if (g_target == this)
            g_target = nullptr;
    }
    std::vector<Rescan> rescans;
    {
        std::lock_guard<std::mutex> lock(m_rescanLock);
        m_closing = true;
        // The threads are moved out so that they can be joined without m_rescanLock: pause() needs
        // that lock, and joining while holding it would deadlock.
        rescans.swap(m_rescans);
    }
    setDeviceState(kLandlineDeviceNormal);
    for (auto& r : rescans) {
        if (r.thread.joinable())
            r.thread.join();
    }
}

void LandlineCapture::setDeviceState(int32_t state) {
    // The state changes outside the mutex, so the empty lock scope that follows is needed: a
    // thread in pause() that has just tested the old state is then really waiting before the
    // notify, which would otherwise be lost. Callers must not hold m_rescanLock.
    m_deviceState.exchange(state);
    { std::lock_guard<std::mutex> lock(m_rescanLock); }
    m_rescanWake.notify_all();
}

bool LandlineCapture::onStartRequest() {
    // Ends a running re-scan first; a step that still arrives finds state 1 and leaves the box
    // alone.
    setDeviceState(kLandlineDeviceNormal);
    return startCapture();
}

void LandlineCapture::onStopRequest() {
    setDeviceState(kLandlineDeviceNormal);
    stopCapture();
}

void LandlineCapture::showFailure() {
    std::u16string text = kOpenFailed;
    text += toUtf16(std::to_string(m_box.lastError()));
    m_boxes.show(text, MessageCaption::Prompt);
}

// Zero and negative counts pass through unchanged, and the callers test for them. A box reporting
// 500 is logged and driven as 64, when starting and when stopping alike, so the channels that got
// a callback are the ones that lose it.
int32_t LandlineCapture::channelCount() {
    int32_t channels = m_box.readValue(0, kLandlineValueChannels);
    if (channels <= kLandlineMaxChannels)
        return channels;
    writeSoftwareLogUtf8("landline box reports " + std::to_string(channels) +
                         " channels, using the first " + std::to_string(kLandlineMaxChannels));
    return kLandlineMaxChannels;
}

bool LandlineCapture::startCapture() {
    if (m_captureOpen.load())
        return true;
    bool result = false;
    try {
        int32_t opened = m_box.open(0, 0, 0);
        bool failed = false;
        if (opened == kLandlineLibraryError) {
            m_boxes.show(kLibraryError, MessageCaption::Prompt);
            failed = true;
        } else if (opened <= 0) {
            // One second try after a close. A library error skips it and goes on to the failure
            // branch, so the user sees that message and then the one with the error code.
            m_box.close(0, 0);
            failed = m_box.open(0, 0, 0) <= 0;
        }
        if (!failed && m_box.readValue(0, kLandlineValueChannels) <= 0)
            failed = true;
        if (failed) {
            m_box.close(0, 0);
            showFailure();
            return false;
        }
        int32_t channels = channelCount();
        for (int32_t i = 0; i < channels; ++i) {
            // A missing caller display only brings a warning; the channel still gets its callback
            // and counts as a success.
            if (!(m_box.readValue(i, kLandlineValueCapabilities) & kLandlineCallerDisplayBit))
                m_boxes.show(kNoCallerDisplay, MessageCaption::Prompt);
            m_box.setCallback(i, kLandlineRegisterCallback, 0, &LandlineCapture::eventCallback, 0,
                              0);
            m_box.setParameter(i, 3, 5);
            m_box.setParameter(i, 52, 7);
            result = true;
            m_captureOpen.store(true);
        }
        return result;
    } catch (...) {
        // The close may throw as well. Without its own handler the exception would leave
        // startCapture() before the flag is reset and the user told.
        try {
            m_box.close(0, 0);
        } catch (...) {
        }
        m_captureOpen.store(false);
        m_boxes.show(kStartCrashed, MessageCaption::Prompt);
        return false;
    }
}

void LandlineCapture::stopCapture() {
    if (!m_captureOpen.load())
        return;
    try {
        // A box that reports no channel (it was unplugged) keeps its
        // callbacks, and the flag says so: once the box is back, the re-scan
        // reopens it and the registered callbacks deliver again.
        int32_t channels = channelCount();
        if (channels < 1)
            return;
        for (int32_t i = 0; i < channels; ++i)
            m_box.setCallback(i, kLandlineRemoveCallback, 0, &LandlineCapture::eventCallback, 0, 0);
        m_box.close(0, 0);
        m_captureOpen.store(false);
    } catch (...) {
        writeSoftwareLog(u"landline stop fail");
    }
}

void LandlineCapture::rescanStep(uintptr_t wParam) {
    // The state may have gone back to 1 between the sending of a step and its arrival here.
    if (m_deviceState.load() == kLandlineDeviceNormal)
        return;
    if (wParam == kLandlineRescanStop) {
        stopCapture();
    } else if (wParam == kLandlineRescanReopen) {
        try {
            m_box.close(0, 0);
            m_box.open(0, 0, 0);
            // The channel count decides whether the box is back; the result of open() is not
            // looked at.
            if (m_box.readValue(0, kLandlineValueChannels) < 1)
                return;
        } catch (...) {
            // The box is not back yet; the next round tries again.
            return;
        }
        setDeviceState(kLandlineDeviceNormal);
        // Registers the callbacks again if the stop step removed them. If that step found no
        // channel, m_captureOpen is still true and this returns at once, with the old callbacks in
        // use.
        startCapture();
    }
}

int32_t LandlineCapture::eventCallback(int32_t channel, int32_t, int32_t type, int32_t handle,
                                       int32_t result, int32_t param, const char* text,
                                       const void* block) noexcept {
    try {
        auto event = std::make_unique<LandlineEvent>();
        event->channel = static_cast<uint16_t>(channel & 0xFFFF);
        event->type = type;
        event->handle = handle;
        event->result = result;
        event->parameter = param;
        if (text)
            std::memcpy(event->text, text, strnlen(text, kLandlineTextBytes));
        // A text that fills all 600 bytes is cut to 599 so that the copy always ends in a zero
        // byte.
        event->text[kLandlineTextBytes - 1] = '\0';
        if (block)
            std::memcpy(event->block, block, kLandlineBlockBytes);
        // Held until handleEvent() returns, which keeps the capture alive meanwhile. It is shared,
        // so events of two channels can be handled at the same time.
        std::shared_lock<std::shared_mutex> lock(g_targetLock);
        if (g_target)
            g_target->handleEvent(*event);
    } catch (...) {
        // Nothing may unwind into the box's library.
    }
    return 1;
}

void LandlineCapture::handleEvent(const LandlineEvent& event) {
    switch (event.type) {
    case kLandlineEventNumber:
        onNumber(event);
        break;
    case kLandlineEventUnplugged:
        writeSoftwareLog(u"plug out");
        // Must come before startRescan(), because the new thread ends as soon as it sees a state
        // other than 2.
        setDeviceState(kLandlineDeviceUnplugged);
        startRescan();
        break;
    case kLandlineEventError:
        if (event.result == 3)
            writeSoftwareLog(u"device error");
        break;
    default:
        break;
    }
}

void LandlineCapture::onNumber(const LandlineEvent& event) {
    std::string number = cleanLandlineNumber(event.text);
    // Only the slot index travels in the message; the window's thread fetches the text with
    // number(). The ninth number takes the slot of the first again.
    int32_t slot = m_ring.store(number);
    m_host.post(MSG_INCOMING_CALL, static_cast<uintptr_t>(slot), kLandlineRingSelector);
}

bool LandlineCapture::rescanRunning() const {
    std::lock_guard<std::mutex> lock(m_rescanLock);
    for (const auto& r : m_rescans) {
        if (!r.done->load())
            return true;
    }
    return false;
}

void LandlineCapture::startRescan() {
    std::lock_guard<std::mutex> lock(m_rescanLock);
    if (m_closing)
        return;
    // Threads of earlier unplug events that have ended are joined here, so
    // the list does not grow over a long day.
    for (auto it = m_rescans.begin(); it != m_rescans.end();) {
        // The flag is the last thing the thread's function sets and needs no lock, so joining
        // under m_rescanLock is brief and cannot deadlock.
        if (it->done->load()) {
            it->thread.join();
            it = m_rescans.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        // The thread holds its own reference to the flag, and sets it even when rescanLoop()
        // throws, so that rescanRunning() does not stay true.
        m_rescans.push_back({std::thread([this, done] {
                                 try {
                                     rescanLoop();
                                 } catch (...) {
                                 }
                                 done->store(true);
                             }),
                             done});
    } catch (...) {
        writeSoftwareLog(u"start scan thread fail");
    }
}

void LandlineCapture::pause() {
    std::unique_lock<std::mutex> lock(m_rescanLock);
    m_rescanWake.wait_for(lock, m_rescanInterval, [&] {
        return m_closing || m_deviceState.load() != kLandlineDeviceUnplugged;
    });
}

void LandlineCapture::rescanLoop() {
    // Sent, not posted: each step has finished on the host window's thread
    // before this thread pauses, so two steps never overlap.
    m_host.send(MSG_LANDLINE_DEVICE, kLandlineRescanStop, 0);
    // Gives the box one interval before the first reopen. With 1000 ms the attempts come about one
    // second apart, and a successful one sets state 1, so the next pause returns immediately and
    // the loop ends.
    pause();
    while (m_deviceState.load() == kLandlineDeviceUnplugged) {
        m_host.send(MSG_LANDLINE_DEVICE, kLandlineRescanReopen, 0);
        pause();
    }
    writeSoftwareLog(u"quit scan thread");
}

} // namespace marvix
