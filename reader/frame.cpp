// Frame decoding: the daemon path's rising-edge gaps to bits, the chip
// path's edge events to a frame, and a frame's bits to a reading for each
// model.

#include "frame.h"
#include "QUAVID.h"

#include <algorithm>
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

namespace {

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
constexpr size_t kBitsPerByte = 8;
constexpr size_t kLongFrameBits = 64;

// The first bit's high pulse starts no earlier than this after the release:
// the sensor answers 20-40 us after it, then come its two 80 us response
// pulses and the first bit's 50 us low (real sensors: 224 us at the
// earliest). Latency only delays edges, so an earlier one belongs to the
// response, and a frame counted from there is misaligned. The response's
// rise comes 125 us after the release at the latest (111 on real sensors),
// its last fall 210 us (213); an edge later than these, with the latency,
// before what is taken for the first bit belongs to the frame: it is
// counted from a later bit, as when a long frame is read while it is still
// arriving.
constexpr int64_t kFirstBitEarliestUs = 200;
constexpr int64_t kResponseRiseLatestUs = 150;
constexpr int64_t kResponseLatestUs = 240;

// Both edges: a bit's high pulse lasts 26-28 us for a 0 (20-30 on real
// sensors) and 70 us for a 1 (68-80); this boundary lies midway between the
// real ranges.
constexpr int64_t kHighBoundaryUs = 49;
// The 50 us low between bits; real sensors stretch the one after each
// byte by about 12 us. One far outside this range means the edges are not
// paired as the frame pairs them: a lost or a spurious edge.
constexpr int64_t kLowMinUs = 20;
constexpr int64_t kLowMaxUs = 110;
// Real sensors shorten the low after their last bit by up to this much.
constexpr int64_t kLastLowShorterUs = 10;

// Rising edges only: from one rising edge to the next a 0 spans 70-94 us on
// real sensors and a 1 119-141 us, their longest where the sensor pauses
// after a byte; this boundary separates them best under latency noise. A
// gap outside the plausible range means a lost or a spurious edge.
constexpr int64_t kRisingBoundaryUs = 106;
constexpr int64_t kRisingGapMinUs = 40;
constexpr int64_t kRisingGapMaxUs = 200;

// A sensor's own pulses vary far less than sensors vary among each other,
// so a frame's bits are told apart by a boundary of its own: midway between
// the mean of its measurements on each side of the fixed boundary. The
// guard refuses a frame in which any measurement lies this close to its
// boundary: it could be either bit, and two misread bits can cancel in the
// checksum.
constexpr int64_t kGuardUs = 2;
// Two misread bits cancel in the checksum when they hold the same place in
// their bytes (both 0s read as 1s in a byte and in the checksum, or a 0 and
// a 1 swapped between two bytes): a frame with two such bits this near its
// boundary is refused too.
constexpr int64_t kPairGuardUs = 8;
// Every way a bit is measured must tell the same bit, give or take this.
constexpr int64_t kWaysDisagreeUs = 8;

// Beyond this much latency noise (each timestamp late by up to that much) a
// bit can cross the boundary: 19 us separate the real sensors' widest 0 from
// the boundary, and their narrowest 1. A frame shows its own noise: its lows
// of a kind, and its widths of a bit, differ by that noise alone (and by
// the sensor's own jitter of about a microsecond), by up to twice the noise.
constexpr int64_t kNoiseMaxUs = 20;
constexpr int64_t kPulseJitterUs = 1;

// Lost events. A full buffer drops them, and the sequence numbers show the
// gap: a bit is still measured around one such loss, though not around two
// in a row. An edge that comes while the previous one's interrupt is still
// pending is lost without a trace; the event then reports the line's level,
// which is the lost edge's direction. A frame is read across one such loss
// when the directions show where it is: all of them but this many agree.
constexpr uint32_t kLostEventsMax = 1;
constexpr size_t kMergeDirectionsWrongMax = 1;
constexpr size_t kSlotsMax = 2 * kLongFrameBits + 1 + kBothEdgesBeforeFrameMax + kLostEventsMax;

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

// `first` is what is taken for the first bit's rising edge; the edges
// before it must be the response's: the one just before it may be the
// response's last fall when both edges are read. The latest times count
// from the latest the release can have been, the earliest from the
// earliest.
bool first_bit_in_time(const FrameEdge *edges, const FrameEdge *first, FrameRelease release,
                       bool both_edges) {
    for (const FrameEdge *e = edges; e < first; ++e) {
        const int64_t latest_us =
            both_edges && e == first - 1 ? kResponseLatestUs : kResponseRiseLatestUs;
        if (elapsed_ns(release.until_ns, e->time_ns) > latest_us * kNsPerUs)
            return false;
    }
    return elapsed_ns(release.from_ns, first->time_ns) >= kFirstBitEarliestUs * kNsPerUs;
}

// The lows between bits: the sensor stretches the one after each byte and
// shortens the one after its last bit, so each kind is compared with its
// own.
enum LowKind { LOW_IN_BYTE, LOW_AFTER_BYTE, LOW_LAST, kLowKinds };

LowKind low_after(size_t bit, size_t bits) {
    if (bit == bits - 1)
        return LOW_LAST;
    return bit % kBitsPerByte == kBitsPerByte - 1 ? LOW_AFTER_BYTE : LOW_IN_BYTE;
}

// The median of a few values (reordered).
int64_t median(int64_t *v, size_t n) {
    std::sort(v, v + n);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

constexpr size_t kNoBit = SIZE_MAX;

// A frame's measurements, one a bit: a high pulse's width or a gap between
// rising edges.
struct Measured {
    int64_t ns[kLongFrameBits];
    // Where a bit is measured more than one way: the least and the greatest.
    int64_t least_ns[kLongFrameBits];
    int64_t most_ns[kLongFrameBits];
    size_t bits;
    size_t known_zero; // a bit known to be 0 without its measurement, or kNoBit
};

// The bits of a frame's measurements; found is false when the frame's
// boundary leaves any of them ambiguous (guarded), or when the long frame's
// bits after the 40th are not all 0.
FrameFromEdges bits_of(const Measured &m, int64_t fixed_boundary_us, FrameGuard guard,
                       uint64_t answer_ns) {
    int64_t sum[2] = {0, 0};
    int64_t n[2] = {0, 0};
    for (size_t i = 0; i < m.bits; ++i) {
        if (i == m.known_zero)
            continue;
        const int one = m.ns[i] > fixed_boundary_us * kNsPerUs;
        sum[one] += m.ns[i];
        ++n[one];
    }
    const int64_t boundary_ns =
        n[0] && n[1] ? (sum[0] / n[0] + sum[1] / n[1]) / 2 : fixed_boundary_us * kNsPerUs;
    const int64_t guard_ns = guard == FRAME_GUARDED ? kGuardUs * kNsPerUs : 0;
    uint64_t bits = 0;
    for (size_t i = 0; i < m.bits; ++i) {
        if (i == m.known_zero) {
            bits <<= i < kDataBits;
            continue;
        }
        const int64_t from_boundary_ns = m.ns[i] - boundary_ns;
        if ((from_boundary_ns < 0 ? -from_boundary_ns : from_boundary_ns) < guard_ns)
            return kNoFrame;
        const bool one = from_boundary_ns > 0;
        if (guard == FRAME_GUARDED &&
            (one ? m.least_ns[i] <= boundary_ns - kWaysDisagreeUs * kNsPerUs
                 : m.most_ns[i] >= boundary_ns + kWaysDisagreeUs * kNsPerUs))
            return kNoFrame;
        if (i >= kDataBits && one)
            return kNoFrame;
        if (i < kDataBits)
            bits = bits << 1 | one;
    }
    if (guard == FRAME_GUARDED) {
        bool near[kBitsPerByte] = {};
        for (size_t i = 0; i < kDataBits; ++i) {
            if (i == m.known_zero)
                continue;
            const int64_t d = m.ns[i] - boundary_ns;
            if ((d < 0 ? -d : d) >= kPairGuardUs * kNsPerUs)
                continue;
            if (near[i % kBitsPerByte])
                return kNoFrame;
            near[i % kBitsPerByte] = true;
        }
    }
    return {true, bits, answer_ns};
}

// The events of an answer in the order the kernel detected them, with a
// place kept for each one it lost from a full buffer (its sequence numbers
// show where).
struct Slots {
    FrameEdge edge[kSlotsMax];
    bool known[kSlotsMax];
    size_t count;
};

// False when the sequence numbers run backwards or skip more than
// kLostEventsMax in a row.
bool place_events(const FrameEdge *edges, size_t count, Slots &s) {
    s.count = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t skipped = i ? edges[i].line_seqno - edges[i - 1].line_seqno - 1 : 0;
        if (skipped > kLostEventsMax)
            return false;
        for (uint32_t k = 0; k <= skipped; ++k) {
            if (s.count == kSlotsMax) { // the oldest go: the frame is at the end
                std::copy(s.edge + 1, s.edge + kSlotsMax, s.edge);
                std::copy(s.known + 1, s.known + kSlotsMax, s.known);
                --s.count;
            }
            // A lost event's time is unknown; the one before it stands in,
            // so that no check takes it for later than it came.
            s.known[s.count] = k == skipped;
            s.edge[s.count] = k == skipped || s.count == 0 ? edges[i] : s.edge[s.count - 1];
            ++s.count;
        }
    }
    return true;
}

// A frame's edges as the slots hold them, counted back from the last: each
// bit's rising edge, its falling edge, and the rising edge that closes the
// last bit. A bit `merged` lost its falling edge to its rising edge's
// interrupt: the fall came while the rise was still pending.
struct BothEdgeFrame {
    const Slots *slots;
    size_t bits;
    size_t first; // the slot of bit 0's rising edge
    size_t merged;

    size_t rise_slot(size_t bit) const {
        return first + 2 * bit - (merged != kNoBit && bit > merged);
    }
    size_t fall_slot(size_t bit) const { return rise_slot(bit) + 1; }
    bool has_rise(size_t bit) const { return slots->known[rise_slot(bit)]; }
    bool has_fall(size_t bit) const { return bit != merged && slots->known[fall_slot(bit)]; }
    uint64_t rise(size_t bit) const { return slots->edge[rise_slot(bit)].time_ns; }
    uint64_t fall(size_t bit) const { return slots->edge[fall_slot(bit)].time_ns; }
};

// Lays the frame out over the slots, `merged` losing its fall; false when
// the slots hold too few edges for it or too many before it.
bool lay_out(const Slots &s, size_t bits, size_t merged, BothEdgeFrame &f) {
    const size_t edges = 2 * bits + 1 - (merged != kNoBit);
    if (s.count < edges || s.count - edges > kBothEdgesBeforeFrameMax)
        return false;
    f = {&s, bits, s.count - edges, merged};
    return true;
}

// How many of the frame's events report another direction than their place
// in it says; a merged event reports either.
size_t directions_disagreeing(const BothEdgeFrame &f) {
    size_t n = 0;
    for (size_t i = 0; i <= f.bits; ++i) {
        if (i != f.merged && f.has_rise(i) && !f.slots->edge[f.rise_slot(i)].rising)
            ++n;
        if (i < f.bits && f.has_fall(i) && f.slots->edge[f.fall_slot(i)].rising)
            ++n;
    }
    return n;
}

// The least and the greatest of the values of each of a few kinds.
struct Spreads {
    static constexpr size_t kKinds = 2 * kLowKinds;
    int64_t min_ns[kKinds];
    int64_t max_ns[kKinds];

    Spreads() {
        std::fill(min_ns, min_ns + kKinds, INT64_MAX);
        std::fill(max_ns, max_ns + kKinds, INT64_MIN);
    }

    void add(size_t kind, int64_t ns) {
        min_ns[kind] = std::min(min_ns[kind], ns);
        max_ns[kind] = std::max(max_ns[kind], ns);
    }
    bool within(int64_t spread_us) const {
        for (size_t k = 0; k < kKinds; ++k)
            if (max_ns[k] > min_ns[k] && max_ns[k] - min_ns[k] > spread_us * kNsPerUs)
                return false;
        return true;
    }
};

FrameFromEdges read_both_edges(const BothEdgeFrame &f, FrameRelease release, FrameGuard guard) {
    const size_t bits = f.bits;
    // The line stays high after the frame's last edge: whatever reported its
    // direction read it rising. An answer still arriving ends otherwise.
    if (!f.has_rise(0) || !f.has_rise(kDataBits) || !f.has_rise(bits) ||
        !f.slots->edge[f.rise_slot(bits)].rising ||
        !first_bit_in_time(f.slots->edge, f.slots->edge + f.rise_slot(0), release, true))
        return kNoFrame;

    // Each low as the sensor sent it, for each kind of low.
    int64_t low_ns[kLowKinds][kLongFrameBits];
    size_t lows[kLowKinds] = {0, 0, 0};
    for (size_t i = 0; i < bits; ++i) {
        if (f.has_rise(i) && f.has_fall(i) && f.fall(i) < f.rise(i))
            return kNoFrame;
        if (!f.has_fall(i) || !f.has_rise(i + 1))
            continue;
        const int64_t low = elapsed_ns(f.fall(i), f.rise(i + 1));
        if (low < kLowMinUs * kNsPerUs || low > kLowMaxUs * kNsPerUs)
            return kNoFrame;
        const LowKind kind = low_after(i, bits);
        low_ns[kind][lows[kind]++] = low;
    }
    int64_t typical_low_ns[kLowKinds];
    for (size_t kind = 0; kind < kLowKinds; ++kind)
        typical_low_ns[kind] = lows[kind] ? median(low_ns[kind], lows[kind]) : 0;
    // Sorted now: the spread of each kind is up to twice the frame's noise.
    for (size_t kind = 0; kind < kLowKinds && guard == FRAME_GUARDED; ++kind)
        if (lows[kind] > 1 &&
            low_ns[kind][lows[kind] - 1] - low_ns[kind][0] > 2 * kNoiseMaxUs * kNsPerUs)
            return kNoFrame;

    // A late rising edge shortens the high pulse after it and lengthens the
    // low before; a late falling edge lengthens the high and shortens the
    // low after. So the time from one rising edge to the next, less the
    // frame's typical low after the bit, measures the high pulse free of its
    // falling edge's latency; the time from the falling edge before to the
    // bit's own, less the typical low before, measures it free of its rising
    // edge's. With the width itself their mean has about half the noise of
    // the width alone, and a bit with a lost edge keeps the others.
    Measured m;
    m.bits = bits;
    // A fall lost to its rise's pending interrupt came soon after it: a 0.
    // (A 1's fall comes too late for that but after an interrupt delayed
    // longer than the noise allows, and the low before then shows it.)
    m.known_zero = f.merged;
    for (size_t i = 0; i < bits; ++i) {
        int64_t ways_ns[3];
        size_t n = 0;
        if (f.has_rise(i) && f.has_fall(i))
            ways_ns[n++] = elapsed_ns(f.rise(i), f.fall(i));
        const LowKind after = low_after(i, bits);
        // The sensor shortens the last low by up to kLastLowShorterUs: its
        // typical is taken from the others, halfway.
        const int64_t typical_after_ns =
            after == LOW_LAST ? typical_low_ns[LOW_IN_BYTE] - kLastLowShorterUs * kNsPerUs / 2
                              : typical_low_ns[after];
        if (lows[after == LOW_LAST ? LOW_IN_BYTE : after] && f.has_rise(i) && f.has_rise(i + 1))
            ways_ns[n++] = elapsed_ns(f.rise(i), f.rise(i + 1)) - typical_after_ns;
        if (i > 0 && lows[low_after(i - 1, bits)] && f.has_fall(i - 1) && f.has_fall(i))
            ways_ns[n++] =
                elapsed_ns(f.fall(i - 1), f.fall(i)) - typical_low_ns[low_after(i - 1, bits)];
        if (n == 0 && i != m.known_zero)
            return kNoFrame;
        int64_t sum_ns = 0;
        m.least_ns[i] = INT64_MAX;
        m.most_ns[i] = INT64_MIN;
        for (size_t k = 0; k < n; ++k) {
            sum_ns += ways_ns[k];
            m.least_ns[i] = std::min(m.least_ns[i], ways_ns[k]);
            m.most_ns[i] = std::max(m.most_ns[i], ways_ns[k]);
        }
        m.ns[i] = n ? sum_ns / static_cast<int64_t>(n) : 0;
        if (i == m.known_zero && n > 0 && m.ns[i] > kHighBoundaryUs * kNsPerUs)
            return kNoFrame; // a 1 by its rising edges: its fall was lost otherwise
    }
    const FrameFromEdges found = bits_of(m, kHighBoundaryUs, guard, f.rise(kDataBits));
    if (!found.found)
        return found;
    auto bit = [&found](size_t i) {
        return i < kDataBits && (found.bits >> (kDataBits - 1 - i)) & 1;
    };
    if (guard != FRAME_GUARDED)
        return found;
    // What a frame's bits of a kind measure differs by the noise alone (and
    // by the sensor's own jitter), by up to twice the noise: the widths of a
    // bit, and the times from one rising or falling edge to the next for a
    // bit and the low beside it. More looks at how noisy the frame is.
    Spreads widths, rising_gaps, falling_gaps;
    for (size_t i = 0; i < bits; ++i) {
        const size_t one = bit(i);
        if (f.has_rise(i) && f.has_fall(i))
            widths.add(one, elapsed_ns(f.rise(i), f.fall(i)));
        if (f.has_rise(i) && f.has_rise(i + 1) && i != f.merged)
            rising_gaps.add(one * kLowKinds + low_after(i, bits),
                            elapsed_ns(f.rise(i), f.rise(i + 1)));
        if (i > 0 && f.has_fall(i - 1) && f.has_fall(i))
            falling_gaps.add(one * kLowKinds + low_after(i - 1, bits),
                             elapsed_ns(f.fall(i - 1), f.fall(i)));
    }
    if (!widths.within(2 * (kNoiseMaxUs + kPulseJitterUs)) ||
        !rising_gaps.within(2 * (kNoiseMaxUs + 2 * kPulseJitterUs)) ||
        !falling_gaps.within(2 * (kNoiseMaxUs + 2 * kPulseJitterUs)))
        return kNoFrame;
    return found;
}

} // namespace

// The reported direction may come from the line's level when the interrupt
// ran, so the frame is laid out by alternation: its last event is the
// rising edge that closes its last bit, and from there back the events
// alternate. When that fails, one 0 bit may have lost its fall to its
// rise's pending interrupt; only there do the directions help, to find
// which: the one bit whose loss leaves them all (but one) agreeing.
FrameFromEdges frame_from_both_edges(const FrameEdge *edges, size_t count, FrameRelease release,
                                     FrameGuard guard) {
    static_assert(kSlotsMax >= 2 * kLongFrameBits + 1 + kBothEdgesBeforeFrameMax);
    Slots s;
    if (!place_events(edges, count, s))
        return kNoFrame;
    for (size_t bits : {kDataBits, kLongFrameBits}) {
        BothEdgeFrame f;
        if (lay_out(s, bits, kNoBit, f)) {
            const FrameFromEdges found = read_both_edges(f, release, guard);
            if (found.found)
                return found;
        }
        size_t best = kNoBit, fewest = SIZE_MAX, runner_up = SIZE_MAX;
        // Not bit 0: its rise missed by edge detection coming on late looks
        // the same.
        for (size_t merged = 1; merged < bits && lay_out(s, bits, merged, f); ++merged) {
            const size_t disagreeing = directions_disagreeing(f);
            if (disagreeing < fewest) {
                runner_up = fewest;
                fewest = disagreeing;
                best = merged;
            } else if (disagreeing < runner_up) {
                runner_up = disagreeing;
            }
        }
        if (best != kNoBit && fewest < runner_up && fewest <= kMergeDirectionsWrongMax &&
            lay_out(s, bits, best, f)) {
            const FrameFromEdges found = read_both_edges(f, release, guard);
            if (found.found)
                return found;
        }
    }
    return kNoFrame;
}

FrameFromEdges frame_from_rising_edges(const FrameEdge *edges, size_t count, FrameRelease release,
                                       FrameGuard guard) {
    Measured m;
    m.bits = frame_length_bits(count, 1, kRisingEdgesBeforeFrameMax);
    m.known_zero = kNoBit;
    if (m.bits == 0 || !without_lost_events(edges, count))
        return kNoFrame;
    const FrameEdge *frame = edges + (count - (m.bits + 1));
    if (!first_bit_in_time(edges, frame, release, false))
        return kNoFrame;
    for (size_t i = 0; i < m.bits; ++i) {
        m.ns[i] = m.least_ns[i] = m.most_ns[i] = elapsed_ns(frame[i].time_ns, frame[i + 1].time_ns);
        if (m.ns[i] < kRisingGapMinUs * kNsPerUs || m.ns[i] > kRisingGapMaxUs * kNsPerUs)
            return kNoFrame;
    }
    return bits_of(m, kRisingBoundaryUs, guard, frame[kDataBits].time_ns);
}

FrameFromEdges frame_from_edges(const FrameEdge *edges, size_t count, FrameRelease release) {
    return kChipBothEdges ? frame_from_both_edges(edges, count, release, FRAME_GUARDED)
                          : frame_from_rising_edges(edges, count, release, FRAME_GUARDED);
}
