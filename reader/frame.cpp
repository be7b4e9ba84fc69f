// Frame decoding: the daemon path's rising-edge gaps to bits, and a
// frame's bits to a reading for each model.

#include "frame.h"
#include "QUAVID.h"

#include <cstdint>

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
