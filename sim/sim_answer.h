// What the simulated sensor sends back after a start signal: the answer
// script's grammar and the waveform built from one answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One stretch of the sensor's reply: the line stays high for high_us, the
// sensor pulls it low for low_us, then lets it rise. Every pulse therefore
// ends in exactly one rising edge, which is what a reader timestamps.
struct Pulse {
    int high_us;
    int low_us;
};

enum class AnswerKind { None, Bytes, Dht22, Dht11, Drift, Gaps, Capture };

// Which datasheet's rules for the start signal and the minimum interval
// between answers a sensor follows.
enum class Family { Dht22, Dht11 };

// A structural edit of the answer's rising edges, applied in the order given.
struct EdgeEdit {
    enum class Type { Drop, Extra } type;
    int edge; // 1-based among the answer's rising edges after the release edge
};

struct Answer {
    std::string text; // as written on the command line, for the log
    AnswerKind kind = AnswerKind::None;
    uint8_t bytes[5] = {};    // Bytes, Dht22, Dht11: the frame as sent; Capture: as read
    std::vector<int> gaps_us; // Gaps and Capture
    Family family = Family::Dht22;
    int latch_after = -1; // latch up once this many answers came since power-up; -1: never
    bool bad_checksum = false;
    bool skip_response = false; // no 80 us low / 80 us high before the bits
    std::vector<EdgeEdit> edits;
    int glitches = 0;
    int jitter_us = -1; // -1: the daemon-wide default
};

// Deterministic generator, so a run with the same seed repeats exactly on
// any standard library.
struct Rng {
    uint64_t state;
};
uint64_t rng_next(Rng &rng);
int rng_between(Rng &rng, int lo, int hi); // inclusive bounds

// A DHT22 whose readings wander slowly around a room climate, in tenths.
struct DriftState {
    int temp_tenths_c;
    int humidity_tenths_pct;
    Rng rng; // its own stream, so jitter and noise do not change the readings
};
DriftState drift_initial(uint64_t seed);

// The room's climate this long after the daemon started, as a sensor
// measures it (in tenths, with a tenth of noise from drift.rng): warming and
// drying steadily for the first five minutes, so that a reading taken seconds
// ago and one taken half a minute ago differ.
void drift_climate(DriftState &drift, int64_t since_start_us, int &temp_tenths_c,
                   int &humidity_tenths_pct);

// Parses "KIND[:ARGS][+MOD...]". On failure returns false and says why.
bool parse_answer(const std::string &text, Answer &out, std::string &error);

// The five bytes a DHT22 or DHT11 sends for these readings (checksum included).
void dht22_bytes(int temp_tenths_c, int humidity_tenths_pct, uint8_t out[5]);
void dht11_bytes(int temp_c, int humidity_pct, uint8_t out[5]);

// The bytes this answer sends (checksum flipped for +badsum), advancing the
// drift for a drift answer. Only meaningful for the byte-carrying kinds.
void answer_bytes(const Answer &answer, DriftState &drift, uint8_t out[5]);

// Flips the checksum byte for +badsum.
void apply_bad_checksum(const Answer &answer, uint8_t bytes[5]);

// The pulses sent for this answer after the release edge. bytes are the
// frame's bytes for byte-carrying kinds (see answer_bytes), ignored otherwise.
// spread: the pulse lengths vary from bit to bit as real sensors' do;
// otherwise they are the datasheets' nominal ones.
std::vector<Pulse> build_pulses(const Answer &answer, const uint8_t bytes[5], int default_jitter_us,
                                bool spread, Rng &rng);

// True for answers that carry five data bytes.
bool answer_has_bytes(AnswerKind kind);
// True for answers whose bytes the log can name (a capture's as it was read).
bool answer_names_bytes(AnswerKind kind);
