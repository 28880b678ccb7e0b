// Data a GLib source carries from the thread that attaches it to the thread
// that dispatches it. GLib's own locks are invisible to ThreadSanitizer, so
// that hand-over would look unsynchronised; these tell it about the one GLib
// makes. They do nothing in other builds. Any thread.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace marvix {

// Before the source that carries `data` is attached.
inline void handOver(void* data) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(data);
#else
    (void)data;
#endif
}

// In the source's callback, before `data` is read.
inline void takeOver(void* data) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(data);
#else
    (void)data;
#endif
}

} // namespace marvix
