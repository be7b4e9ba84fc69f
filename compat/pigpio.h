/* Minimal stand-in for pigpio.h, which Debian's pigpiod_if2.h includes but
 * does not ship. It declares only what pigpiod_if2.h and the reader use; on a
 * system that has the real header (Raspberry Pi OS) the build uses that one. */
#ifndef QUAVID_COMPAT_PIGPIO_H
#define QUAVID_COMPAT_PIGPIO_H

#include <pthread.h>
#include <stdint.h>

/* Body of a thread started with start_thread(). */
typedef void *(gpioThreadFunc_t)(void *);

/* Only passed by pointer through pigpiod_if2.h; never dereferenced here. */
typedef struct gpioPulse_s gpioPulse_t;
typedef struct bsc_xfer_s bsc_xfer_t;

#define PI_INPUT 0
#define PI_OUTPUT 1
#define RISING_EDGE 0

#endif
