/* Internals of the reader, exposed for its tests and benchmarks only. */
#ifndef QUAVID_INTERNAL_H
#define QUAVID_INTERNAL_H

#include "QUAVID.h"

#include <stdint.h>

/* Edge handler registered for rising edges on the sensor's pin; `handle`
 * is the reader's edge handle, never the reader itself. A call for a reader
 * that has been cancelled does nothing. */
void _cb(int pi, unsigned gpio, unsigned level, uint32_t tick, void *handle);

/* The handle the client library passes to _cb for this reader. */
void *_edge_handle(QUAVID_reader *reader);

/* The bits _cb has shifted in since the current frame opened, the first
 * received highest: while the decoder runs, exactly the 40 it decodes. */
uint64_t _frame_bits(const QUAVID_reader *reader);

/* Body of the periodic thread. */
void *pthTriggerThread(void *reader);

/* Notes a wake-up signal, as the periodic thread does before sending one:
 * a frame whose opening edge has a tick from `first_tick` to `first_tick` +
 * `length_us` - 1 (across the tick counter's wrap) is its answer, captured
 * and not decoded. The latest kWakeUpWindowsKept windows count. */
void _note_wake_up(QUAVID_reader *reader, uint32_t first_tick, uint32_t length_us);
constexpr int kWakeUpWindowsKept = 16;

#endif
