// The edge handler and the decoder, fed arbitrary rising-edge sequences.
//
// Input: byte 0 is the reader's model code (any value; codes other than 1
// and 2 mean automatic), bytes 1-4 the first edge's tick (little-endian),
// then little-endian 16-bit words, each a gap in microseconds to the next
// rising edge, except three escapes: kWakeUp takes the next 8 bytes as a
// wake-up window, its first tick as an offset from the last edge's and its
// length (32 bits each, so that a window may lie in the past or across the
// tick counter's wrap); kLongGap takes the next 4 bytes as a 32-bit gap (a quiet
// line of any length, or a jump across the tick counter's wrap); kAnswer
// takes the next 5 bytes as a frame and 1 byte whose low 7 bits choose its
// bit gaps within the windows and whose top bit has the harness fill in the
// frame's checksum, and sends the sensor's whole answer with that frame.
// Without kAnswer the fuzzer would have to assemble 43 gaps with a valid
// checksum before the decoder's checks of the values saw any input; without
// the filled-in checksum, every step from one plausible value to the next
// would take two coordinated byte changes with no new coverage between.
//
// Every delivered reading is checked against the record's invariants, and
// against a model of the capture written from its documented rules: which
// 40 bits reach the decoder, and when.

#include "QUAVID.h"
#include "QUAVID_internal.h"
#include "fuzz_check.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint16_t kWakeUp = 0xFFFF;
constexpr uint16_t kLongGap = 0xFFFE;
constexpr uint16_t kAnswer = 0xFFFD;
constexpr size_t kHeaderBytes = 5;

constexpr int kPi = -1; // no daemon: only the handler and the decoder run
constexpr int kGpio = 4;

// The capture's documented rules.
constexpr uint32_t kFrameGapUs = 10000;
constexpr uint32_t kBit0MinUs = 60;
constexpr uint32_t kBit0MaxUs = 100;
constexpr uint32_t kBit1MinUs = 101;
constexpr uint32_t kBit1MaxUs = 150;
constexpr int kResponseEdges = 2;
constexpr int kFrameBits = 40;
constexpr size_t kFrameBytes = kFrameBits / 8;
constexpr size_t kAnswerBytes = kFrameBytes + 1; // the frame and the choice byte
constexpr unsigned kFillChecksum = 0x80;
// A sensor's answer as kAnswer sends it: the edge opening it after a quiet
// line, the edges ending the two response pulses, then one edge per bit.
constexpr uint32_t kAnswerQuietUs = 20000;
constexpr uint32_t kResponseLowGapUs = 110;
constexpr uint32_t kResponseHighGapUs = 130;

// The first edge's gap is measured from the reader's own idea of its
// previous edge, which the harness cannot know. A quiet line and three 1 us
// edges leave no frame open either way: the edges do nothing, or they end
// the frame the quiet line opened as noise. The model starts from there.
constexpr uint32_t kPreambleGapsUs[] = {20000, 1, 1, 1};

// Plausible values, bounds included, in tenths.
constexpr int kDht11TempMinDeciC = -200;
constexpr int kDht11TempMaxDeciC = 600;
constexpr int kDht11HumMinDeciPct = 100;
constexpr int kDht11HumMaxDeciPct = 900;
constexpr int kOtherTempMinDeciC = -500;
constexpr int kOtherTempMaxDeciC = 1350;
constexpr int kOtherHumMaxDeciPct = 1100;
constexpr int kCloneTempMaxDeciC = -1;
// A DHT11's decimal byte holds one digit; B4's top bit is its sign, B3's
// that of the other models.
constexpr int kDht11DigitMax = 9;
constexpr int kSignBit = 0x80;

struct CaptureModel {
    bool open = false;
    int edgesSeen = 0; // edges of the open frame after the one opening it
    uint64_t bits = 0;
};

// What the decoder must make of one frame: its status, and on READ_OK the
// accepted values in tenths.
struct Expected {
    int status;
    int temperatureDeci;
    int humidityDeci;
};

struct WakeUpWindow {
    uint32_t first_tick, length_us;
};

struct Run {
    int model;
    // The latest kWakeUpWindowsKept windows, oldest first.
    WakeUpWindow windows[kWakeUpWindowsKept];
    int windowCount;
    bool answersWakeUp; // the open frame
    CaptureModel capture;
    int framesDecoded; // by the model
    int readingsDelivered;
    Expected pending; // the model's verdict on the last frame it decoded
    bool havePrevious;
    float previousTemperature;
    float previousHumidity;
    QUAVID_reading last;
};

Run *current = nullptr;

bool sameFloat(float a, float b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

Expected verdict(int model, uint64_t frame) {
    int b[kFrameBytes]; // most significant first, as the sensor sends them
    for (size_t k = 0; k < kFrameBytes; ++k)
        b[k] = static_cast<int>((frame >> (8 * (kFrameBytes - 1 - k))) & 0xFF);
    if (((b[0] + b[1] + b[2] + b[3]) & 0xFF) != b[4])
        return {READ_BAD_CHECKSUM, 0, 0};

    const int dht11Digit = b[3] & ~kSignBit;
    const bool dht11Possible = b[1] <= kDht11DigitMax && dht11Digit <= kDht11DigitMax;
    const int dht11Hum = b[0] * 10 + b[1];
    const int dht11Temp = (b[3] & kSignBit) ? -(b[2] * 10 + dht11Digit) : b[2] * 10 + dht11Digit;
    const bool dht11Ok = dht11Possible && dht11Temp >= kDht11TempMinDeciC &&
                         dht11Temp <= kDht11TempMaxDeciC && dht11Hum >= kDht11HumMinDeciPct &&
                         dht11Hum <= kDht11HumMaxDeciPct;
    const int otherHum = b[0] * 256 + b[1];
    const int otherMagnitude = (b[2] & ~kSignBit) * 256 + b[3];
    const int otherTemp = (b[2] & kSignBit) ? -otherMagnitude : otherMagnitude;
    const bool otherOk = otherHum <= kOtherHumMaxDeciPct && otherTemp >= kOtherTempMinDeciC &&
                         otherTemp <= kOtherTempMaxDeciC;
    // Some clones send negatives in 16-bit two's complement.
    const int cloneTemp = (b[2] & kSignBit) ? b[2] * 256 + b[3] - 65536 : 0;
    const bool cloneOk = (b[2] & kSignBit) && otherHum <= kOtherHumMaxDeciPct &&
                         cloneTemp >= kOtherTempMinDeciC && cloneTemp <= kCloneTempMaxDeciC;
    const Expected asDht11{READ_OK, dht11Temp, dht11Hum};
    const Expected asOther{READ_OK, otherTemp, otherHum};
    const Expected asClone{READ_OK, cloneTemp, otherHum};
    const Expected rejected{READ_BAD_DATA, 0, 0};

    if (model == MODEL_DHT11)
        return dht11Ok ? asDht11 : rejected;
    if (model == MODEL_OTHER)
        return otherOk ? asOther : cloneOk ? asClone : rejected;
    // Automatic: the 16-bit readings win whenever one is plausible.
    return otherOk ? asOther : cloneOk ? asClone : dht11Ok ? asDht11 : rejected;
}

// Tenths as the reading carries them: exactly representable up to float
// rounding of the division by ten.
bool isTenths(float value, int tenths) {
    return std::fabs(static_cast<double>(value) * 10.0 - tenths) < 1e-3;
}

void checkReading(QUAVID_reading rec) {
    Run &run = *current;
    ++run.readingsDelivered;
    FUZZ_CHECK(run.readingsDelivered == run.framesDecoded,
               "reading %d delivered, %d complete unsuppressed frames", run.readingsDelivered,
               run.framesDecoded);
    FUZZ_CHECK(rec.pi == kPi && rec.gpio == kGpio, "pi %d gpio %d", rec.pi, rec.gpio);
    FUZZ_CHECK(rec.status >= READ_OK && rec.status <= READ_BAD_DATA, "decoded status %d",
               rec.status);
    FUZZ_CHECK(rec.status == run.pending.status, "status %d, expected %d (model %d)", rec.status,
               run.pending.status, run.model);

    if (rec.status == READ_OK) {
        const double t = static_cast<double>(rec.temperature);
        const double h = static_cast<double>(rec.humidity);
        FUZZ_CHECK(isTenths(rec.temperature, run.pending.temperatureDeci) &&
                       isTenths(rec.humidity, run.pending.humidityDeci),
                   "values %.3f %.3f, expected %d %d tenths", t, h, run.pending.temperatureDeci,
                   run.pending.humidityDeci);
        // Within the DHT11's bounds or the other models'.
        const bool dht11 =
            t * 10 >= kDht11TempMinDeciC - 1e-3 && t * 10 <= kDht11TempMaxDeciC + 1e-3 &&
            h * 10 >= kDht11HumMinDeciPct - 1e-3 && h * 10 <= kDht11HumMaxDeciPct + 1e-3;
        const bool other = h >= 0 && h * 10 <= kOtherHumMaxDeciPct + 1e-3 &&
                           t * 10 >= kOtherTempMinDeciC - 1e-3 &&
                           t * 10 <= kOtherTempMaxDeciC + 1e-3;
        if (run.model == MODEL_DHT11)
            FUZZ_CHECK(dht11, "DHT11 reader accepted %.3f C %.3f %%", t, h);
        else if (run.model == MODEL_OTHER)
            FUZZ_CHECK(other, "reader accepted %.3f C %.3f %%", t, h);
        else
            FUZZ_CHECK(dht11 || other, "automatic reader accepted %.3f C %.3f %%", t, h);
        run.havePrevious = true;
        run.previousTemperature = rec.temperature;
        run.previousHumidity = rec.humidity;
    } else {
        const float t = run.havePrevious ? run.previousTemperature : 0.0f;
        const float h = run.havePrevious ? run.previousHumidity : 0.0f;
        FUZZ_CHECK(sameFloat(rec.temperature, t) && sameFloat(rec.humidity, h),
                   "status %d changed the values to %.3f %.3f from %.3f %.3f", rec.status,
                   static_cast<double>(rec.temperature), static_cast<double>(rec.humidity),
                   static_cast<double>(t), static_cast<double>(h));
    }
    run.last = rec;
}

void modelWakeUp(Run &run, WakeUpWindow w) {
    if (run.windowCount == kWakeUpWindowsKept) {
        memmove(run.windows, run.windows + 1, sizeof run.windows - sizeof run.windows[0]);
        --run.windowCount;
    }
    run.windows[run.windowCount++] = w;
}

// A frame opening at a tick within a wake-up window is that signal's answer.
bool modelAnswersWakeUp(const Run &run, uint32_t tick) {
    for (int k = 0; k < run.windowCount; ++k) {
        const WakeUpWindow &w = run.windows[k];
        const uint64_t since = static_cast<uint32_t>(tick - w.first_tick);
        if (since < w.length_us)
            return true;
    }
    return false;
}

void modelEdge(Run &run, uint32_t gap, uint32_t tick) {
    CaptureModel &c = run.capture;
    if (gap > kFrameGapUs) {
        c = {true, 0, 0};
        run.answersWakeUp = modelAnswersWakeUp(run, tick);
        return;
    }
    if (!c.open)
        return;
    ++c.edgesSeen;
    if (c.edgesSeen <= kResponseEdges)
        return;
    c.bits <<= 1;
    if (gap >= kBit1MinUs && gap <= kBit1MaxUs)
        c.bits |= 1;
    else if (gap < kBit0MinUs || gap > kBit0MaxUs)
        c.open = false;
    if (c.open && c.edgesSeen == kResponseEdges + kFrameBits && !run.answersWakeUp) {
        ++run.framesDecoded;
        run.pending = verdict(run.model, c.bits & ((uint64_t{1} << kFrameBits) - 1));
    }
}

uint32_t readLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kHeaderBytes)
        return 0;
    Run run{};
    run.model = data[0];
    current = &run;

    QUAVID_reader *reader = QUAVID(kPi, kGpio, run.model, checkReading);
    FUZZ_CHECK(reader != nullptr, "no reader");
    void *handle = _edge_handle(reader);

    uint32_t tick = readLe32(data + 1);
    for (uint32_t gap : kPreambleGapsUs) {
        tick += gap;
        _cb(kPi, kGpio, 1, tick, handle);
    }
    FUZZ_CHECK(run.readingsDelivered == 0, "the preamble delivered %d readings",
               run.readingsDelivered);

    const auto edge = [&](uint32_t gap) {
        tick += gap;
        modelEdge(run, gap, tick);
        _cb(kPi, kGpio, 1, tick, handle);
        FUZZ_CHECK(run.readingsDelivered == run.framesDecoded,
                   "after a %u us gap: %d readings delivered, %d frames complete", gap,
                   run.readingsDelivered, run.framesDecoded);
    };

    size_t i = kHeaderBytes;
    while (i + 2 <= size) {
        const uint16_t word = static_cast<uint16_t>(data[i] | data[i + 1] << 8);
        i += 2;
        if (word == kWakeUp) {
            if (i + 8 > size)
                break;
            const WakeUpWindow w{tick + readLe32(data + i), readLe32(data + i + 4)};
            modelWakeUp(run, w);
            _note_wake_up(reader, w.first_tick, w.length_us);
            i += 8;
        } else if (word == kAnswer) {
            if (i + kAnswerBytes > size)
                break;
            uint8_t frame[kFrameBytes];
            memcpy(frame, data + i, kFrameBytes);
            const uint8_t choice = data[i + kFrameBytes];
            if (choice & kFillChecksum)
                frame[4] = static_cast<uint8_t>(frame[0] + frame[1] + frame[2] + frame[3]);
            const unsigned widths = choice & ~kFillChecksum;
            const uint32_t gap0 = kBit0MinUs + widths % (kBit0MaxUs - kBit0MinUs + 1);
            const uint32_t gap1 = kBit1MinUs + widths % (kBit1MaxUs - kBit1MinUs + 1);
            edge(kAnswerQuietUs);
            edge(kResponseLowGapUs);
            edge(kResponseHighGapUs);
            for (uint8_t byte : frame)
                for (int bit = 7; bit >= 0; --bit)
                    edge((byte >> bit) & 1 ? gap1 : gap0);
            i += kAnswerBytes;
        } else if (word == kLongGap) {
            if (i + 4 > size)
                break;
            edge(readLe32(data + i));
            i += 4;
        } else {
            edge(word);
        }
    }

    // The record kept is the last one handed out.
    FUZZ_CHECK((QUAVID_ready(reader) != 0) == (run.readingsDelivered > 0), "ready %d after %d",
               QUAVID_ready(reader), run.readingsDelivered);
    if (run.readingsDelivered > 0) {
        const QUAVID_reading kept = QUAVID_data(reader);
        FUZZ_CHECK(
            kept.status == run.last.status && sameFloat(kept.temperature, run.last.temperature) &&
                sameFloat(kept.humidity, run.last.humidity) && kept.timestamp == run.last.timestamp,
            "kept record differs from the last delivered");
        FUZZ_CHECK(QUAVID_ready(reader) == 0, "still ready after QUAVID_data");
    }
    QUAVID_cancel(reader);
    current = nullptr;
    return 0;
}
