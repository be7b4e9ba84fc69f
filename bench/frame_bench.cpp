// How the chip path's frame decoder fares under a board's interrupt timing:
// simulated answers of DHT22s and DHT11s, with the pulse spreads of real
// sensors, as the kernel would report their edges, decoded offline. Prints
// one row per point of the sweep: per-edge latency noise, rare long delays,
// the time edge detection takes to come on; and for each way of decoding the
// share of good readings and the count of wrong values reported as good.
//
//   frame_bench [FRAMES_PER_POINT [SEED]]     (default 100000, 1)
//
// Exits 1 if the way of decoding that the chip path uses reported a wrong
// value as good anywhere, or missed its goal at 20 us of noise and 100 us of
// arming without long delays. (With them no way reaches it: each long delay
// swallows the edges that come while its interrupt is pending, and 0.1 % of
// 81 edges hits 8 % of the frames.)

#include "QUAVID.h"
#include "frame.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr uint64_t kNsPerUs = 1000;
// Where the simulated clock stands at the release: any time will do.
constexpr uint64_t kReleaseNs = 1000000000;

// The sweep.
constexpr uint32_t kNoiseUs[] = {0, 5, 10, 15, 20, 30, 50};
constexpr uint32_t kArmingUs[] = {0, 50, 100, 200};
// Rare long delays: this share of edges comes this much later still.
constexpr double kOutlierShare = 0.001;
constexpr uint32_t kOutlierUs = 100;

// The goal: this share of good readings at this noise and arming delay.
constexpr double kGoalGoodShare = 0.99;
constexpr uint32_t kGoalNoiseUs = 20;
constexpr uint32_t kGoalArmingUs = 100;

// A sensor's timing, drawn per answer over the spread real sensors show
// (logic-analyzer captures of eight types): it answers 20-40 us after the
// release with response pulses of about 80 us low and 80 us high; per bit
// a low of 48-54 us and a high of 20-30 us for a 0 or 68-80 us for a 1.
// Each pulse then varies by up to a microsecond either way. A DHT22 (as an
// AM2302's capture shows) stretches the low after each byte by 12 us and
// shortens the one after its last bit by 8 us; so a 0 spans 68-96 us from
// one rising edge to the next and a 1 116-146 us, as real sensors' 70-94 and
// 119-141 with room.
constexpr double kAnswerAfterMinUs = 20, kAnswerAfterMaxUs = 40;
constexpr double kResponseMinUs = 75, kResponseMaxUs = 85;
constexpr double kLowMinUs = 48, kLowMaxUs = 54;
constexpr double kHigh0MinUs = 20, kHigh0MaxUs = 30;
constexpr double kHigh1MinUs = 68, kHigh1MaxUs = 80;
constexpr double kPulseJitterUs = 1;
constexpr double kByteEndLowUs = 12;
constexpr double kLastLowUs = -8;

struct Edge {
    double us; // after the release
    bool rising;
};

struct Answer {
    uint64_t bits;
    int model;
    std::vector<Edge> edges; // the line's, from the release on
};

using Rng = std::mt19937_64;

double uniform(Rng &rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}
int uniform_int(Rng &rng, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

uint64_t with_checksum(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    const uint8_t sum = static_cast<uint8_t>(b0 + b1 + b2 + b3);
    return uint64_t{b0} << 32 | uint64_t{b1} << 24 | uint64_t{b2} << 16 | uint64_t{b3} << 8 | sum;
}

// Plausible values: a DHT22 anywhere in its range, in tenths, the
// temperature in sign and magnitude; a DHT11 in whole units, half of them
// with a tenths digit as those made since about 2017 send.
uint64_t plausible_bits(Rng &rng, int model) {
    if (model == MODEL_DHT11) {
        const bool tenths = uniform_int(rng, 0, 1) == 1;
        const int h = uniform_int(rng, 20, 89), t = uniform_int(rng, 0, 50);
        const int h10 = tenths ? uniform_int(rng, 0, 9) : 0;
        const int t10 = tenths ? uniform_int(rng, 0, 9) : 0;
        return with_checksum(static_cast<uint8_t>(h), static_cast<uint8_t>(h10),
                             static_cast<uint8_t>(t), static_cast<uint8_t>(t10));
    }
    const int h = uniform_int(rng, 0, 1000), t = uniform_int(rng, -400, 800);
    const int magnitude = t < 0 ? -t : t;
    return with_checksum(static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h),
                         static_cast<uint8_t>((magnitude >> 8) | (t < 0 ? 0x80 : 0)),
                         static_cast<uint8_t>(magnitude));
}

Answer simulate_answer(Rng &rng) {
    Answer a;
    a.model = uniform_int(rng, 0, 1) ? MODEL_DHT11 : MODEL_OTHER;
    a.bits = plausible_bits(rng, a.model);
    const double low = uniform(rng, kLowMinUs, kLowMaxUs);
    const double high0 = uniform(rng, kHigh0MinUs, kHigh0MaxUs);
    const double high1 = uniform(rng, kHigh1MinUs, kHigh1MaxUs);
    double us = 0;
    auto edge = [&](double after_us, bool rising) {
        us += after_us + uniform(rng, -kPulseJitterUs, kPulseJitterUs);
        a.edges.push_back({us, rising});
    };
    a.edges.push_back({0, true}); // the pull-up raises the released line
    edge(uniform(rng, kAnswerAfterMinUs, kAnswerAfterMaxUs), false);
    edge(uniform(rng, kResponseMinUs, kResponseMaxUs), true);
    edge(uniform(rng, kResponseMinUs, kResponseMaxUs), false);
    const bool pauses = a.model == MODEL_OTHER;
    for (int i = 39; i >= 0; --i) {
        const bool after_byte = i % 8 == 7 && i != 39;
        edge(low + (pauses && after_byte ? kByteEndLowUs : 0), true);
        edge((a.bits >> i) & 1 ? high1 : high0, false);
    }
    edge(low + (pauses ? kLastLowUs : 0), true);
    return a;
}

struct Board {
    uint32_t noise_us;
    bool outliers;
    uint32_t arming_us;
};

// What the kernel reports of the line's edges. Edge detection comes on
// `arming_us` after the release. Each edge's interrupt runs late by a
// uniform 0..noise_us (and rarely kOutlierUs more), and stamps it then. An
// edge that comes while the previous one's interrupt is still pending
// merges with it: lost, and the pending event's direction is read from the
// line's level when its interrupt runs, which is the lost edge's.
std::vector<FrameEdge> kernel_events(const Answer &a, const Board &board, bool both_edges,
                                     Rng &rng) {
    std::vector<FrameEdge> events;
    double pending_until_us = -1;
    uint32_t seqno = 1;
    for (const Edge &e : a.edges) {
        if (e.us < board.arming_us || (!both_edges && !e.rising))
            continue;
        if (!events.empty() && e.us < pending_until_us) {
            events.back().rising = e.rising;
            continue;
        }
        double late_us = uniform(rng, 0, board.noise_us);
        if (board.outliers && uniform(rng, 0, 1) < kOutlierShare)
            late_us += kOutlierUs;
        pending_until_us = e.us + late_us;
        events.push_back(
            {kReleaseNs + static_cast<uint64_t>(pending_until_us * kNsPerUs), e.rising, seqno++});
    }
    return events;
}

// The daemon path's windows, as its edge handler applies them to rising
// edges: the first edge after a quiet line opens the frame, the two after it
// end the response pulses, then each gap is a bit or the frame is abandoned.
FrameFromEdges daemon_windows(const std::vector<FrameEdge> &rising) {
    const size_t first_bit_edge = static_cast<size_t>(-kEdgesBeforeFirstBit) + 1;
    if (rising.size() < first_bit_edge + kFrameBits)
        return {false, 0, 0};
    uint64_t bits = 0;
    for (size_t i = first_bit_edge; i < first_bit_edge + kFrameBits; ++i) {
        const uint64_t gap_us = (rising[i].time_ns - rising[i - 1].time_ns) / kNsPerUs;
        const FrameGap g = frame_gap_bit(static_cast<uint32_t>(gap_us));
        if (g == FRAME_GAP_NOT_A_BIT)
            return {false, 0, 0};
        bits = bits << 1 | (g == FRAME_GAP_BIT1 ? 1 : 0);
    }
    return {true, bits, rising[first_bit_edge + kFrameBits - 1].time_ns};
}

struct Tally {
    uint64_t good = 0;
    uint64_t wrong = 0; // reported as good with other values than the sensor's
};

void judge(Tally &tally, const FrameFromEdges &f, const Answer &a, const FrameValues &truth) {
    if (!f.found)
        return;
    const FrameValues v = frame_decode(f.bits, a.model);
    if (v.status != READ_OK)
        return;
    if (v.temperature == truth.temperature && v.humidity == truth.humidity)
        ++tally.good;
    else
        ++tally.wrong;
}

// The ways weighed; the first is the one the chip path uses.
enum Way { BOTH_GUARDED, BOTH_UNGUARDED, RISING_GUARDED, RISING_UNGUARDED, DAEMON, kWays };
constexpr const char *kWayNames[kWays] = {"both, guard", "both, no guard", "rising, guard",
                                          "rising, no guard", "daemon windows"};
constexpr Way kChipWay = kChipBothEdges ? BOTH_GUARDED : RISING_GUARDED;

std::array<Tally, kWays> run_point(const Board &board, uint64_t frames, Rng &rng) {
    std::array<Tally, kWays> tally{};
    const Board daemon_board = {board.noise_us, board.outliers, 0};
    for (uint64_t n = 0; n < frames; ++n) {
        const Answer a = simulate_answer(rng);
        const FrameValues truth = frame_decode(a.bits, a.model);
        if (truth.status != READ_OK) {
            std::fprintf(stderr, "frame_bench: simulated an implausible frame %010llx\n",
                         static_cast<unsigned long long>(a.bits));
            std::exit(2);
        }
        const std::vector<FrameEdge> both = kernel_events(a, board, true, rng);
        const std::vector<FrameEdge> rising = kernel_events(a, board, false, rng);
        judge(tally[BOTH_GUARDED],
              frame_from_both_edges(both.data(), both.size(), kReleaseNs, FRAME_GUARDED), a, truth);
        judge(tally[BOTH_UNGUARDED],
              frame_from_both_edges(both.data(), both.size(), kReleaseNs, FRAME_UNGUARDED), a,
              truth);
        judge(tally[RISING_GUARDED],
              frame_from_rising_edges(rising.data(), rising.size(), kReleaseNs, FRAME_GUARDED), a,
              truth);
        judge(tally[RISING_UNGUARDED],
              frame_from_rising_edges(rising.data(), rising.size(), kReleaseNs, FRAME_UNGUARDED), a,
              truth);
        // The daemon samples the line all along: it has no arming delay.
        judge(tally[DAEMON], daemon_windows(kernel_events(a, daemon_board, false, rng)), a, truth);
    }
    return tally;
}

} // namespace

int main(int argc, char **argv) {
    const uint64_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    if (argc > 3 || frames == 0) {
        std::fprintf(stderr, "usage: frame_bench [FRAMES_PER_POINT [SEED]]\n");
        return 2;
    }
    Rng rng(seed);
    std::printf("%llu frames per point (DHT22 and DHT11 alike), seed %llu; the chip path: %s\n",
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(seed),
                kWayNames[kChipWay]);
    std::printf("good %% / wrong values reported as good\n");
    std::printf("outliers | arming | noise |");
    for (const char *name : kWayNames)
        std::printf(" %-17s|", name);
    std::printf("\n");

    bool failed = false;
    for (bool outliers : {false, true}) {
        for (uint32_t arming : kArmingUs) {
            for (uint32_t noise : kNoiseUs) {
                const std::array<Tally, kWays> t =
                    run_point({noise, outliers, arming}, frames, rng);
                std::printf("%-8s | %3u us | %2u us |", outliers ? "0.1 %" : "none", arming, noise);
                for (const Tally &w : t)
                    std::printf(" %7.3f %% / %-5llu|", 100.0 * static_cast<double>(w.good) / frames,
                                static_cast<unsigned long long>(w.wrong));
                std::printf("\n");
                const Tally &chip = t[kChipWay];
                failed |= chip.wrong != 0;
                if (!outliers && noise == kGoalNoiseUs && arming == kGoalArmingUs)
                    failed |= static_cast<double>(chip.good) < kGoalGoodShare * frames;
            }
        }
    }
    std::fflush(stdout);
    if (failed)
        std::fprintf(stderr, "frame_bench: the chip path's decoder missed its goal\n");
    return failed ? 1 : 0;
}
