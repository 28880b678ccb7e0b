// Landline events: the simulated caller-ID box driven by control lines, with
// a real capture attached, and events handed to the capture's callback the
// way a box maker's module may hand them (any text, none at all).
//
// Input: one command per line.
//   START / STOP      the page starts or stops landline capture
//   EVENT c t r TEXT  the box's callback with channel c, type t, result r and
//                     TEXT as the event's text (no TEXT: a null text)
//   anything else     a control line of the simulated box ("ring ...",
//                     "unplug", "channels N", ...)
// The re-scan steps the capture asks the host for are run between lines, on
// this thread, as the host window runs them on its own.
#include "callerid/landline_capture.h"
#include "callerid/simulated_box.h"
#include "common/message_box.h"
#include "fuzz/fuzz_support.h"
#include "mailbox/host_link.h"
#include "mailbox/messages.h"

#include <cstdlib>
#include <cstring>
#include <deque>

using namespace marvix;

namespace {

class QueueingHost : public HostLink {
public:
    bool post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        if (message == MSG_INCOMING_CALL &&
            (lParam != kLandlineRingSelector || wParam >= uintptr_t(LandlineNumberRing::kSlots)))
            fuzz::fail("a landline call names a slot outside the ring");
        return true;
    }
    // The re-scan threads send their steps; the host answers at once and
    // runs the step later on its own thread.
    intptr_t send(uint32_t message, uintptr_t wParam, intptr_t) override {
        if (message == MSG_LANDLINE_DEVICE) {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_steps.size() < 64)
                m_steps.push_back(wParam);
        }
        return 0;
    }
    std::deque<uintptr_t> takeSteps() {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::exchange(m_steps, {});
    }

private:
    std::mutex m_lock;
    std::deque<uintptr_t> m_steps;
};

class SilentBoxes : public MessageBoxes {
public:
    void show(std::u16string_view, MessageCaption) override {}
};

bool readInt(std::string_view& rest, int32_t& value) {
    size_t space = rest.find(' ');
    std::string word(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    if (word.empty() || word.size() > 11)
        return false;
    char* end = nullptr;
    long v = std::strtol(word.c_str(), &end, 10);
    if (*end || v < INT32_MIN || v > INT32_MAX)
        return false;
    value = int32_t(v);
    return true;
}

// "EVENT c t r [TEXT]": the text goes in a buffer of the event's size, as a
// module fills it, or is null when the line has none.
void callbackEvent(std::string_view rest) {
    int32_t channel = 0, type = 0, result = 0;
    if (!readInt(rest, channel) || !readInt(rest, type) || !readInt(rest, result))
        return;
    if (rest.empty()) {
        LandlineCapture::eventCallback(channel, 0, type, 0, result, 0, nullptr, nullptr);
        return;
    }
    char text[kLandlineTextBytes] = {};
    std::memcpy(text, rest.data(), std::min(rest.size(), sizeof(text)));
    unsigned char block[kLandlineBlockBytes] = {};
    LandlineCapture::eventCallback(channel, 0, type, 0, result, 0, text, block);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useScratchAsClientFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    QueueingHost host;
    SilentBoxes boxes;
    SimulatedBox box;
    {
        LandlineCapture capture(box, host, boxes, std::chrono::milliseconds(1));
        for (std::string_view line : fuzz::splitLines(input)) {
            if (line == "START") {
                capture.onStartRequest();
            } else if (line == "STOP") {
                capture.onStopRequest();
            } else if (line.substr(0, 6) == "EVENT ") {
                callbackEvent(line.substr(6));
            } else {
                const std::string reply = box.control(line);
                if (reply != "ok" && reply != "idle" && reply.compare(0, 6, "error ") != 0)
                    fuzz::fail("the simulated box gave an unknown reply");
            }
            for (uintptr_t step : host.takeSteps())
                capture.rescanStep(step);
            for (int64_t slot = 0; slot < LandlineNumberRing::kSlots; ++slot) {
                if (capture.number(slot).size() > LandlineNumberRing::kMaxText)
                    fuzz::fail("a landline number longer than its slot");
            }
        }
        capture.onStopRequest();
    }
    return 0;
}
