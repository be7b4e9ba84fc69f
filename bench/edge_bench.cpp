// What the edge handler costs on the daemon client's callback thread, which
// must keep up with a sensor's answer (an edge every 76-120 us) without
// falling behind the daemon's reports. The reader has no daemon behind it
// (handle -1): only _cb and the decoder run, on the benchmark's thread, fed
// the tick sequence of a DHT22's answer.

#include "QUAVID.h"
#include "QUAVID_internal.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kGpio = 4;
constexpr int kNoDaemon = -1;

// Rising-edge gaps of an answer: the release after the start signal (a
// quiet line before it), the two edges ending the response pulses, then one
// edge per bit (50 us low + 27 us high for a 0, + 70 us high for a 1).
constexpr uint32_t kQuietUs = 20000;
constexpr uint32_t kResponseLowGapUs = 110;
constexpr uint32_t kResponseHighGapUs = 130;
constexpr uint32_t kBit0GapUs = 77;
constexpr uint32_t kBit1GapUs = 120;
constexpr int kEdgesPerAnswer = 43;

// 24.5 C and 65.2 %, a frame the decoder accepts.
constexpr std::array<uint8_t, 5> kFrameBytes = {0x02, 0x8C, 0x00, 0xF5, 0x83};

// Edges past a frame keep the handler's bit counter rising; a fresh frame is
// opened this often so that it never reaches its ceiling (2^30) however long
// the benchmark runs.
constexpr int64_t kEdgesBetweenReopens = 1 << 20;

std::vector<uint32_t> answer_gaps() {
    std::vector<uint32_t> gaps = {kQuietUs, kResponseLowGapUs, kResponseHighGapUs};
    for (uint8_t byte : kFrameBytes)
        for (int bit = 7; bit >= 0; --bit)
            gaps.push_back((byte >> bit) & 1 ? kBit1GapUs : kBit0GapUs);
    return gaps;
}

// Ticks of one answer relative to the tick before it, so that a run adds a
// single base per answer.
struct Answer {
    std::array<uint32_t, kEdgesPerAnswer> offset_us;
    uint32_t span_us;
};

Answer make_answer() {
    const std::vector<uint32_t> gaps = answer_gaps();
    if (gaps.size() != kEdgesPerAnswer) {
        std::fprintf(stderr, "edge_bench: an answer has %zu edges, not %d\n", gaps.size(),
                     kEdgesPerAnswer);
        std::abort();
    }
    Answer a{};
    uint32_t at = 0;
    for (int i = 0; i < kEdgesPerAnswer; ++i) {
        at += gaps[i];
        a.offset_us[i] = at;
    }
    a.span_us = at;
    return a;
}

const Answer kAnswer = make_answer();

int64_t delivered_count = 0;
int64_t delivered_ok = 0;
void count_reading(QUAVID_reading r) {
    ++delivered_count;
    if (r.status == READ_OK)
        ++delivered_ok;
}

// Feeds one answer starting after `base`; returns the tick of its last edge.
uint32_t feed_answer(void *handle, uint32_t base) {
    for (uint32_t offset : kAnswer.offset_us)
        _cb(kNoDaemon, kGpio, 1, base + offset, handle);
    return base + kAnswer.span_us;
}

// Every frame opens within a wake-up window: all answers are captured and
// none decoded. The window that holds them is the last one searched, behind
// as many others as are kept, as on a reader whose periodic thread has sent
// many wake-up signals.
void wake_up_everywhere(QUAVID_reader *reader) {
    for (int i = 1; i < kWakeUpWindowsKept; ++i)
        _note_wake_up(reader, 0, 1);
    _note_wake_up(reader, 0, UINT32_MAX);
}

void per_edge_counters(benchmark::State &state, int64_t edges) {
    state.SetItemsProcessed(edges);
    state.counters["edges"] = static_cast<double>(edges);
    // Seconds per edge; the console shows it with an SI prefix (n).
    state.counters["per_edge"] = benchmark::Counter(
        static_cast<double>(edges), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Whole answers, 43 edges each, taken for answers to wake-up signals: the
// capture alone, edge by edge.
void BM_EdgeCaptureOnly(benchmark::State &state) {
    QUAVID_reader *reader = QUAVID(kNoDaemon, kGpio, MODEL_OTHER, nullptr);
    wake_up_everywhere(reader);
    void *handle = _edge_handle(reader);
    uint32_t tick = 1000000;
    for (auto _ : state)
        tick = feed_answer(handle, tick);
    per_edge_counters(state, state.iterations() * kEdgesPerAnswer);
    QUAVID_cancel(reader);
}
BENCHMARK(BM_EdgeCaptureOnly);

// Bit-like edges after a frame's 40th bit: the longest path through _cb
// that does not decode.
void BM_EdgePastFrame(benchmark::State &state) {
    QUAVID_reader *reader = QUAVID(kNoDaemon, kGpio, MODEL_OTHER, nullptr);
    wake_up_everywhere(reader);
    void *handle = _edge_handle(reader);
    uint32_t tick = feed_answer(handle, 1000000);
    int64_t since_reopen = 0;
    for (auto _ : state) {
        if (++since_reopen == kEdgesBetweenReopens) {
            tick = feed_answer(handle, tick);
            since_reopen = 0;
        }
        tick += kBit0GapUs;
        _cb(kNoDaemon, kGpio, 1, tick, handle);
    }
    per_edge_counters(state, state.iterations());
    QUAVID_cancel(reader);
}
BENCHMARK(BM_EdgePastFrame);

// A complete answer: 43 edges and the decode (checksum, values, publishing
// the record), on a reader without a reading callback.
void BM_Frame(benchmark::State &state) {
    QUAVID_reader *reader = QUAVID(kNoDaemon, kGpio, MODEL_OTHER, nullptr);
    void *handle = _edge_handle(reader);
    uint32_t tick = 1000000;
    for (auto _ : state)
        tick = feed_answer(handle, tick);
    per_edge_counters(state, state.iterations() * kEdgesPerAnswer);
    QUAVID_reading last = QUAVID_data(reader);
    if (last.status != READ_OK || last.temperature != 24.5f)
        state.SkipWithError("the benchmark's frame did not decode to 24.5 C");
    QUAVID_cancel(reader);
}
BENCHMARK(BM_Frame);

// The same with a reading callback that only counts, to show what handing
// the reading out adds; and that every frame did reach the decoder.
void BM_FrameWithCallback(benchmark::State &state) {
    QUAVID_reader *reader = QUAVID(kNoDaemon, kGpio, MODEL_OTHER, count_reading);
    delivered_count = 0;
    delivered_ok = 0;
    void *handle = _edge_handle(reader);
    uint32_t tick = 1000000;
    for (auto _ : state)
        tick = feed_answer(handle, tick);
    per_edge_counters(state, state.iterations() * kEdgesPerAnswer);
    if (delivered_count != state.iterations() || delivered_ok != delivered_count)
        state.SkipWithError("not every frame was delivered as a good reading");
    QUAVID_cancel(reader);
}
BENCHMARK(BM_FrameWithCallback);

} // namespace

BENCHMARK_MAIN();
