/* The pigpio daemon's client library, libpigpiod_if2, loaded when the
 * daemon path is first asked for: a system without it still runs the chip
 * path. The program's own calls into the library go through here too. */
#ifndef QUAVID_PIGPIO_CLIENT_H
#define QUAVID_PIGPIO_CLIENT_H

#include <pigpiod_if2.h>

#include <string>

/* The library's soname, as named in the message when it is missing. */
constexpr char kPigpioClientLibrary[] = "libpigpiod_if2.so.1";

struct PigpioClient {
    decltype(&::pigpio_start) pigpio_start;
    decltype(&::pigpio_stop) pigpio_stop;
    decltype(&::pigpio_error) pigpio_error;
    decltype(&::set_mode) set_mode;
    decltype(&::get_mode) get_mode;
    decltype(&::gpio_read) gpio_read;
    decltype(&::gpio_write) gpio_write;
    decltype(&::get_current_tick) get_current_tick;
    decltype(&::callback_ex) callback_ex;
    decltype(&::callback_cancel) callback_cancel;
};

/* The loaded library, or none with the reason (naming the library) in
 * `error`. Loaded once per process; safe from any thread. */
const PigpioClient *pigpio_client(std::string &error);

#endif
