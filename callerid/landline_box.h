// The landline caller-ID box as the capture sees it: the six calls of the box
// maker's library. Two implementations: the simulated box (simulated_box.h)
// and a vendor module loaded with dlopen (vendor_module.h).
//
// The capture drives a box from the host window's thread only. Any call may
// throw (a library that fails inside); the capture catches it. The box calls
// the registered event callback on a thread of its own.
#pragma once

#include "callerid/landline_module_abi.h"

#include <cstddef>
#include <cstdint>

namespace marvix {

// The event callback with its eight arguments; see landline_module_abi.h.
using LandlineEventCallback = marvix_landline_event_fn;

// Event types and values the capture uses.
inline constexpr int32_t kLandlineEventNumber = 4;
inline constexpr int32_t kLandlineEventUnplugged = 195;
inline constexpr int32_t kLandlineEventError = 199;
inline constexpr int32_t kLandlineValueCapabilities = 4;
inline constexpr int32_t kLandlineValueChannels = 7;
inline constexpr int32_t kLandlineCallerDisplayBit = 0x2;
inline constexpr int32_t kLandlineRegisterCallback = 32;
inline constexpr int32_t kLandlineRemoveCallback = 34;
inline constexpr int32_t kLandlineLibraryError = -198;
// The sizes of the event's text and block.
inline constexpr size_t kLandlineTextBytes = 600;
inline constexpr size_t kLandlineBlockBytes = 32;

class LandlineBox {
public:
    virtual ~LandlineBox() = default;
    // Ordinal 18: open the box, called with (0, 0, 0).
    virtual int32_t open(int32_t a, int32_t b, int32_t c) = 0;
    // Ordinal 19: close the box, called with (0, 0).
    virtual void close(int32_t a, int32_t b) = 0;
    // Ordinal 37: a device value; (0, 7) the channel count, (channel, 4) the
    // capability bits.
    virtual int32_t readValue(int32_t channel, int32_t item) = 0;
    // Ordinal 34: mode 32 registers `callback` for the channel, 34 removes it.
    virtual void setCallback(int32_t channel, int32_t mode, int32_t reserved,
                             LandlineEventCallback callback, int32_t user, int32_t flags) = 0;
    // Ordinal 22: a channel parameter.
    virtual void setParameter(int32_t channel, int32_t parameter, int32_t value) = 0;
    // Ordinal 200: the last error code.
    virtual int32_t lastError() = 0;
};

} // namespace marvix
