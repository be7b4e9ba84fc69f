/* A path to the sensor's pin. The reader's schedule drives the sensor
 * through these operations only; each path (the pigpio daemon, a kernel GPIO
 * chip) fills in a table of them in a file of its own. */
#ifndef QUAVID_PIN_H
#define QUAVID_PIN_H

#include <stdint.h>

#include <string>

struct PinOps;

/* A frame takes about 5 ms to arrive; the reading thread looks for it after
 * each 50 ms sleep and gives up after five, 250 ms after the start signal. */
constexpr double kPollIntervalS = 0.05;
constexpr int kPollCount = 5;

/* Periods from this length on get a wake-up signal this long before each
 * reading: a sensor left alone for a long time answers its first start
 * signal with stale values, so that answer is captured but not decoded. */
constexpr int32_t kWakeUpPeriodS = 30;
constexpr double kWakeUpLeadS = 4.0;

/* Every path's own record begins with this one. */
struct Pin {
    const PinOps *ops;
};

/* A frame found on the reading thread, by a path that decodes there. */
struct PinAnswer {
    uint64_t bits;        /* the 40 bits, the first received in bit 39 */
    double answer_wall_s; /* when the sensor answered, seconds since the epoch */
};

struct PinOps {
    /* Drives the sensor's line low for `low_s`, then releases it and
     * captures the answer; a wake-up signal's answer (`wake_up`) is captured
     * and never decoded. Returns the wall-clock time just after the release. */
    double (*start_signal)(Pin *pin, double low_s, bool wake_up);
    /* The answer to the latest start signal, once it is complete: true once
     * per answer. A path that delivers its frames as their edges come in
     * always says false. */
    bool (*answer)(Pin *pin, PinAnswer *out);
    /* Takes the line `gpio` that switches the sensor's supply, by the same
     * rule as the sensor's own line, and has it drive `on_level`. 1 when it
     * was known to drive that level already, 0 when it has just been
     * switched on, -1 with the reason in `error`. */
    int (*power_claim)(Pin *pin, int gpio, int on_level, std::string &error);
    /* Makes the supply line an output driving `level`. */
    void (*power_write)(Pin *pin, int level);
    /* 0 while the path works; once it is gone for good, a code for
     * QUAVID_daemon_error. */
    int (*lost)(Pin *pin);
    /* Ends the capture; no frame is delivered after it returns. Releases
     * the lines and frees the record. */
    void (*close)(Pin *pin);
};

/* The clocks both paths pair their edge times with. */
double pin_wall_now();
uint64_t pin_monotonic_ns();
/* Sleeps the whole time, whatever signal comes; a cancellation point. */
void pin_sleep(double seconds);

/* The daemon path; none when the client library cannot be loaded. */
Pin *pin_pigpio_open(int pi, int gpio);
/* Starts capturing edges: from here the callback thread calls
 * QUAVID_internal.h's _cb with `edge_handle`. */
void pin_pigpio_listen(Pin *pin, void *edge_handle);
/* One rising edge from the daemon; true when it completes a frame to be
 * decoded, which is then in `out`. Callback thread only. */
bool pin_pigpio_edge(Pin *pin, uint32_t tick, PinAnswer *out);
uint64_t pin_pigpio_frame_bits(const Pin *pin);
void pin_pigpio_note_wake_up(Pin *pin, uint32_t first_tick, uint32_t length_us);

/* The chip path: line `line` of the chip at `chip` ("auto": the board's
 * header chip, see pin_chip.cpp). None, with the reason in `error`. */
Pin *pin_chip_open(const char *chip, int line, std::string &error);

#endif
