// A box module as a box maker's adapter would build it: the six entry points
// of landline_module_abi.h over a one-channel box, and a hook with which the
// tests make it ring.
#include "callerid/landline_module_abi.h"

#include <atomic>

namespace {
std::atomic<bool> g_open{false};
std::atomic<marvix_landline_event_fn> g_callback{nullptr};
} // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t marvix_landline_open(int32_t, int32_t, int32_t) {
    g_open = true;
    return 1;
}
__attribute__((visibility("default"))) int32_t marvix_landline_close(int32_t, int32_t) {
    g_open = false;
    return 0;
}
__attribute__((visibility("default"))) int32_t marvix_landline_read_value(int32_t channel,
                                                                          int32_t item) {
    if (!g_open)
        return 0;
    if (item == 7)
        return 1;
    return item == 4 && channel == 0 ? 0x3 : 0;
}
__attribute__((visibility("default"))) int32_t
marvix_landline_set_callback(int32_t channel, int32_t mode, int32_t,
                             marvix_landline_event_fn callback, int32_t, int32_t) {
    if (channel == 0)
        g_callback = mode == 32 ? callback : nullptr;
    return 0;
}
__attribute__((visibility("default"))) int32_t marvix_landline_set_parameter(int32_t, int32_t,
                                                                             int32_t) {
    return 0;
}
#ifndef LEAVE_OUT_LAST_ERROR
__attribute__((visibility("default"))) int32_t marvix_landline_last_error(void) {
    return 0;
}
#endif

// Test hook: a call on channel 0 with `text`. Returns 1 when it was delivered.
__attribute__((visibility("default"))) int32_t test_box_ring(const char* text) {
    marvix_landline_event_fn callback = g_callback;
    if (!g_open || !callback)
        return 0;
    char buffer[600] = {};
    for (int i = 0; i < 599 && text[i]; ++i)
        buffer[i] = text[i];
    unsigned char block[32] = {};
    return callback(0, 0, 4, 0, 0, 0, buffer, block);
}
}
