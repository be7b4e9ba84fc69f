// The GPIO chips of the boards the emulated kernel offers, as their kernels
// number, label and name them.
#pragma once

#include <string>
#include <vector>

struct BoardChip {
    unsigned number;
    const char *label;
    unsigned lines;
    std::vector<std::string> names;
    bool header;     // its lines 0-53 are the simulated GPIOs, the sensor's among them
    bool interrupts; // can detect edges (the firmware's expander cannot)
};

// The chips of "pi4", "pi5-old" or "pi5-new"; none for any other name.
std::vector<BoardChip> layout_chips(const std::string &layout);

bool chip_layout_known(const std::string &layout);
// The number of lines chip `chip` of the layout has, 0 if there is no such chip.
unsigned chip_line_count(const std::string &layout, unsigned chip);
