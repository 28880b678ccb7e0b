// Caller ID for the host window: the landline capture and the phone listener
// behind the handful of calls the window procedure makes. Every member is for
// the host window's (GTK main) thread.
//
//   MSG_START_PHONE_LISTENER    startPhoneListener()
//   MSG_STOP_PHONE_LISTENER     stopPhoneListener()
//   MSG_START_LANDLINE_CAPTURE  startLandlineCapture()
//   MSG_STOP_LANDLINE_CAPTURE   stopLandlineCapture()
//   MSG_LANDLINE_DEVICE (sent)  landlineDevice(wParam), reply 0
//   MSG_INCOMING_CALL           incomingCallNumber(wParam, lParam) -> phoneCall
//   after the main loop         shutdown(), then destroy the object
#pragma once

#include "callerid/landline_box.h"
#include "callerid/landline_capture.h"
#include "callerid/phone_listener.h"

#include <memory>
#include <optional>
#include <string>

namespace marvix {

class HostLink;
class MessageBoxes;

// The landline box to use: `choice` is "sim:SOCKET" (a simulated box
// listening on the Unix socket SOCKET) or "module:PATH" (a vendor module);
// an empty choice takes "landline" from section "CallerId" of service.ini.
// Without any choice, or with one not understood, the box is unavailable:
// starting capture shows the open failure with code -1 (see vendor_module.h).
std::unique_ptr<LandlineBox> makeLandlineBox(const std::string& choice);

// The value of a "--landline=VALUE" switch among `argv`; empty when absent.
std::string landlineSwitch(int argc, char** argv);

class CallerId {
public:
    // `host` and `boxes` must outlive the object; see LandlineCapture for
    // what the host link must do while it is destroyed.
    CallerId(HostLink& host, MessageBoxes& boxes, std::unique_ptr<LandlineBox> box,
             uint16_t phonePort = kPhoneListenerPort);
    ~CallerId();

    bool startPhoneListener() { return m_phone.start(); }
    void stopPhoneListener() { m_phone.stop(); }
    bool startLandlineCapture() { return m_landline.onStartRequest(); }
    void stopLandlineCapture() { m_landline.onStopRequest(); }
    void landlineDevice(uintptr_t wParam) { m_landline.rescanStep(wParam); }

    // The number MSG_INCOMING_CALL announces, as the single-byte text the
    // caller-ID source gave: lParam 3 reads the landline ring, any other
    // value the mobile ring. None for a slot outside 0..7.
    std::optional<std::string> incomingCallNumber(uintptr_t wParam, intptr_t lParam) const;

    // Stops landline capture (device state 1, then stop capture).
    void shutdown() { m_landline.onStopRequest(); }

    LandlineCapture& landline() { return m_landline; }
    PhoneListener& phone() { return m_phone; }

private:
    // Declared first: the capture and its callbacks go before the box does.
    std::unique_ptr<LandlineBox> m_box;
    LandlineCapture m_landline;
    PhoneListener m_phone;
};

} // namespace marvix
