/* The entry points a caller-ID box module exports, for modules loaded with
 * dlopen (see vendor_module.h). Plain C, so that an adapter around a box
 * maker's library can be built with any compiler.
 *
 * The six functions mirror the six calls of the box maker's library that the
 * counter uses; every integer is 32 bits. A module may call the event
 * callback from any thread of its own. */
#ifndef MARVIX_LANDLINE_MODULE_ABI_H
#define MARVIX_LANDLINE_MODULE_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Event callback: channel, user value, event type, event handle, result,
 * event parameter, a 600-byte NUL-terminated text (the caller number for
 * event 4), a 32-byte block. Returns 1. */
typedef int32_t (*marvix_landline_event_fn)(int32_t channel, int32_t user, int32_t type,
                                            int32_t handle, int32_t result, int32_t param,
                                            const char* text, const void* block);

/* open (0, 0, 0): 1 or more on success, -198 library error, 0 or less failure */
typedef int32_t (*marvix_landline_open_fn)(int32_t, int32_t, int32_t);
/* close (0, 0) */
typedef int32_t (*marvix_landline_close_fn)(int32_t, int32_t);
/* read value (channel, item): item 7 = channel count, item 4 = capability bits
 * (0x2: caller-number display available) */
typedef int32_t (*marvix_landline_read_value_fn)(int32_t channel, int32_t item);
/* set callback (channel, mode, 0, callback, 0, 0): mode 32 registers, 34 removes */
typedef int32_t (*marvix_landline_set_callback_fn)(int32_t channel, int32_t mode, int32_t reserved,
                                                   marvix_landline_event_fn callback, int32_t user,
                                                   int32_t flags);
/* set parameter (channel, parameter, value) */
typedef int32_t (*marvix_landline_set_parameter_fn)(int32_t channel, int32_t parameter,
                                                    int32_t value);
/* last error code */
typedef int32_t (*marvix_landline_last_error_fn)(void);

#define MARVIX_LANDLINE_OPEN "marvix_landline_open"
#define MARVIX_LANDLINE_CLOSE "marvix_landline_close"
#define MARVIX_LANDLINE_READ_VALUE "marvix_landline_read_value"
#define MARVIX_LANDLINE_SET_CALLBACK "marvix_landline_set_callback"
#define MARVIX_LANDLINE_SET_PARAMETER "marvix_landline_set_parameter"
#define MARVIX_LANDLINE_LAST_ERROR "marvix_landline_last_error"

#ifdef __cplusplus
}
#endif

#endif
