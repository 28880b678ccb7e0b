// How threads of the host hand results to the host window's thread. The host
// window implements it over the GTK main context; tests use a recorder.
//
// Both calls may be made from any thread. Neither throws.
#pragma once

#include <cstdint>

namespace marvix {

class HostLink {
public:
    virtual ~HostLink() = default;
    // Queues a message for the window procedure and returns at once. False
    // when there is no host window to take it.
    virtual bool post(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
    // Hands a message to the window procedure and waits for its reply. Returns
    // 0 when there is no host window. Never call it from the window's thread.
    virtual intptr_t send(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
};

} // namespace marvix
