/* Internals of the reader, exposed for its tests and benchmarks only. */
#ifndef QUAVID_INTERNAL_H
#define QUAVID_INTERNAL_H

#include "QUAVID.h"

#include <stdint.h>

/* Edge handler registered for rising edges on the sensor's pin. */
void _cb(int pi, unsigned gpio, unsigned level, uint32_t tick, void *reader);

/* Turns the 40 bits captured by _cb into a reading and delivers it. */
void _decode_dhtxx(QUAVID_reader *reader);

/* The bits _cb has shifted in since the current frame opened, the first
 * received highest: while the decoder runs, exactly the 40 it decodes. */
uint64_t _frame_bits(const QUAVID_reader *reader);

/* Sends the sensor's start signal. */
void _trigger(QUAVID_reader *reader);

/* Body of the periodic thread. */
void *pthTriggerThread(void *reader);

/* Sets or clears the flag with which the periodic thread keeps the answer to
 * its wake-up signal from being decoded. */
void _suppress_decode(QUAVID_reader *reader, bool suppress);

#endif
