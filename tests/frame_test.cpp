// Edge capture and frame decoding, fed recorded tick sequences directly.
// The reader here has no daemon behind it (handle -1): only _cb and the
// decoder run, on the test's thread.

#include "QUAVID.h"
#include "QUAVID_internal.h"
#include "frame.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::array<uint8_t, 5>;

std::vector<QUAVID_reading> delivered;
void collect(QUAVID_reading r) {
    delivered.push_back(r);
}

// Rising-edge gaps of a sensor's answer: the opening edge after a quiet line,
// the two edges ending the response pulses, then one edge per bit
// (50 us low + 27 us high for a 0, + 70 us for a 1).
constexpr uint32_t kQuietUs = 20000;
constexpr uint32_t kGap0Us = 77;
constexpr uint32_t kGap1Us = 120;

std::vector<uint32_t> answer_gaps(Bytes b, uint32_t gap0 = kGap0Us, uint32_t gap1 = kGap1Us) {
    std::vector<uint32_t> gaps = {kQuietUs, 110, 130};
    for (uint8_t byte : b)
        for (int bit = 7; bit >= 0; --bit)
            gaps.push_back((byte >> bit) & 1 ? gap1 : gap0);
    return gaps;
}

struct Line {
    QUAVID_reader *reader;
    void *handle;
    uint32_t tick;

    explicit Line(int model = MODEL_OTHER, uint32_t start_tick = 1000000) : tick(start_tick) {
        delivered.clear();
        reader = QUAVID(-1, 4, model, collect);
        handle = _edge_handle(reader);
        // Leave the line quiet and no frame open, whatever the reader assumed.
        edge(kQuietUs);
        edge(1);
        edge(1);
        edge(1);
    }
    ~Line() { QUAVID_cancel(reader); }

    void edge(uint32_t gap) {
        tick += gap;
        _cb(-1, 4, 1, tick, handle);
    }
    void edges(const std::vector<uint32_t> &gaps) {
        for (uint32_t g : gaps)
            edge(g);
    }
    void frame(Bytes b) { edges(answer_gaps(b)); }
    // A whole answer whose opening edge has the tick `open`, at least
    // kQuietUs after the line's last edge.
    void frame_opening_at(uint32_t open, Bytes b) {
        edge(open - tick);
        auto gaps = answer_gaps(b);
        edges({gaps.begin() + 1, gaps.end()});
    }
};

// --- Decoding ------------------------------------------------------------

struct DecodeCase {
    const char *name;
    int model;
    Bytes frame;
    int status;
    float temperature; // expected values afterwards; a rejected frame keeps
    float humidity;    // the previous ones: 24.5 C and 65.2 %
};

constexpr Bytes kPrevious = {0x02, 0x8C, 0x00, 0xF5, 0x83}; // 65.2 %, 24.5 C

// One recorded frame a row.
// clang-format off
const DecodeCase kDecodeCases[] = {
    {"dht22_other", MODEL_OTHER, {0x02, 0x8C, 0x00, 0xF5, 0x83}, READ_OK, 24.5f, 65.2f},
    {"dht22_auto", MODEL_AUTO, {0x02, 0x8C, 0x00, 0xF5, 0x83}, READ_OK, 24.5f, 65.2f},
    {"negative_other", MODEL_OTHER, {0x01, 0xF4, 0x80, 0x65, 0xDA}, READ_OK, -10.1f, 50.0f},
    {"negative_auto", MODEL_AUTO, {0x01, 0xF4, 0x80, 0x65, 0xDA}, READ_OK, -10.1f, 50.0f},
    {"dht11_detected", MODEL_AUTO, {0x2D, 0x00, 0x16, 0x00, 0x43}, READ_OK, 22.0f, 45.0f},
    {"dht11_frame_as_other", MODEL_OTHER, {0x2D, 0x00, 0x16, 0x00, 0x43}, READ_BAD_DATA, 24.5f,
     65.2f},
    {"dht11_model", MODEL_DHT11, {0x2D, 0x00, 0x16, 0x00, 0x43}, READ_OK, 22.0f, 45.0f},
    {"auto_zero_is_other", MODEL_AUTO, {0x00, 0x00, 0x00, 0x00, 0x00}, READ_OK, 0.0f, 0.0f},
    {"auto_prefers_other", MODEL_AUTO, {0x04, 0x00, 0x05, 0x00, 0x09}, READ_OK, 128.0f, 102.4f},
    {"dht11_humidity_4", MODEL_DHT11, {0x04, 0x00, 0x05, 0x00, 0x09}, READ_BAD_DATA, 24.5f, 65.2f},
    // DHT11s made since about 2017: tenths in the decimal bytes, the sign in B4's top bit
    {"dht11_hum_tenths", MODEL_DHT11, {0x2D, 0x01, 0x16, 0x00, 0x44}, READ_OK, 22.0f, 45.1f},
    {"dht11_hum_tenths_9", MODEL_DHT11, {0x2D, 0x09, 0x16, 0x00, 0x4C}, READ_OK, 22.0f, 45.9f},
    {"dht11_hum_tenths_10", MODEL_DHT11, {0x2D, 0x0A, 0x16, 0x00, 0x4D}, READ_BAD_DATA, 24.5f,
     65.2f},
    {"dht11_temp_tenths_9", MODEL_DHT11, {0x2D, 0x00, 0x16, 0x09, 0x4C}, READ_OK, 22.9f, 45.0f},
    {"dht11_temp_tenths_10", MODEL_DHT11, {0x2D, 0x00, 0x16, 0x0A, 0x4D}, READ_BAD_DATA, 24.5f,
     65.2f},
    {"dht11_negative", MODEL_DHT11, {0x2D, 0x00, 0x05, 0x83, 0xB5}, READ_OK, -5.3f, 45.0f},
    {"dht11_negative_tenths_10", MODEL_DHT11, {0x2D, 0x00, 0x05, 0x8A, 0xBC}, READ_BAD_DATA, 24.5f,
     65.2f},
    {"dht11_negative_zero", MODEL_DHT11, {0x2D, 0x00, 0x00, 0x80, 0xAD}, READ_OK, -0.0f, 45.0f},
    {"dht11_temp_m200", MODEL_DHT11, {0x2D, 0x00, 0x14, 0x80, 0xC1}, READ_OK, -20.0f, 45.0f},
    {"dht11_temp_m201", MODEL_DHT11, {0x2D, 0x00, 0x14, 0x81, 0xC2}, READ_BAD_DATA, 24.5f, 65.2f},
    {"dht11_temp_601", MODEL_DHT11, {0x32, 0x00, 0x3C, 0x01, 0x6F}, READ_BAD_DATA, 24.5f, 65.2f},
    {"dht11_hum_99", MODEL_DHT11, {0x09, 0x09, 0x14, 0x00, 0x26}, READ_BAD_DATA, 24.5f, 65.2f},
    {"dht11_hum_901", MODEL_DHT11, {0x5A, 0x01, 0x14, 0x00, 0x6F}, READ_BAD_DATA, 24.5f, 65.2f},
    {"dht11_tenths_detected", MODEL_AUTO, {0x2D, 0x01, 0x16, 0x00, 0x44}, READ_OK, 22.0f, 45.1f},
    {"dht11_negative_detected", MODEL_AUTO, {0x2D, 0x00, 0x05, 0x83, 0xB5}, READ_OK, -5.3f,
     45.0f},
    {"dht11_tenths_10_auto", MODEL_AUTO, {0x2D, 0x0A, 0x16, 0x00, 0x4D}, READ_BAD_DATA, 24.5f,
     65.2f},
    {"dht11_tenths_as_other", MODEL_OTHER, {0x2D, 0x01, 0x16, 0x00, 0x44}, READ_BAD_DATA, 24.5f,
     65.2f},
    {"bad_checksum_other", MODEL_OTHER, {0x02, 0x8C, 0x00, 0xF5, 0x84}, READ_BAD_CHECKSUM, 24.5f,
     65.2f},
    {"bad_checksum_dht11", MODEL_DHT11, {0x2D, 0x00, 0x16, 0x00, 0x42}, READ_BAD_CHECKSUM, 24.5f,
     65.2f},
    {"checksum_wraps", MODEL_OTHER, {0xFF, 0x01, 0x00, 0x01, 0x01}, READ_BAD_DATA, 24.5f, 65.2f},
    // DHT11 bounds: humidity 10..90, temperature up to 60
    {"dht11_hum_10", MODEL_DHT11, {10, 0, 20, 0, 30}, READ_OK, 20.0f, 10.0f},
    {"dht11_hum_90", MODEL_DHT11, {90, 0, 20, 0, 110}, READ_OK, 20.0f, 90.0f},
    {"dht11_temp_60", MODEL_DHT11, {50, 0, 60, 0, 110}, READ_OK, 60.0f, 50.0f},
    {"dht11_hum_9", MODEL_DHT11, {9, 0, 20, 0, 29}, READ_BAD_DATA, 24.5f, 65.2f},
    {"dht11_hum_91", MODEL_DHT11, {91, 0, 20, 0, 111}, READ_BAD_DATA, 24.5f, 65.2f},
    {"dht11_temp_61", MODEL_DHT11, {50, 0, 61, 0, 111}, READ_BAD_DATA, 24.5f, 65.2f},
    // Other-model bounds: humidity up to 110.0, temperature -50.0..135.0
    {"other_hum_1100", MODEL_OTHER, {0x04, 0x4C, 0x00, 0xC8, 0x18}, READ_OK, 20.0f, 110.0f},
    {"other_hum_1101", MODEL_OTHER, {0x04, 0x4D, 0x00, 0xC8, 0x19}, READ_BAD_DATA, 24.5f, 65.2f},
    {"other_temp_1350", MODEL_OTHER, {0x01, 0xF4, 0x05, 0x46, 0x40}, READ_OK, 135.0f, 50.0f},
    {"other_temp_1351", MODEL_OTHER, {0x01, 0xF4, 0x05, 0x47, 0x41}, READ_BAD_DATA, 24.5f, 65.2f},
    {"other_temp_m500", MODEL_OTHER, {0x01, 0xF4, 0x81, 0xF4, 0x6A}, READ_OK, -50.0f, 50.0f},
    {"other_temp_m501", MODEL_OTHER, {0x01, 0xF4, 0x81, 0xF5, 0x6B}, READ_BAD_DATA, 24.5f, 65.2f},
    // Clones that send negatives in two's complement, -0.1 to -50.0 C
    {"clone_m01", MODEL_OTHER, {0x01, 0xF4, 0xFF, 0xFF, 0xF3}, READ_OK, -0.1f, 50.0f},
    {"clone_m01_auto", MODEL_AUTO, {0x01, 0xF4, 0xFF, 0xFF, 0xF3}, READ_OK, -0.1f, 50.0f},
    {"clone_m101", MODEL_OTHER, {0x01, 0xF4, 0xFF, 0x9B, 0x8F}, READ_OK, -10.1f, 50.0f},
    {"clone_m500", MODEL_OTHER, {0x01, 0xF4, 0xFE, 0x0C, 0xFF}, READ_OK, -50.0f, 50.0f},
    {"clone_m500_auto", MODEL_AUTO, {0x01, 0xF4, 0xFE, 0x0C, 0xFF}, READ_OK, -50.0f, 50.0f},
    {"clone_m501", MODEL_OTHER, {0x01, 0xF4, 0xFE, 0x0B, 0xFE}, READ_BAD_DATA, 24.5f, 65.2f},
    {"clone_m501_auto", MODEL_AUTO, {0x01, 0xF4, 0xFE, 0x0B, 0xFE}, READ_BAD_DATA, 24.5f, 65.2f},
    {"clone_hum_1100", MODEL_OTHER, {0x04, 0x4C, 0xFF, 0xFF, 0x4E}, READ_OK, -0.1f, 110.0f},
    {"clone_hum_1101", MODEL_OTHER, {0x04, 0x4D, 0xFF, 0xFF, 0x4F}, READ_BAD_DATA, 24.5f, 65.2f},
    {"clone_as_dht11", MODEL_DHT11, {0x01, 0x00, 0xFF, 0xFF, 0xFF}, READ_BAD_DATA, 24.5f, 65.2f},
    // Negative zero, and the model codes outside 0..2 that behave as automatic
    {"negative_zero", MODEL_OTHER, {0x01, 0xF4, 0x80, 0x00, 0x75}, READ_OK, -0.0f, 50.0f},
    {"model_7_is_auto", 7, {0x2D, 0x00, 0x16, 0x00, 0x43}, READ_OK, 22.0f, 45.0f},
};
// clang-format on

void PrintTo(const DecodeCase &c, std::ostream *os) {
    *os << c.name;
}

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, FrameGivesReading) {
    const DecodeCase &c = GetParam();
    Line line(c.model);
    line.frame(kPrevious);
    if (c.model == MODEL_DHT11) { // a DHT11 reader cannot accept the 24.5/65.2 frame
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].status, READ_BAD_DATA);
    } else {
        ASSERT_EQ(delivered.size(), 1u);
        ASSERT_EQ(delivered[0].status, READ_OK);
    }
    const double before = delivered[0].timestamp;
    const bool previous_kept = delivered[0].status == READ_OK;

    line.frame(c.frame);
    ASSERT_EQ(delivered.size(), 2u);
    const QUAVID_reading &r = delivered[1];
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.pi, -1);
    EXPECT_EQ(r.gpio, 4);
    EXPECT_GE(r.timestamp, before);
    EXPECT_GT(r.timestamp, 1.0e9);
    if (c.status == READ_OK || previous_kept) {
        EXPECT_EQ(r.temperature, c.temperature);
        EXPECT_EQ(r.humidity, c.humidity);
        EXPECT_EQ(std::signbit(r.temperature), std::signbit(c.temperature));
    } else { // rejected on a DHT11 reader that never accepted a frame
        EXPECT_EQ(r.temperature, 0.0f);
        EXPECT_EQ(r.humidity, 0.0f);
    }
    // The record the reader keeps is the one the callback received.
    EXPECT_TRUE(QUAVID_ready(line.reader));
    QUAVID_reading kept = QUAVID_data(line.reader);
    EXPECT_FALSE(QUAVID_ready(line.reader));
    EXPECT_EQ(kept.status, r.status);
    EXPECT_EQ(kept.temperature, r.temperature);
    EXPECT_EQ(kept.humidity, r.humidity);
    EXPECT_EQ(kept.timestamp, r.timestamp);
}

INSTANTIATE_TEST_SUITE_P(Frames, Decode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Decode, SinglePrecisionValues) {
    Line line(MODEL_OTHER);
    line.frame(kPrevious);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(static_cast<double>(delivered[0].humidity), 65.19999694824219);
    EXPECT_EQ(static_cast<double>(delivered[0].temperature), 24.5);
}

// --- Edge capture ----------------------------------------------------------

std::vector<uint32_t> with(std::vector<uint32_t> gaps, size_t index, uint32_t gap) {
    gaps.at(index) = gap;
    return gaps;
}

std::vector<uint32_t> concat(std::vector<uint32_t> a, const std::vector<uint32_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<uint32_t> kAnswer = answer_gaps(kPrevious);
// Bits 0 and 1 of kPrevious's first byte (0x02) are zero bits at gaps
// index 3 and 4; its bit 6 (index 9) is a one bit.
constexpr size_t kFirstZeroBit = 3;
constexpr size_t kFirstOneBit = 9;

struct CaptureCase {
    const char *name;
    std::vector<uint32_t> gaps;
    size_t readings; // how many frames reach the decoder
};

const CaptureCase kCaptureCases[] = {
    {"whole_answer", kAnswer, 1},
    {"gap_10000_opens_nothing", with(kAnswer, 0, 10000), 0},
    {"gap_10001_opens", with(kAnswer, 0, 10001), 1},
    {"bit0_window_60", with(kAnswer, kFirstZeroBit, 60), 1},
    {"bit0_window_100", with(kAnswer, kFirstZeroBit, 100), 1},
    {"bit1_window_101", with(kAnswer, kFirstOneBit, 101), 1},
    {"bit1_window_150", with(kAnswer, kFirstOneBit, 150), 1},
    {"below_window_59", with(kAnswer, kFirstZeroBit, 59), 0},
    {"above_window_151", with(kAnswer, kFirstOneBit, 151), 0},
    {"long_pulse_10000", with(kAnswer, kFirstOneBit, 10000), 0},
    {"skipped_edges_unchecked", with(with(kAnswer, 1, 1), 2, 10000), 1},
    {"lost_edge",
     [] {
         auto g = kAnswer;
         g.erase(g.begin() + 20);
         return g;
     }(),
     0},
    {"abandoned_not_resumed", concat(with(kAnswer, 12, 5), {77, 77, 77, 77}), 0},
    {"edges_past_40th", concat(kAnswer, {77, 120, 77, 120, 77}), 1},
    {"two_answers", concat(kAnswer, kAnswer), 2},
    {"noise_then_answer", concat({kQuietUs, 3, 4, 2}, kAnswer), 1},
    {"long_quiet_line", with(kAnswer, 0, 3600u * 1000000u), 1},
    {"quiet_beyond_2_31", with(kAnswer, 0, 0x80000001u), 1},
};

void PrintTo(const CaptureCase &c, std::ostream *os) {
    *os << c.name;
}

class Capture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(Capture, TicksGiveFrames) {
    const CaptureCase &c = GetParam();
    Line line(MODEL_OTHER);
    line.edges(c.gaps);
    ASSERT_EQ(delivered.size(), c.readings);
    for (const QUAVID_reading &r : delivered) {
        EXPECT_EQ(r.status, READ_OK);
        EXPECT_EQ(r.temperature, 24.5f);
        EXPECT_EQ(r.humidity, 65.2f);
    }
}

INSTANTIATE_TEST_SUITE_P(Ticks, Capture, ::testing::ValuesIn(kCaptureCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Capture, BitWindowBoundsReadAsBits) {
    // Every zero bit at 60 or 100 us, every one bit at 101 or 150 us.
    Line line(MODEL_OTHER);
    auto gaps = answer_gaps(kPrevious);
    bool low = true;
    for (size_t i = 3; i < gaps.size(); ++i, low = !low)
        gaps[i] = gaps[i] == kGap0Us ? (low ? 60 : 100) : (low ? 101 : 150);
    line.edges(gaps);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].status, READ_OK);
    EXPECT_EQ(delivered[0].temperature, 24.5f);
    EXPECT_EQ(delivered[0].humidity, 65.2f);
}

TEST(Capture, FrameAcrossTickWrap) {
    // The answer's 21st edge comes 76 us after the 20th, across the wrap:
    // from 6 us before it to tick 70, a zero bit.
    uint32_t first_20 = 0;
    for (size_t i = 0; i < 20; ++i)
        first_20 += kAnswer[i];
    Line line(MODEL_OTHER, 0u - 6u - first_20 - (kQuietUs + 3));
    ASSERT_EQ(kAnswer[20], kGap0Us);
    for (size_t i = 0; i < kAnswer.size(); ++i) {
        line.edge(i == 20 ? 76 : kAnswer[i]);
        if (i == 19) {
            ASSERT_EQ(line.tick, 0xFFFFFFFAu);
        }
        if (i == 20) {
            ASSERT_EQ(line.tick, 70u);
        }
    }
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].temperature, 24.5f);
    EXPECT_EQ(delivered[0].humidity, 65.2f);
}

// --- Answers to wake-up signals ---------------------------------------------

TEST(WakeUp, AnswerIsCapturedNotDecoded) {
    Line line(MODEL_OTHER);
    const uint32_t signal = line.tick + kQuietUs;
    _note_wake_up(line.reader, signal, 250000);
    line.frame_opening_at(signal + 18000, kPrevious);
    EXPECT_TRUE(delivered.empty());
    EXPECT_FALSE(QUAVID_ready(line.reader));
    // The answer is complete: its trailing edges decode nothing.
    line.edges({77, 77});
    EXPECT_TRUE(delivered.empty());
    // The next answer, after the window, opens a frame of its own.
    line.frame_opening_at(signal + 4000000, kPrevious);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].status, READ_OK);
}

// Which frames a window holds back is told by the tick of the frame's opening
// edge alone.
struct WindowCase {
    const char *name;
    uint32_t first_tick, length_us;
    uint32_t open_tick; // of the frame
    bool decoded;
};

constexpr uint32_t kWindowStart = 50000000;
const WindowCase kWindowCases[] = {
    {"opens_before", kWindowStart, 250000, kWindowStart - 1, true},
    {"opens_at_first_tick", kWindowStart, 250000, kWindowStart, false},
    {"opens_at_last_tick", kWindowStart, 250000, kWindowStart + 249999, false},
    {"opens_after", kWindowStart, 250000, kWindowStart + 250000, true},
    {"window_across_wrap", 0u - 100000u, 250000, 20000, false},
    {"after_window_across_wrap", 0u - 100000u, 250000, 150000, true},
    {"empty_window", kWindowStart, 0, kWindowStart, true},
};

void PrintTo(const WindowCase &c, std::ostream *os) {
    *os << c.name;
}

class Window : public ::testing::TestWithParam<WindowCase> {};

TEST_P(Window, OpeningTickDecides) {
    const WindowCase &c = GetParam();
    Line line(MODEL_OTHER, c.open_tick - 10 * kQuietUs);
    _note_wake_up(line.reader, c.first_tick, c.length_us);
    line.frame_opening_at(c.open_tick, kPrevious);
    EXPECT_EQ(delivered.size(), c.decoded ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Ticks, Window, ::testing::ValuesIn(kWindowCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A callback thread that runs late (behind a reading callback waiting for a
// database) handles the edges of several cycles only after the periodic
// thread has sent them all: wake-up, reading, wake-up, reading, 30 s apart.
// Each answer is judged by its own ticks, whatever was noted since.
TEST(WakeUp, LateCallbackThreadTellsAnswersByTheirTicks) {
    constexpr Bytes kStale = {0x01, 0x11, 0x01, 0x11, 0x24};  // 27.3 %, 27.3 C
    constexpr Bytes kSecond = {0x01, 0xF4, 0x80, 0x65, 0xDA}; // 50.0 %, -10.1 C
    constexpr uint32_t kPeriodUs = 30000000, kLeadUs = 4000000;
    Line line(MODEL_OTHER);
    const uint32_t t0 = line.tick + kQuietUs;
    for (int cycle = 0; cycle < 3; ++cycle)
        _note_wake_up(line.reader, t0 + cycle * kPeriodUs, 250000);
    line.frame_opening_at(t0 + 18000, kStale);
    line.frame_opening_at(t0 + kLeadUs + 18000, kPrevious);
    line.frame_opening_at(t0 + kPeriodUs + 18000, kStale);
    line.frame_opening_at(t0 + kPeriodUs + kLeadUs + 18000, kSecond);
    line.frame_opening_at(t0 + 2 * kPeriodUs + 18000, kStale);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].temperature, 24.5f);
    EXPECT_EQ(delivered[1].temperature, -10.1f);
}

TEST(WakeUp, OnlyTheLatestWindowsAreKept) {
    Line line(MODEL_OTHER);
    const uint32_t t0 = line.tick + kQuietUs;
    constexpr uint32_t kApartUs = 1000000;
    for (int i = 0; i <= kWakeUpWindowsKept; ++i)
        _note_wake_up(line.reader, t0 + i * kApartUs, 250000);
    line.frame_opening_at(t0 + 1000, kPrevious); // the first window is gone
    EXPECT_EQ(delivered.size(), 1u);
    line.frame_opening_at(t0 + kApartUs + 1000, kPrevious);
    line.frame_opening_at(t0 + kWakeUpWindowsKept * kApartUs + 1000, kPrevious);
    EXPECT_EQ(delivered.size(), 1u);
}

// --- Readers and their handles ------------------------------------------------

TEST(Readers, TableOfLiveReaders) {
    std::vector<QUAVID_reader *> readers;
    for (int i = 0; i < QUAVID_MAX_READERS; ++i) {
        readers.push_back(QUAVID(-1, 4, MODEL_OTHER, collect));
        ASSERT_NE(readers.back(), nullptr) << i;
    }
    EXPECT_EQ(QUAVID(-1, 4, MODEL_OTHER, collect), nullptr) << "the table is full";

    // A cancelled reader's handle reaches no reader, not even the one that
    // takes its place.
    void *old_handle = _edge_handle(readers[7]);
    QUAVID_cancel(readers[7]);
    readers[7] = QUAVID(-1, 4, MODEL_OTHER, collect);
    ASSERT_NE(readers[7], nullptr);
    EXPECT_NE(_edge_handle(readers[7]), old_handle);
    delivered.clear();
    // A quiet line and three 1 us edges leave no frame open, whatever the
    // new reader took for its previous edge.
    const std::vector<uint32_t> gaps = concat({kQuietUs, 1, 1, 1}, kAnswer);
    uint32_t tick = 1000000;
    for (uint32_t gap : gaps)
        _cb(-1, 4, 1, tick += gap, old_handle);
    EXPECT_TRUE(delivered.empty());
    EXPECT_FALSE(QUAVID_ready(readers[7]));
    for (uint32_t gap : gaps)
        _cb(-1, 4, 1, tick += gap, _edge_handle(readers[7]));
    EXPECT_EQ(delivered.size(), 1u);

    for (QUAVID_reader *r : readers)
        QUAVID_cancel(r);
}

// --- The chip path's events --------------------------------------------------

// A sensor's answer as the kernel reports both edges, in us after the
// release: the release itself (the pull-up raising the line), the sensor's
// fall 30 us later, its 80 us low and 80 us high response pulses, then per
// bit 50 us low and a high of `high0` or `high1`, closed by a rising edge.
constexpr uint64_t kReleaseNs = 5000000000;
constexpr uint32_t kFirstSeqno = 7;

struct Timing {
    uint32_t answer_after_us = 30;
    uint32_t high0_us = 27;
    uint32_t high1_us = 70;
    uint32_t low_us = 50;
    size_t trailing_zero_bits = 0; // the AM2301 sends 24 after its 40
};

std::vector<FrameEdge> answer_events(Bytes b, Timing t = {}) {
    std::vector<FrameEdge> events;
    uint64_t us = 0;
    auto at = [&](uint32_t after_us, bool rising) {
        us += after_us;
        events.push_back(
            {kReleaseNs + us * 1000, rising, kFirstSeqno + static_cast<uint32_t>(events.size())});
    };
    at(0, true);
    at(t.answer_after_us, false);
    at(80, true);
    at(80, false);
    at(50, true);
    std::vector<int> bits;
    for (uint8_t byte : b)
        for (int bit = 7; bit >= 0; --bit)
            bits.push_back((byte >> bit) & 1);
    bits.insert(bits.end(), t.trailing_zero_bits, 0);
    for (int bit : bits) {
        at(bit ? t.high1_us : t.high0_us, false);
        at(t.low_us, true);
    }
    return events;
}

// The events before the first bit's rising edge: release, response fall,
// rise and fall.
constexpr size_t kEventsBeforeBits = 4;
// kPrevious's first one bit is bit 6 of its first byte, a zero bit bit 0.
constexpr size_t kOneBitIndex = 6;

size_t rising_event_of_bit(size_t bit) {
    return kEventsBeforeBits + 2 * bit;
}

using Edit = std::function<void(std::vector<FrameEdge> &)>;

Edit drop_first(size_t n) {
    return [n](std::vector<FrameEdge> &e) { e.erase(e.begin(), e.begin() + n); };
}
// Lost by the kernel's buffer: the sequence numbers show the gap.
Edit lose(size_t index) {
    return [index](std::vector<FrameEdge> &e) { e.erase(e.begin() + index); };
}
// Lost before the kernel saw it: nothing shows but the timing.
Edit lose_unseen(size_t index) {
    return [index](std::vector<FrameEdge> &e) {
        e.erase(e.begin() + index);
        for (size_t i = index; i < e.size(); ++i)
            --e[i].line_seqno;
    };
}
Edit flip_direction(size_t index) {
    return [index](std::vector<FrameEdge> &e) { e[index].rising = !e[index].rising; };
}
// Moves one event by `us`, as interrupt latency does.
Edit late(size_t index, int us) {
    return [index, us](std::vector<FrameEdge> &e) {
        e[index].time_ns =
            static_cast<uint64_t>(static_cast<int64_t>(e[index].time_ns) + us * 1000);
    };
}
// A bit's high pulse of `us` instead of its nominal width.
Edit high_of_bit(size_t bit, uint32_t us) {
    return [bit, us](std::vector<FrameEdge> &e) {
        const size_t rise = rising_event_of_bit(bit);
        const uint64_t fall_ns = e[rise].time_ns + us * 1000ull;
        const int64_t shift =
            static_cast<int64_t>(fall_ns) - static_cast<int64_t>(e[rise + 1].time_ns);
        for (size_t i = rise + 1; i < e.size(); ++i)
            e[i].time_ns = static_cast<uint64_t>(static_cast<int64_t>(e[i].time_ns) + shift);
    };
}
Edit only_rising() {
    return [](std::vector<FrameEdge> &e) {
        std::vector<FrameEdge> rising;
        for (const FrameEdge &f : e)
            if (f.rising)
                rising.push_back(
                    {f.time_ns, true, kFirstSeqno + static_cast<uint32_t>(rising.size())});
        e = rising;
    };
}

enum Edges { BOTH, RISING };

struct EventsCase {
    const char *name;
    Edges edges; // which the decoder gets: both, or the rising ones alone
    Timing timing;
    std::vector<Edit> edits; // in order, after only the asked edges are kept
    bool found;              // with kPrevious's bits
};

// clang-format off
const EventsCase kEventsCases[] = {
    {"both_whole_answer", BOTH, {}, {}, true},
    {"both_armed_after_release", BOTH, {}, {drop_first(1)}, true},
    {"both_armed_after_response_fall", BOTH, {}, {drop_first(2)}, true},
    {"both_armed_after_response", BOTH, {}, {drop_first(kEventsBeforeBits)}, true},
    {"both_first_bit_missed", BOTH, {}, {drop_first(kEventsBeforeBits + 1)}, false},
    {"both_answer_40us_after_release", BOTH, {.answer_after_us = 40}, {}, true},
    {"both_wrong_directions", BOTH, {}, {flip_direction(5), flip_direction(6), flip_direction(40)}, true},
    {"both_lost_in_buffer", BOTH, {}, {lose(30)}, false},
    {"both_lost_unseen_fall", BOTH, {}, {lose_unseen(31)}, false},
    {"both_lost_unseen_rise", BOTH, {}, {lose_unseen(30)}, false},
    {"both_zero_high_48", BOTH, {}, {high_of_bit(0, 48)}, true},
    {"both_one_high_50", BOTH, {}, {high_of_bit(kOneBitIndex, 50)}, true},
    {"both_ambiguous_high_49", BOTH, {}, {high_of_bit(0, 49)}, false},
    {"both_late_fall_on_zero", BOTH, {}, {late(rising_event_of_bit(0) + 1, 20)}, true},
    {"both_late_rise_on_one", BOTH, {}, {late(rising_event_of_bit(kOneBitIndex), 19)}, true},
    {"both_response_taken_for_first_bit", BOTH, {}, {drop_first(kEventsBeforeBits), late(0, -60)}, false},
    {"both_long_frame", BOTH, {.trailing_zero_bits = 24}, {}, true},
    {"both_long_frame_with_a_one", BOTH, {.trailing_zero_bits = 24}, {high_of_bit(50, 70)}, false},
    {"both_three_bits_more", BOTH, {.trailing_zero_bits = 3}, {}, false},
    {"rising_whole_answer", RISING, {}, {}, true},
    {"rising_armed_after_response", RISING, {}, {drop_first(2)}, true},
    {"rising_first_bit_missed", RISING, {}, {drop_first(3)}, false},
    {"rising_lost_unseen", RISING, {}, {lose_unseen(20)}, false},
    {"rising_lost_in_buffer", RISING, {}, {lose(20)}, false},
    {"rising_long_frame", RISING, {.trailing_zero_bits = 24}, {}, true},
};
// clang-format on

void PrintTo(const EventsCase &c, std::ostream *os) {
    *os << c.name;
}

class Events : public ::testing::TestWithParam<EventsCase> {};

constexpr uint64_t kPreviousBits = uint64_t{0x02} << 32 | 0x8C00F583u;

TEST_P(Events, GiveFrameOrNone) {
    const EventsCase &c = GetParam();
    std::vector<FrameEdge> events = answer_events(kPrevious, c.timing);
    if (c.edges == RISING)
        only_rising()(events);
    for (const Edit &edit : c.edits)
        edit(events);
    const FrameFromEdges f = (c.edges == BOTH ? frame_from_both_edges : frame_from_rising_edges)(
        events.data(), events.size(), kReleaseNs);
    ASSERT_EQ(f.found, c.found);
    if (c.found) {
        EXPECT_EQ(f.bits, kPreviousBits);
        // The answer's time is that of the 40th bit's closing rising edge.
        const size_t after = c.timing.trailing_zero_bits * (c.edges == BOTH ? 2 : 1);
        EXPECT_EQ(f.answer_ns, events[events.size() - 1 - after].time_ns);
    }
}

INSTANTIATE_TEST_SUITE_P(Chip, Events, ::testing::ValuesIn(kEventsCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Events, ChipPathAsksForTheEdgesItDecodes) {
    std::vector<FrameEdge> events = answer_events(kPrevious);
    if (!kChipBothEdges)
        only_rising()(events);
    const FrameFromEdges f = frame_from_edges(events.data(), events.size(), kReleaseNs);
    ASSERT_TRUE(f.found);
    EXPECT_EQ(f.bits, kPreviousBits);
    EXPECT_EQ(f.answer_ns, events.back().time_ns);
}

} // namespace
