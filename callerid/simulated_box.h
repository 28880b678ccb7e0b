// A caller-ID box without hardware, driven by text lines on a local Unix
// socket. It serves the tests, the demonstration page and a shop that wants
// to try the client without a box ("--landline=sim:SOCKET").
//
// Control lines (one per line, each answered with one line: "ok", "idle" when
// an event had no open box or callback to go to, or "error ..."):
//   ring TEXT          a call on channel 0; TEXT is the box's raw text
//   unplug / plug      the box leaves / comes back (unplug reports event 195)
//   error N            event 199 with result N
//   channels N         the number of channels the box reports (the capture
//                      drives at most kLandlineMaxChannels of them)
//   display on|off     caller-number display on every channel
//   open-result N      open returns N from now on (-198, 0, ...); "normal" undoes it
//   open-throws on|off open throws, as a library failing inside
//   last-error N       the code ordinal 200 reports after a failed open
//
// Only processes of the same user may connect; the socket file has mode 0600.
// The box calls the event callbacks on its control thread. Callbacks stay
// registered across close and open, as they do in the box maker's library;
// events reach them only while the box is open and plugged in.
// All members are thread-safe.
#pragma once

#include "callerid/landline_box.h"
#include "common/unique_fd.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace marvix {

struct SimulatedBoxOptions {
    int32_t channels = 1;
    bool callerDisplay = true;
    std::optional<int32_t> openResult; // forced result of open
    bool throwOnOpen = false;
    int32_t lastError = 2; // reported after a failed open
};

class SimulatedBox : public LandlineBox {
public:
    explicit SimulatedBox(SimulatedBoxOptions options = {});
    // Stops the control thread; no callback runs afterwards.
    ~SimulatedBox() override;
    SimulatedBox(const SimulatedBox&) = delete;
    SimulatedBox& operator=(const SimulatedBox&) = delete;

    // Listens for control lines at `socketPath`. A stale socket file (nobody
    // listening) is replaced; any other existing file is left alone and the
    // call fails. False, with a line in the software log, on failure.
    bool listen(const std::string& socketPath);

    // Runs one control line as if it came through the socket; returns the reply.
    std::string control(std::string_view line);

    int32_t open(int32_t a, int32_t b, int32_t c) override;
    void close(int32_t a, int32_t b) override;
    int32_t readValue(int32_t channel, int32_t item) override;
    void setCallback(int32_t channel, int32_t mode, int32_t reserved,
                     LandlineEventCallback callback, int32_t user, int32_t flags) override;
    void setParameter(int32_t channel, int32_t parameter, int32_t value) override;
    int32_t lastError() override;

private:
    // Calls the callback of `channel` when the box is open; false when the
    // event went nowhere.
    bool deliver(int32_t channel, int32_t type, int32_t result, std::string_view text);
    // The callback an event on `channel` goes to now; null when none. Under m_lock.
    LandlineEventCallback callbackFor(int32_t channel) const;
    static void invoke(LandlineEventCallback callback, int32_t channel, int32_t type,
                       int32_t result, std::string_view text);
    void serve();

    mutable std::mutex m_lock;
    SimulatedBoxOptions m_options;
    bool m_plugged = true;
    bool m_open = false;
    int32_t m_lastError = 0;
    std::map<int32_t, LandlineEventCallback> m_callbacks;

    UniqueFd m_listenFd;
    UniqueFd m_wakeFd;
    std::string m_socketPath;
    std::thread m_thread;
};

} // namespace marvix
