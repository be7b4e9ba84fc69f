// The program's own parsing and statement building, taken from its source:
// they live in an anonymous namespace there, so the targets compile the file
// into themselves without its main. The driver's helpers are then unused
// here, which is expected.
#ifndef QUAVID_FUZZ_PROGRAM_UNDER_TEST_H
#define QUAVID_FUZZ_PROGRAM_UNDER_TEST_H

#define QUAVID_NO_MAIN
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "../../app/test_QUAVID.cpp"
#pragma GCC diagnostic pop

#endif
