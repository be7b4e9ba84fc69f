/* Frame decoding: from the sensor's edge times to bits, from bits to bytes,
 * and from bytes to a reading for each model. Pure functions, no I/O, shared
 * by every path to the pin. */
#ifndef QUAVID_FRAME_H
#define QUAVID_FRAME_H

#include <stdint.h>

/* A rising edge more than this long after the previous one opens a frame: a
 * sensor's answer follows a quiet line, and within a frame no two rising
 * edges are this far apart. */
constexpr uint32_t kFrameGapUs = 10000;

/* Of the edges after a frame's opening one, the first two end the sensor's
 * response pulses and carry no bit; then come the 40 data bits. */
constexpr int32_t kEdgesBeforeFirstBit = -2;
constexpr int32_t kFrameBits = 40;

/* What the time from one rising edge to the next says of the bit whose high
 * pulse starts at the earlier edge. */
enum FrameGap { FRAME_GAP_BIT0, FRAME_GAP_BIT1, FRAME_GAP_NOT_A_BIT };
FrameGap frame_gap_bit(uint32_t gap_us);

/* The outcome of a complete frame: READ_OK with its values,
 * READ_BAD_CHECKSUM or READ_BAD_DATA (values then meaningless). */
struct FrameValues {
    int32_t status;
    float temperature; /* degrees Celsius */
    float humidity;    /* percent relative humidity */
};

/* `bits`: the 40 bits of a frame, the first received in bit 39. `model`:
 * MODEL_AUTO, MODEL_DHT11 or MODEL_OTHER (any other code as MODEL_AUTO). */
FrameValues frame_decode(uint64_t bits, int model);

#endif
