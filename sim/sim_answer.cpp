#include "sim_answer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Timing of a DHT-style reply, in microseconds from the host's release.
constexpr int kResponseDelayUs = 30; // the sensor notices the release
constexpr int kResponseLowUs = 80;
constexpr int kResponseHighUs = 80;
constexpr int kBitLowUs = 50;      // before every bit and before the final rise
constexpr int kZeroHighMinUs = 26; // a 0 bit's high lasts 26-28 us
constexpr int kZeroHighMaxUs = 28;
constexpr int kOneHighUs = 70;
constexpr int kExtraPulseHighUs = 27; // an inserted pulse looks like a 0 bit
constexpr int kGapLowUs = 50;         // low part of an explicit gap...
constexpr int kShortGapUs = 60;       // ...unless the gap is shorter than this
constexpr int kGlitchMinUs = 2;
constexpr int kGlitchMaxUs = 5;
constexpr int kGlitchMarginUs = 2; // keep a glitch off the surrounding edges

// Real sensors' spread, from rising edge to rising edge, measured over 186
// answers of eight sensor types: the response's two pulses 90-111 us and
// 134-150 us, a 0 bit 70-94 us, a 1 bit 119-141 us; of that the high part is
// 20-30 us for a 0 and 68-80 us for a 1 (the line's own delay after the
// release lies within the response's first pulse, like a 0's high).
struct SpanRange {
    int gap_min_us, gap_max_us;   // rise to rise
    int high_min_us, high_max_us; // the high part of it
};
constexpr SpanRange kSpreadResponseLow = {90, 111, 20, 30};
constexpr SpanRange kSpreadResponseHigh = {134, 150, 80, 90};
constexpr SpanRange kSpreadZero = {70, 94, 20, 30};
constexpr SpanRange kSpreadOne = {119, 141, 68, 80};

constexpr int kFrameBits = 40;
constexpr int kMaxGaps = 10000;
constexpr int kMaxGlitches = 1000;
constexpr int kMaxJitterUs = 1000;

// Room climate the drift answer wanders around, and how fast it wanders.
constexpr int kDriftTempCenterTenths = 215;
constexpr int kDriftHumidityCenterTenths = 480;
constexpr int kDriftTempStepTenths = 3;
constexpr int kDriftHumidityStepTenths = 4;
constexpr int kDriftPullDivisor = 8; // fraction of the distance pulled back each reading
// The climate over time: from 18.0 C and 60 % at start-up towards 27.0 C and
// 36 % in five minutes, and back, over and over: 0.03 C and 0.08 % a second,
// fast for a room, so that values half a minute old are plainly not today's.
constexpr int64_t kClimateHalfPeriodUs = 300LL * 1000000;
constexpr int kClimateTempLowTenths = 180;
constexpr int kClimateTempHighTenths = 270;
constexpr int kClimateHumidityHighTenths = 600;
constexpr int kClimateHumidityLowTenths = 360;
constexpr int kClimateNoiseTenths = 1;

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator)) {
        parts.push_back(part);
    }
    if (!text.empty() && text.back() == separator) {
        parts.emplace_back();
    }
    return parts;
}

bool parse_int(const std::string &text, long lo, long hi, int &out) {
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < lo || value > hi) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

// A reading with at most one decimal, returned in tenths.
bool parse_tenths(const std::string &text, double lo, double hi, int &out) {
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < lo || value > hi) {
        return false;
    }
    out = static_cast<int>(std::lround(value * 10.0));
    return true;
}

bool parse_hex_byte(const std::string &text, uint8_t &out) {
    if (text.empty() || text.size() > 2) {
        return false;
    }
    char *end = nullptr;
    long value = std::strtol(text.c_str(), &end, 16);
    if (*end != '\0') {
        return false;
    }
    out = static_cast<uint8_t>(value);
    return true;
}

std::string trim(const std::string &text) {
    size_t first = text.find_first_not_of(" \t\r");
    size_t last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// "capture:FILE:N": answer N of a capture file, whose lines are
// "frame | bytes (hex) | temperature_c humidity_pct | rising edges (us)",
// the edges counted from the release (the first is 0).
bool parse_capture(const std::string &args, Answer &out, std::string &error) {
    size_t colon = args.rfind(':');
    int wanted = 0;
    if (colon == std::string::npos || colon == 0 ||
        !parse_int(args.substr(colon + 1), 1, 1000000, wanted)) {
        error = "'capture' needs FILE:N, e.g. capture:am2302-1mhz-200s.txt:1";
        return false;
    }
    std::string path = args.substr(0, colon);
    std::ifstream in(path);
    if (!in) {
        error = "cannot read capture file '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::string line;
    bool dht11 = false;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line[0] == '#') {
            dht11 = dht11 || line.find("(DHT11)") != std::string::npos;
            continue;
        }
        std::vector<std::string> fields = split(line, '|');
        int frame = 0;
        if (fields.size() != 4 || !parse_int(trim(fields[0]), 1, 1000000, frame)) {
            continue;
        }
        if (frame != wanted) {
            continue;
        }
        std::istringstream hex(trim(fields[1]));
        std::string byte;
        for (int i = 0; i < 5; ++i) {
            if (!(hex >> byte) || !parse_hex_byte(byte, out.bytes[i])) {
                error = path + ":" + std::to_string(number) + ": bad bytes";
                return false;
            }
        }
        std::vector<std::string> edges = split(trim(fields[3]), ',');
        int previous = 0;
        for (size_t i = 0; i < edges.size(); ++i) {
            int edge = 0;
            if (!parse_int(trim(edges[i]), 0, 10000000, edge) || (i == 0 && edge != 0) ||
                (i > 0 && edge - previous < 2)) {
                error = path + ":" + std::to_string(number) +
                        ": rising edges must start at 0 and rise 2 us or more at a time";
                return false;
            }
            if (i > 0) {
                out.gaps_us.push_back(edge - previous);
            }
            previous = edge;
        }
        if (out.gaps_us.empty() || static_cast<int>(out.gaps_us.size()) > kMaxGaps) {
            error = path + ":" + std::to_string(number) + ": no rising edges after the release";
            return false;
        }
        out.family = dht11 ? Family::Dht11 : Family::Dht22;
        return true;
    }
    error = "no answer " + std::to_string(wanted) + " in capture file '" + path + "'";
    return false;
}

uint8_t checksum(const uint8_t bytes[5]) {
    return static_cast<uint8_t>(bytes[0] + bytes[1] + bytes[2] + bytes[3]);
}

bool parse_kind(const std::string &head, Answer &out, std::string &error) {
    size_t colon = head.find(':');
    std::string kind = head.substr(0, colon);
    bool has_args = colon != std::string::npos;
    std::vector<std::string> args =
        has_args ? split(head.substr(colon + 1), ',') : std::vector<std::string>{};

    if (kind == "none" || kind == "drift") {
        if (has_args) {
            error = "'" + kind + "' takes no arguments";
            return false;
        }
        out.kind = kind == "none" ? AnswerKind::None : AnswerKind::Drift;
        return true;
    }
    if (kind == "bytes") {
        out.kind = AnswerKind::Bytes;
        if (args.size() != 5) {
            error = "'bytes' needs five hex bytes, e.g. bytes:02,8C,00,F5,83";
            return false;
        }
        for (int i = 0; i < 5; ++i) {
            if (!parse_hex_byte(args[i], out.bytes[i])) {
                error = "'" + args[i] + "' is not a hex byte";
                return false;
            }
        }
        return true;
    }
    if (kind == "dht22") {
        out.kind = AnswerKind::Dht22;
        int temp = 0;
        int humidity = 0;
        // Sign and magnitude in 15 bits for the temperature, 16 bits for humidity.
        if (args.size() != 2 || !parse_tenths(args[0], -3276.7, 3276.7, temp) ||
            !parse_tenths(args[1], 0.0, 6553.5, humidity)) {
            error = "'dht22' needs T,H in degrees C and percent, e.g. dht22:24.5,65.2";
            return false;
        }
        dht22_bytes(temp, humidity, out.bytes);
        return true;
    }
    if (kind == "dht11") {
        out.kind = AnswerKind::Dht11;
        int temp = 0;
        int humidity = 0;
        if (args.size() != 2 || !parse_int(args[0], 0, 255, temp) ||
            !parse_int(args[1], 0, 255, humidity)) {
            error = "'dht11' needs whole T,H from 0 to 255, e.g. dht11:22,45";
            return false;
        }
        dht11_bytes(temp, humidity, out.bytes);
        out.family = Family::Dht11;
        return true;
    }
    if (kind == "capture") {
        out.kind = AnswerKind::Capture;
        return parse_capture(has_args ? head.substr(colon + 1) : std::string(), out, error);
    }
    if (kind == "gaps") {
        out.kind = AnswerKind::Gaps;
        if (args.empty() || static_cast<int>(args.size()) > kMaxGaps) {
            error = "'gaps' needs a list of gaps in us, e.g. gaps:110,130,77";
            return false;
        }
        for (const std::string &arg : args) {
            int gap = 0;
            // Two microseconds at least: one high, one low.
            if (!parse_int(arg, 2, 10000000, gap)) {
                error = "gap '" + arg + "' is not a whole number of us from 2 up";
                return false;
            }
            out.gaps_us.push_back(gap);
        }
        return true;
    }
    error = "unknown answer kind '" + kind + "' (none, bytes, dht22, dht11, drift, gaps, capture)";
    return false;
}

bool parse_modifier(const std::string &mod, Answer &out, int &edge_count, std::string &error) {
    size_t eq = mod.find('=');
    std::string name = mod.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : mod.substr(eq + 1);
    bool has_value = eq != std::string::npos;
    bool bytes = answer_has_bytes(out.kind);

    if (out.kind == AnswerKind::None) {
        error = "'none' takes no modifiers";
        return false;
    }
    if (name == "badsum" || name == "nolow") {
        if (has_value || !bytes) {
            error = "'+" + name + "' takes no value and needs a bytes/dht22/dht11/drift answer";
            return false;
        }
        if (name == "badsum") {
            out.bad_checksum = true;
        } else if (!out.skip_response) {
            if (!out.edits.empty()) {
                error = "'+nolow' must come before '+drop'/'+extra'";
                return false;
            }
            out.skip_response = true;
            --edge_count;
        }
        return true;
    }
    int number = 0;
    if (name == "drop") {
        if (!parse_int(value, 1, edge_count, number)) {
            error = "'+drop=N' needs N from 1 to " + std::to_string(edge_count);
            return false;
        }
        out.edits.push_back({EdgeEdit::Type::Drop, number});
        --edge_count;
        return true;
    }
    if (name == "extra") {
        if (!parse_int(value, 0, edge_count, number)) {
            error = "'+extra=N' needs N from 0 to " + std::to_string(edge_count);
            return false;
        }
        out.edits.push_back({EdgeEdit::Type::Extra, number});
        ++edge_count;
        return true;
    }
    if (name == "noise") {
        if (!parse_int(value, 0, kMaxGlitches, out.glitches)) {
            error = "'+noise=N' needs N from 0 to " + std::to_string(kMaxGlitches);
            return false;
        }
        return true;
    }
    if (name == "latch") {
        if (!parse_int(value, 0, 1000000, out.latch_after)) {
            error = "'+latch=K' needs K from 0 to 1000000";
            return false;
        }
        return true;
    }
    if (name == "jitter") {
        if (!parse_int(value, 0, kMaxJitterUs, out.jitter_us)) {
            error = "'+jitter=US' needs US from 0 to " + std::to_string(kMaxJitterUs);
            return false;
        }
        return true;
    }
    error = "unknown modifier '+" + name +
            "' (badsum, drop=N, extra=N, noise=N, jitter=US, nolow, latch=K)";
    return false;
}

} // namespace

uint64_t rng_next(Rng &rng) {
    // splitmix64
    uint64_t z = (rng.state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

int rng_between(Rng &rng, int lo, int hi) {
    uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
    return static_cast<int>(lo + static_cast<int64_t>(rng_next(rng) % span));
}

DriftState drift_initial(uint64_t seed) {
    return {kDriftTempCenterTenths, kDriftHumidityCenterTenths, Rng{seed ^ 0xD81F7ULL}};
}

void drift_climate(DriftState &drift, int64_t since_start_us, int &temp_tenths_c,
                   int &humidity_tenths_pct) {
    // A triangle wave: rising for one half period, falling for the next.
    int64_t into = since_start_us % (2 * kClimateHalfPeriodUs);
    int64_t up = into < kClimateHalfPeriodUs ? into : 2 * kClimateHalfPeriodUs - into;
    auto along = [&](int from, int to) {
        return from + static_cast<int>((to - from) * up / kClimateHalfPeriodUs);
    };
    temp_tenths_c = along(kClimateTempLowTenths, kClimateTempHighTenths) +
                    rng_between(drift.rng, -kClimateNoiseTenths, kClimateNoiseTenths);
    humidity_tenths_pct = along(kClimateHumidityHighTenths, kClimateHumidityLowTenths) +
                          rng_between(drift.rng, -kClimateNoiseTenths, kClimateNoiseTenths);
}

bool answer_names_bytes(AnswerKind kind) {
    return answer_has_bytes(kind) || kind == AnswerKind::Capture;
}

void apply_bad_checksum(const Answer &answer, uint8_t bytes[5]) {
    if (answer.bad_checksum) {
        bytes[4] ^= 0xFF;
    }
}

bool answer_has_bytes(AnswerKind kind) {
    return kind == AnswerKind::Bytes || kind == AnswerKind::Dht22 || kind == AnswerKind::Dht11 ||
           kind == AnswerKind::Drift;
}

void dht22_bytes(int temp_tenths_c, int humidity_tenths_pct, uint8_t out[5]) {
    // The DHT22 sends the temperature as sign and magnitude, not two's complement.
    unsigned magnitude = static_cast<unsigned>(std::abs(temp_tenths_c)) & 0x7FFF;
    unsigned temp_word = magnitude | (temp_tenths_c < 0 ? 0x8000 : 0);
    unsigned humidity_word = static_cast<unsigned>(humidity_tenths_pct) & 0xFFFF;
    out[0] = static_cast<uint8_t>(humidity_word >> 8);
    out[1] = static_cast<uint8_t>(humidity_word & 0xFF);
    out[2] = static_cast<uint8_t>(temp_word >> 8);
    out[3] = static_cast<uint8_t>(temp_word & 0xFF);
    out[4] = checksum(out);
}

void dht11_bytes(int temp_c, int humidity_pct, uint8_t out[5]) {
    out[0] = static_cast<uint8_t>(humidity_pct);
    out[1] = 0;
    out[2] = static_cast<uint8_t>(temp_c);
    out[3] = 0;
    out[4] = checksum(out);
}

bool parse_answer(const std::string &text, Answer &out, std::string &error) {
    out = Answer{};
    out.text = text;
    std::vector<std::string> parts = split(text, '+');
    if (parts.empty() || parts[0].empty()) {
        error = "empty answer";
        return false;
    }
    if (!parse_kind(parts[0], out, error)) {
        return false;
    }
    int edge_count = 0; // rising edges after the release edge, as edited so far
    if (answer_has_bytes(out.kind)) {
        edge_count = 2 + kFrameBits;
    } else if (out.kind == AnswerKind::Gaps || out.kind == AnswerKind::Capture) {
        edge_count = static_cast<int>(out.gaps_us.size());
    }
    for (size_t i = 1; i < parts.size(); ++i) {
        if (!parse_modifier(parts[i], out, edge_count, error)) {
            return false;
        }
    }
    return true;
}

void answer_bytes(const Answer &answer, DriftState &drift, uint8_t out[5]) {
    if (answer.kind == AnswerKind::Drift) {
        // A bounded random walk: each reading moves a few tenths and is
        // pulled back towards the centre, so values stay plausible for hours.
        drift.temp_tenths_c += rng_between(drift.rng, -kDriftTempStepTenths, kDriftTempStepTenths) +
                               (kDriftTempCenterTenths - drift.temp_tenths_c) / kDriftPullDivisor;
        drift.humidity_tenths_pct +=
            rng_between(drift.rng, -kDriftHumidityStepTenths, kDriftHumidityStepTenths) +
            (kDriftHumidityCenterTenths - drift.humidity_tenths_pct) / kDriftPullDivisor;
        dht22_bytes(drift.temp_tenths_c, drift.humidity_tenths_pct, out);
    } else {
        for (int i = 0; i < 5; ++i) {
            out[i] = answer.bytes[i];
        }
    }
    apply_bad_checksum(answer, out);
}

std::vector<Pulse> build_pulses(const Answer &answer, const uint8_t bytes[5], int default_jitter_us,
                                bool spread, Rng &rng) {
    std::vector<Pulse> pulses;
    if (answer.kind == AnswerKind::None) {
        return pulses;
    }
    auto spread_pulse = [&](const SpanRange &range) {
        int gap = rng_between(rng, range.gap_min_us, range.gap_max_us);
        int high = rng_between(rng, range.high_min_us, range.high_max_us);
        return Pulse{high, gap - high};
    };
    if (answer.kind == AnswerKind::Gaps || answer.kind == AnswerKind::Capture) {
        for (int gap : answer.gaps_us) {
            int low = gap < kShortGapUs ? gap / 2 : kGapLowUs;
            pulses.push_back({gap - low, low});
        }
    } else {
        // Each pulse's low belongs to what follows it: the response low, then
        // the low before each bit, then the final low before the line idles.
        if (answer.skip_response) {
            // The line's delay after the release, then the first bit's low.
            pulses.push_back(spread ? spread_pulse(kSpreadZero)
                                    : Pulse{kResponseDelayUs, kBitLowUs});
        } else if (spread) {
            pulses.push_back(spread_pulse(kSpreadResponseLow));
            pulses.push_back(spread_pulse(kSpreadResponseHigh));
        } else {
            pulses.push_back({kResponseDelayUs, kResponseLowUs});
            pulses.push_back({kResponseHighUs, kBitLowUs});
        }
        for (int bit = 0; bit < kFrameBits; ++bit) {
            bool one = (bytes[bit / 8] >> (7 - bit % 8)) & 1;
            if (spread) {
                pulses.push_back(spread_pulse(one ? kSpreadOne : kSpreadZero));
                continue;
            }
            int high = one ? kOneHighUs : rng_between(rng, kZeroHighMinUs, kZeroHighMaxUs);
            pulses.push_back({high, kBitLowUs});
        }
    }

    for (const EdgeEdit &edit : answer.edits) {
        size_t index = static_cast<size_t>(edit.edge);
        if (edit.type == EdgeEdit::Type::Extra) {
            pulses.insert(pulses.begin() + static_cast<long>(index),
                          Pulse{kExtraPulseHighUs, kBitLowUs});
            continue;
        }
        // Without the N-th rise the low before it, the high after it and the
        // next low become one long low. The last rise has no next low: the
        // sensor simply never pulls the line down for it.
        size_t dropped = index - 1;
        if (dropped + 1 < pulses.size()) {
            pulses[dropped].low_us += pulses[dropped + 1].high_us + pulses[dropped + 1].low_us;
            pulses.erase(pulses.begin() + static_cast<long>(dropped + 1));
        } else {
            pulses.erase(pulses.begin() + static_cast<long>(dropped));
        }
    }

    int jitter_us = answer.jitter_us >= 0 ? answer.jitter_us : default_jitter_us;
    if (jitter_us > 0) {
        for (Pulse &pulse : pulses) {
            pulse.high_us = std::max(1, pulse.high_us + rng_between(rng, -jitter_us, jitter_us));
        }
    }

    // A glitch splits a high into high, a short low spike and the rest of
    // the high, which adds one rising edge.
    constexpr int kRoomForGlitchUs = kGlitchMaxUs + 2 * kGlitchMarginUs;
    for (int n = 0; n < answer.glitches; ++n) {
        std::vector<size_t> roomy;
        for (size_t i = 0; i < pulses.size(); ++i) {
            if (pulses[i].high_us >= kRoomForGlitchUs) {
                roomy.push_back(i);
            }
        }
        if (roomy.empty()) {
            break;
        }
        size_t at =
            roomy[static_cast<size_t>(rng_between(rng, 0, static_cast<int>(roomy.size()) - 1))];
        int spike = rng_between(rng, kGlitchMinUs, kGlitchMaxUs);
        int before =
            rng_between(rng, kGlitchMarginUs, pulses[at].high_us - spike - kGlitchMarginUs);
        Pulse rest{pulses[at].high_us - before - spike, pulses[at].low_us};
        pulses[at] = {before, spike};
        pulses.insert(pulses.begin() + static_cast<long>(at + 1), rest);
    }
    return pulses;
}
