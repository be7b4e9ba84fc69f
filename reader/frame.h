/* Frame decoding: from the sensor's edge times to bits, from bits to bytes,
 * and from bytes to a reading for each model. Pure functions, no I/O, shared
 * by every path to the pin. */
#ifndef QUAVID_FRAME_H
#define QUAVID_FRAME_H

#include <stddef.h>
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

/* The chip path: the kernel's edge events to a frame. */

/* Whether the chip path asks the kernel for both edges (the high pulse's
 * width tells a bit) or rising edges only (the time from one rising edge to
 * the next tells it). Both edges leave twice the margin against the
 * interrupt latency that delays every timestamp. */
constexpr bool kChipBothEdges = true;

/* One edge event as the kernel reports it on the chip path. */
struct FrameEdge {
    uint64_t time_ns;    /* the kernel's timestamp, CLOCK_MONOTONIC */
    bool rising;         /* the event's id says RISING_EDGE (may be wrong: see the notes) */
    uint32_t line_seqno; /* the kernel's per-line sequence number; a gap means events were lost */
};

/* The sensor's answer among the events read after a start signal, or none. */
struct FrameFromEdges {
    bool found;         /* false: no complete frame whose every bit is unambiguous */
    uint64_t bits;      /* the 40 bits, the first received in bit 39, for frame_decode() */
    uint64_t answer_ns; /* when the sensor answered: the time of the frame's last edge */
};

/* `edges`: the events read since the line was switched to input after the
 * start signal, oldest first; `release_ns`: CLOCK_MONOTONIC time just before
 * the switch to input. Pure: no I/O, no clock. Decodes as the edges that
 * kChipBothEdges asks for require. */
FrameFromEdges frame_from_edges(const FrameEdge *edges, size_t count, uint64_t release_ns);

/* The two ways of frame_from_edges, each on its own: from both edges, their
 * reported direction distrusted; from rising edges only. */
FrameFromEdges frame_from_both_edges(const FrameEdge *edges, size_t count, uint64_t release_ns);
FrameFromEdges frame_from_rising_edges(const FrameEdge *edges, size_t count, uint64_t release_ns);

#endif
