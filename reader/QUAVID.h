/* QUAVID: reader for one DHT11/DHT22-family sensor on a GPIO pin, reached
 * through the pigpio daemon (pigpiod_if2, loaded at run time) or through a
 * kernel GPIO chip (the GPIO character device, uAPI v2).
 *
 * The reader is an opaque object: QUAVID() creates it, QUAVID_cancel()
 * releases it, and every other operation is a free function taking it first.
 * Nothing here throws; outcomes are reported through the reading record. */
#ifndef QUAVID_H
#define QUAVID_H

#include <stddef.h>
#include <stdint.h>

/* Outcome of a reading, in QUAVID_reading.status. */
enum {
    READ_OK = 0,
    READ_BAD_CHECKSUM = 1,
    READ_BAD_DATA = 2,
    READ_TIMEOUT = 3,
};

/* Sensor model, as given at creation and on the command line. Any other code
 * behaves as MODEL_AUTO. */
enum {
    MODEL_AUTO = 0, /* tell the DHT11 from the other models by each frame */
    MODEL_DHT11 = 1,
    MODEL_OTHER = 2, /* DHT22 and like models */
};

/* One reading, always handed out by value. temperature and humidity change
 * only with an accepted frame; other outcomes repeat the previous values. */
typedef struct {
    int32_t pi;
    int32_t gpio;
    int32_t status;
    float temperature; /* degrees Celsius */
    float humidity;    /* percent relative humidity */
    double timestamp;  /* seconds since the epoch */
} QUAVID_reading;

/* Receives every reading: on the daemon path on the client's callback thread
 * for decoded frames and on the reading thread for time-outs, so that two
 * calls may overlap; on the chip path always on the reading thread. A
 * decoded reading's timestamp is when the sensor answered, from the frame's
 * own edge times; a time-out's is just after its start signal. */
typedef void (*QUAVID_CB_t)(QUAVID_reading reading);

typedef struct QUAVID_reader QUAVID_reader;

/* Readers that may exist at a time in one process. */
enum { QUAVID_MAX_READERS = 64 };

/* Returns a reader for the sensor on `gpio`, or none when out of memory,
 * when QUAVID_MAX_READERS readers exist already or when the daemon's client
 * library cannot be loaded. `callback` may be absent. */
QUAVID_reader *QUAVID(int pi, int gpio, int model, QUAVID_CB_t callback);

/* Returns a reader for the sensor on line `line` of the GPIO chip `chip`, a
 * path such as "/dev/gpiochip4", or "auto": on a Raspberry Pi the chip that
 * drives the header (by its label), whose line `line` is GPIO `line`; on
 * other boards the one line named "GPIO<line>". The line is held with
 * consumer "QUAVID" until QUAVID_cancel. None when that fails, with the
 * reason (naming the chip) in `message`, cut to `message_size` bytes. */
QUAVID_reader *QUAVID_chip(const char *chip, int line, int model, QUAVID_CB_t callback,
                           char *message, size_t message_size);

/* Sends the start signal and waits up to 250 ms for a decoded frame; without
 * one, reports a time-out on this thread before returning. With retries
 * (QUAVID_retries) a failed reading is followed by more, and with power
 * switching (QUAVID_power) the sensor's supply may be cycled between them.
 * Returns the number of readings taken, each delivered to the callback. */
int QUAVID_manual_read(QUAVID_reader *reader);

/* 1 s or more: read every `seconds` (whole seconds) on a thread of the
 * reader's own; a value with the same whole seconds as the running thread's
 * keeps that thread; a value below 1 s stops it. */
void QUAVID_auto_read(QUAVID_reader *reader, float seconds);

/* Up to `retries` more attempts after a reading whose status is not READ_OK,
 * each the sensor's minimum interval (2 s, 1 s for MODEL_DHT11) after the
 * end of the one before; the first READ_OK ends the series. Periodic reading
 * makes an attempt only where it ends that interval before the next scheduled
 * start signal, so that the schedule never moves. 0 (the default) makes none.
 * Set before reading starts. */
void QUAVID_retries(QUAVID_reader *reader, int retries);

/* Told, on the reading thread, that the sensor's supply on `power_gpio` has
 * just been cut and restored after `failed_readings` failed readings in a
 * row. */
typedef void (*QUAVID_power_CB_t)(int power_gpio, int failed_readings);

/* The sensor's supply is switched by `power_gpio`, which cuts it at
 * `off_level` (0 or 1). Unless the pin already drives the supply on, it is
 * switched on here, and the first start signal comes 2 s later. After
 * `cycle_after` failed readings in a row (1 or more) the supply is cut for
 * 2 s and restored, and the next start signal comes 2 s after that; in
 * periodic reading, scheduled signals that fall before then are skipped.
 * The count starts again after every cycle and every READ_OK reading.
 * `notice` may be absent. Returns 0, or -1 (and changes nothing) for a pin
 * outside 0-31 or the sensor's own, a level other than 0 or 1, or a count
 * below 1, and on the chip path for a line it cannot have (see
 * QUAVID_error); there the line is found by the sensor's rule on the
 * sensor's chip. Set before reading starts. */
int QUAVID_power(QUAVID_reader *reader, int power_gpio, int off_level, int cycle_after,
                 QUAVID_power_CB_t notice);

/* Why the latest QUAVID_power failed on the chip path (a line it could not
 * have), or empty. */
const char *QUAVID_error(const QUAVID_reader *reader);

/* Non-zero when a reading has arrived that QUAVID_data has not fetched. */
int QUAVID_ready(QUAVID_reader *reader);

/* The current record; clears the ready flag. */
QUAVID_reading QUAVID_data(QUAVID_reader *reader);

/* 0 while the daemon connection works (always on the chip path); once a daemon call of the reading
 * cycle has failed because the connection is gone, that call's pigpiod_if2
 * error code (for pigpio_error). A reading taken then times out. */
int QUAVID_daemon_error(QUAVID_reader *reader);

/* Stops the periodic thread and the edge callback and releases the reader.
 * Accepts none. */
void QUAVID_cancel(QUAVID_reader *reader);

#endif
