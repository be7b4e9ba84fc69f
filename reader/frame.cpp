// Frame decoding: the daemon path's rising-edge gaps to bits, the chip
// path's edge events to a frame, and a frame's bits to a reading for each
// model.

#include "frame.h"
#include "QUAVID.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace {

// The sensor's answer, as seen from one rising edge to the next: a low
// response pulse and a high one of 80 us each, then per bit 50 us low and
// 26-28 us high for a 0 or 70 us high for a 1, closed by one more rising edge.
// The time from one rising edge to the next thus spans one bit's high pulse
// and the fixed low pulse after it. The windows leave room for the jitter of
// the daemon's sampling; anything outside them is noise or a lost edge.
constexpr uint32_t kBit0MinUs = 60;
constexpr uint32_t kBit0MaxUs = 100;
constexpr uint32_t kBit1MinUs = 101;
constexpr uint32_t kBit1MaxUs = 150;

// Plausible values; bounds included. A DHT11 measures 0-50 C and 20-90 %
// (those made since about 2017 from -20 C), the DHT22 -40-80 C and 0-100 %,
// with room for sensor error.
constexpr float kDht11TempMinC = -20.0f;
constexpr float kDht11TempMaxC = 60.0f;
constexpr float kDht11HumMinPct = 10.0f;
constexpr float kDht11HumMaxPct = 90.0f;
constexpr float kOtherTempMinC = -50.0f;
constexpr float kOtherTempMaxC = 135.0f;
constexpr float kOtherHumMaxPct = 110.0f;
// The negatives that DHT22 clones send in two's complement; beyond -50.0 C
// such a frame is as implausible as any other.
constexpr float kCloneTempMaxC = -0.1f;

// A DHT11's decimal bytes hold one decimal digit (0 on the older ones); the
// temperature's also carries the sign in its top bit. The other models'
// sign is the top bit of the temperature's high byte.
constexpr uint8_t kDht11TenthsMax = 9;
constexpr uint8_t kSignBit = 0x80;
constexpr uint8_t kMagnitudeBits = 0x7F;

struct Interpretation {
    bool accepted;
    float temperature;
    float humidity;
};

constexpr Interpretation kImpossible = {false, 0.0f, 0.0f};

// Whole units in B1 and B3, their tenths in B2 and B4 (always 0 on the
// older DHT11s), the temperature's sign in B4's top bit. Possible only when
// both decimal bytes hold a digit, which other models' frames seldom do.
bool dht11_possible(const uint8_t b[5]) {
    return b[1] <= kDht11TenthsMax && (b[3] & kMagnitudeBits) <= kDht11TenthsMax;
}

Interpretation as_dht11(const uint8_t b[5]) {
    if (!dht11_possible(b))
        return kImpossible;
    const float h = static_cast<float>(10 * b[0] + b[1]) / 10.0f;
    const float magnitude = static_cast<float>(10 * b[2] + (b[3] & kMagnitudeBits)) / 10.0f;
    const float t = (b[3] & kSignBit) ? -magnitude : magnitude;
    return {t >= kDht11TempMinC && t <= kDht11TempMaxC && h >= kDht11HumMinPct &&
                h <= kDht11HumMaxPct,
            t, h};
}

float other_humidity(const uint8_t b[5]) {
    return static_cast<float>(b[0] * 256 + b[1]) / 10.0f;
}

// Tenths in 16 bits; the temperature in sign and magnitude.
Interpretation as_other(const uint8_t b[5]) {
    const float h = other_humidity(b);
    const float magnitude = static_cast<float>((b[2] & kMagnitudeBits) * 256 + b[3]);
    const float t = magnitude / ((b[2] & kSignBit) ? -10.0f : 10.0f);
    return {h <= kOtherHumMaxPct && t >= kOtherTempMinC && t <= kOtherTempMaxC, t, h};
}

// The temperature in 16-bit two's complement, as some DHT22 clones send it
// below zero. Asked only once the sign-and-magnitude reading is rejected:
// read that way, every such negative is beyond -50 C (its high byte is 0xFE
// or 0xFF), while a genuine sensor's plausible negatives (0x80 or 0x81) never
// get here.
Interpretation as_twos_complement_negative(const uint8_t b[5]) {
    const float h = other_humidity(b);
    const int16_t tenths = static_cast<int16_t>(static_cast<uint16_t>(b[2] << 8 | b[3]));
    const float t = static_cast<float>(tenths) / 10.0f;
    return {(b[2] & kSignBit) && h <= kOtherHumMaxPct && t >= kOtherTempMinC && t <= kCloneTempMaxC,
            t, h};
}

// The chip path's events carry the kernel's timestamps, each late by the
// interrupt's latency: a few to tens of us, rarely far more. Times here are
// in ns, as the kernel gives them.
constexpr int64_t kNsPerUs = 1000;

// The answer holds a few edges before its first bit: the release itself
// (the pull-up raising the line, if edge detection was on in time), then the
// sensor's 80 us low response pulse and 80 us high one. With both edges
// that is up to four events, with rising edges only up to two.
constexpr size_t kBothEdgesBeforeFrameMax = 4;
constexpr size_t kRisingEdgesBeforeFrameMax = 2;

// A frame of 40 bits, or of 64: the AM2301 sends 24 more 0 bits after its
// 40. Each bit has a rising and a falling edge, and one more rising edge
// closes the last.
constexpr size_t kDataBits = 40;
constexpr size_t kLongFrameBits = 64;

// The first bit's high pulse starts no earlier than this after the release:
// the sensor answers 20-40 us after it, then come its two 80 us response
// pulses and the first bit's 50 us low (real sensors: 224 us at the
// earliest). Latency only delays edges, so an earlier one belongs to the
// response, and a frame counted from there is misaligned.
constexpr int64_t kFirstBitEarliestUs = 200;

// Both edges: a bit's high pulse is 26-28 us for a 0 (20-30 on real
// sensors) and 70 us for a 1 (68-80). The boundary lies midway between the
// real ranges; a width within the guard of it could be either, and the
// frame is refused rather than risk two misread bits that cancel in the
// checksum.
constexpr int64_t kHighBoundaryUs = 49;
constexpr int64_t kHighGuardUs = 1;
// The 50 us low between bits. One far outside this range means the edges
// are not paired as the frame pairs them (a lost or a spurious edge).
constexpr int64_t kLowMinUs = 20;
constexpr int64_t kLowMaxUs = 110;

// Rising edges only: from one rising edge to the next, a 0 spans 70-94 us on
// real sensors and a 1 119-141 us; the boundary that best separates them
// under latency noise, and its guard as above. Gaps outside the plausible
// range mean a lost or a spurious edge.
constexpr int64_t kRisingBoundaryUs = 106;
constexpr int64_t kRisingGuardUs = 1;
constexpr int64_t kRisingGapMinUs = 40;
constexpr int64_t kRisingGapMaxUs = 200;

constexpr FrameFromEdges kNoFrame = {false, 0, 0};

// Events lost to a full buffer show as a gap in the sequence numbers; the
// pairing of edges cannot be trusted across one.
bool without_lost_events(const FrameEdge *edges, size_t count) {
    for (size_t i = 1; i < count; ++i)
        if (edges[i].line_seqno != edges[i - 1].line_seqno + 1)
            return false;
    return true;
}

// The frame ends with the last event, the line quiet after it: how many bits
// it holds, with `edges_per_bit` events a bit and no more than `before_max`
// of the response before it; 0 when no frame fits.
size_t frame_length_bits(size_t count, size_t edges_per_bit, size_t before_max) {
    for (size_t bits : {kDataBits, kLongFrameBits}) {
        const size_t frame_edges = bits * edges_per_bit + 1;
        if (count >= frame_edges && count <= frame_edges + before_max)
            return bits;
    }
    return 0;
}

int64_t elapsed_ns(uint64_t from_ns, uint64_t to_ns) {
    return static_cast<int64_t>(to_ns - from_ns);
}

// A measured time as a bit: 0, 1, or -1 when it is too close to the boundary.
int bit_of(int64_t measured_ns, int64_t boundary_us, int64_t guard_us) {
    if (measured_ns <= (boundary_us - guard_us) * kNsPerUs)
        return 0;
    if (measured_ns >= (boundary_us + guard_us) * kNsPerUs)
        return 1;
    return -1;
}

// Collects a frame's bits: the first 40 are data, those after them must be
// the long frame's 0 bits.
struct BitCollector {
    uint64_t bits = 0;
    size_t count = 0;
    bool ok = true;

    void add(int bit) {
        if (bit < 0 || (count >= kDataBits && bit != 0))
            ok = false;
        else if (count < kDataBits)
            bits = bits << 1 | static_cast<uint64_t>(bit);
        ++count;
    }
};

bool first_bit_in_time(const FrameEdge &first, uint64_t release_ns) {
    return elapsed_ns(release_ns, first.time_ns) >= kFirstBitEarliestUs * kNsPerUs;
}

} // namespace

FrameGap frame_gap_bit(uint32_t gap_us) {
    if (gap_us >= kBit1MinUs && gap_us <= kBit1MaxUs)
        return FRAME_GAP_BIT1;
    if (gap_us >= kBit0MinUs && gap_us <= kBit0MaxUs)
        return FRAME_GAP_BIT0;
    return FRAME_GAP_NOT_A_BIT;
}

FrameValues frame_decode(uint64_t frame, int model) {
    const uint8_t b[5] = {static_cast<uint8_t>(frame >> 32), static_cast<uint8_t>(frame >> 24),
                          static_cast<uint8_t>(frame >> 16), static_cast<uint8_t>(frame >> 8),
                          static_cast<uint8_t>(frame)};
    if (static_cast<uint8_t>(b[0] + b[1] + b[2] + b[3]) != b[4])
        return {READ_BAD_CHECKSUM, 0.0f, 0.0f};

    Interpretation value{false, 0.0f, 0.0f};
    if (model == MODEL_DHT11) {
        value = as_dht11(b);
    } else {
        value = as_other(b);
        if (!value.accepted) {
            const Interpretation clone = as_twos_complement_negative(b);
            if (clone.accepted)
                value = clone;
        }
        // A DHT11 frame read as tenths gives absurd values; whenever the
        // tenths reading is plausible it wins.
        if (model != MODEL_OTHER && !value.accepted && dht11_possible(b))
            value = as_dht11(b);
    }
    return {value.accepted ? READ_OK : READ_BAD_DATA, value.temperature, value.humidity};
}

// The reported direction may come from the line's level when the interrupt
// ran, so it is not used: the frame's last event is the rising edge that
// closes its last bit, and from there back the events alternate.
FrameFromEdges frame_from_both_edges(const FrameEdge *edges, size_t count, uint64_t release_ns) {
    const size_t bits = frame_length_bits(count, 2, kBothEdgesBeforeFrameMax);
    if (bits == 0 || !without_lost_events(edges, count))
        return kNoFrame;
    const FrameEdge *frame = edges + (count - (2 * bits + 1));
    if (!first_bit_in_time(frame[0], release_ns))
        return kNoFrame;
    BitCollector collected;
    for (size_t i = 0; i < bits && collected.ok; ++i) {
        const int64_t high_ns = elapsed_ns(frame[2 * i].time_ns, frame[2 * i + 1].time_ns);
        const int64_t low_ns = elapsed_ns(frame[2 * i + 1].time_ns, frame[2 * i + 2].time_ns);
        if (high_ns < 0 || low_ns < kLowMinUs * kNsPerUs || low_ns > kLowMaxUs * kNsPerUs)
            return kNoFrame;
        collected.add(bit_of(high_ns, kHighBoundaryUs, kHighGuardUs));
    }
    if (!collected.ok)
        return kNoFrame;
    return {true, collected.bits, frame[2 * kDataBits].time_ns};
}

FrameFromEdges frame_from_rising_edges(const FrameEdge *edges, size_t count, uint64_t release_ns) {
    const size_t bits = frame_length_bits(count, 1, kRisingEdgesBeforeFrameMax);
    if (bits == 0 || !without_lost_events(edges, count))
        return kNoFrame;
    const FrameEdge *frame = edges + (count - (bits + 1));
    if (!first_bit_in_time(frame[0], release_ns))
        return kNoFrame;
    BitCollector collected;
    for (size_t i = 0; i < bits && collected.ok; ++i) {
        const int64_t gap_ns = elapsed_ns(frame[i].time_ns, frame[i + 1].time_ns);
        if (gap_ns < kRisingGapMinUs * kNsPerUs || gap_ns > kRisingGapMaxUs * kNsPerUs)
            return kNoFrame;
        collected.add(bit_of(gap_ns, kRisingBoundaryUs, kRisingGuardUs));
    }
    if (!collected.ok)
        return kNoFrame;
    return {true, collected.bits, frame[kDataBits].time_ns};
}

FrameFromEdges frame_from_edges(const FrameEdge *edges, size_t count, uint64_t release_ns) {
    return kChipBothEdges ? frame_from_both_edges(edges, count, release_ns)
                          : frame_from_rising_edges(edges, count, release_ns);
}
