// The kernel's GPIO character device (uAPI v2), emulated: the chips of a
// Raspberry Pi layout, served over a Unix socket to the chip shim preloaded
// into the program, on top of the same simulated lines and sensor as the
// daemon protocol. Requests are checked as the kernel checks them; edges
// become events the way a board's interrupts make them: armed a little after
// the switch to input, stamped late by the interrupt's latency, merged when
// one comes while the previous is pending, and with both edges asked for, the
// direction read from the line's level when the interrupt runs.
#pragma once

#include "sim_line.h"

#include <cstdint>
#include <string>
#include <vector>

// How the board's interrupts behave.
struct ChipBoard {
    int64_t arming_ns = 10000;   // edges this soon after the switch to input go unreported
    int64_t latency_ns = 5000;   // each timestamp late by a uniform 0 to this
    int64_t outlier_ns = 100000; // a rare interrupt this much later still
    uint32_t outliers_per_million = 0;
    bool lost_edges = true;      // an edge while the previous one is pending is lost
    bool level_direction = true; // both edges: the event's direction is the level then
};

// A line some other consumer holds (a driver, another program).
struct ChipUsedLine {
    unsigned chip = 0;
    unsigned line = 0;
    std::string consumer;
};

struct ChipConfig {
    std::string layout; // "pi4", "pi5-old" or "pi5-new"
    std::string socket_path;
    ChipBoard board;
    bool no_v2 = false;         // an old kernel: the v2 ioctls are ENOTTY
    bool no_permission = false; // opening a chip is EACCES
    std::vector<ChipUsedLine> used;
    uint64_t seed = 1;
};

struct ChipEmulator;

bool chip_layout_known(const std::string &layout);
// The number of lines chip `chip` of the layout has, 0 if there is no such chip.
unsigned chip_line_count(const std::string &layout, unsigned chip);

// Starts serving on config.socket_path; nullptr with a message if it cannot.
ChipEmulator *chip_start(Line &line, const ChipConfig &config, std::string &error);
// Disconnects every client, releases every line and frees the emulator.
void chip_stop(ChipEmulator *emulator);
